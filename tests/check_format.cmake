# Fails, listing the differences, when a C++ source of the project does not
# match .clang-format. Called by CTest with -DCLANG_FORMAT= -DSOURCE_DIR=.
set(sources)
foreach(folder archive index engine cli window quillfen tests bench)
  file(GLOB_RECURSE found ${SOURCE_DIR}/${folder}/*.cc ${SOURCE_DIR}/${folder}/*.h)
  list(APPEND sources ${found})
endforeach()
execute_process(COMMAND ${CLANG_FORMAT} --dry-run -Werror ${sources}
                WORKING_DIRECTORY ${SOURCE_DIR} RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "Sources differ from .clang-format; run clang-format -i on the files above")
endif()
