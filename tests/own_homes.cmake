# Every test runs with a home folder and XDG folders of its own, never the
# home of whoever runs the tests. Included by tests/CMakeLists.txt before the
# test folders.

# The prefix that runs a command in fresh folders of its own: own_home.sh.
set(QUILLFEN_OWN_HOME bash ${CMAKE_CURRENT_LIST_DIR}/support/own_home.sh)

# Executables built from here on run each of their tests (every discovered
# GoogleTest case and every add_test naming the target) behind that prefix.
# CMake 3.25 has no test launcher of its own; the emulator is the prefix it
# puts before such commands.
set(CMAKE_CROSSCOMPILING_EMULATOR ${QUILLFEN_OWN_HOME})

# Tests whose command is not one of our executables put the prefix before
# it themselves. Should one not, it still never sees the caller's home: when
# CTest reads the list of tests it points its own environment, which every
# test inherits, at folders in the build tree, made empty again each time.
set(shared ${CMAKE_CURRENT_BINARY_DIR}/shared-home)
set(script "file(REMOVE_RECURSE [==[${shared}]==])\nunset(ENV{GNUPGHOME})\nunset(ENV{ZDOTDIR})\n")
foreach(kind HOME=home XDG_CONFIG_HOME=config XDG_DATA_HOME=data XDG_CACHE_HOME=cache
             XDG_STATE_HOME=state XDG_RUNTIME_DIR=runtime)
  string(REPLACE "=" ";" kind ${kind})
  list(GET kind 0 variable)
  list(GET kind 1 folder)
  string(APPEND script "file(MAKE_DIRECTORY [==[${shared}/${folder}]==])\n"
                       "set(ENV{${variable}} [==[${shared}/${folder}]==])\n")
endforeach()
string(APPEND script "file(CHMOD_RECURSE [==[${shared}]==] DIRECTORY_PERMISSIONS "
                     "OWNER_READ OWNER_WRITE OWNER_EXECUTE)\n")
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/shared_home.cmake "${script}")
set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${CMAKE_CURRENT_BINARY_DIR}/shared_home.cmake)
