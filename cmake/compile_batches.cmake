# How the sources of our biggest targets are compiled, so that a compiler
# cache serves every clone of the repository: no source the compiler reads
# names the folder of the checkout, only paths inside it (the compiler cache
# makes the command lines' own paths relative to the checkout).

# Compiles the C++ sources of `target` in batches of eight, each batch one
# source in the build folder that includes its files by their paths inside
# the project, so that the headers and templates a batch shares are parsed
# once. CMake's own unity build would include them by absolute paths. The
# sources named after SEPARATE (paths inside the project), whose file-local
# names would clash with another source of their batch, compile on their own.
function(quillfen_compile_in_batches target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "SEPARATE")
  get_target_property(sources ${target} SOURCES)
  get_target_property(source_dir ${target} SOURCE_DIR)
  get_target_property(binary_dir ${target} BINARY_DIR)
  set(separate)
  foreach(file IN LISTS arg_SEPARATE)
    # A name that went stale would put its clashing source back into a batch.
    if(NOT EXISTS ${PROJECT_SOURCE_DIR}/${file})
      message(FATAL_ERROR "quillfen_compile_in_batches(${target}): no source ${file}")
    endif()
    list(APPEND separate ${PROJECT_SOURCE_DIR}/${file})
  endforeach()

  set(batched)
  set(includes)
  foreach(source IN LISTS sources)
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${source_dir} NORMALIZE OUTPUT_VARIABLE file)
    # Sources the build writes (such as those of quillfen_test_paths) name
    # its folder, and stay out of the batches, as do any outside the project.
    cmake_path(IS_PREFIX PROJECT_BINARY_DIR ${file} in_build)
    cmake_path(IS_PREFIX PROJECT_SOURCE_DIR ${file} in_project)
    if(NOT file MATCHES "\\.cc$" OR file IN_LIST separate OR in_build OR NOT in_project)
      continue()
    endif()
    cmake_path(RELATIVE_PATH file BASE_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE inside)
    list(APPEND batched ${file})
    list(APPEND includes "#include \"${inside}\"\n")
  endforeach()

  set(outputs)
  list(LENGTH includes count)
  set(first 0)
  while(first LESS count)
    list(SUBLIST includes ${first} 8 batch)
    string(JOIN "" content ${batch})
    math(EXPR number "${first} / 8")
    set(output ${binary_dir}/${target}_batches/batch_${number}.cc)
    # Written only when its text changes, so a new configuration rebuilds nothing.
    file(CONFIGURE OUTPUT ${output} CONTENT "${content}" @ONLY)
    list(APPEND outputs ${output})
    math(EXPR first "${first} + 8")
  endwhile()
  set_source_files_properties(${batched} TARGET_DIRECTORY ${target}
                              PROPERTIES HEADER_FILE_ONLY ON)
  target_sources(${target} PRIVATE ${outputs})
endfunction()

# Gives the tests of `target` the paths of programs and files this build
# has, as the constants tests/support/built_paths.h declares, defined in one
# small source that CMake writes: the build folder's path reaches no other
# source of the target. Arguments: NAME VALUE pairs; VALUE may be a
# generator expression such as $<TARGET_FILE:kestrum>.
function(quillfen_test_paths target)
  set(content "// Written by CMake: where this build keeps what the tests start.\n")
  string(APPEND content "#include \"tests/support/built_paths.h\"\n\n")
  set(arguments ${ARGN})
  while(arguments)
    list(POP_FRONT arguments name value)
    string(APPEND content "const char* const ${name} = \"${value}\";\n")
  endwhile()
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/${target}_paths.cc CONTENT "${content}")
  target_sources(${target} PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/${target}_paths.cc)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
endfunction()
