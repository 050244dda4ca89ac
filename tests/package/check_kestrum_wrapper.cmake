cmake_minimum_required(VERSION 3.25)
# Checks scripts/kestrum: it runs the kestrum of the build it is given with
# the arguments as they were (spaces included) and passes its output and exit
# status on with nothing of the build mixed in; a failing build is shown on
# standard error and nothing is run; its temporary build log is removed.
#   SCRIPT     scripts/kestrum
#   BUILD_DIR  a configured build folder holding kestrum
#   WORK       a scratch folder of the test's own

file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}/home" "${WORK}/tmp")
set(environment HOME=${WORK}/home XDG_CONFIG_HOME=${WORK}/home/.config
                XDG_DATA_HOME=${WORK}/home/.local/share XDG_CACHE_HOME=${WORK}/home/.cache
                TMPDIR=${WORK}/tmp)

# Runs the script with QUILLFEN_BUILD=`build` and checks its exit status and
# standard output; standard error is left in `errors`.
function(expect build want_status want_output)
  execute_process(COMMAND env ${environment} QUILLFEN_BUILD=${build} bash "${SCRIPT}" ${ARGN}
                  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE errors)
  string(REPLACE ";" " " shown "${ARGN}")
  if(NOT status STREQUAL want_status OR NOT output STREQUAL want_output)
    message(FATAL_ERROR "scripts/kestrum ${shown} (build ${build}): exit status ${status}, "
                        "wanted ${want_status}; output [${output}], wanted [${want_output}]; "
                        "errors:\n${errors}")
  endif()
  set(errors "${errors}" PARENT_SCOPE)
endfunction()

set(root "${WORK}/an archive")
expect("${BUILD_DIR}" 0 "${root}\n" --root "${root}" init)
if(NOT EXISTS "${root}/kestrum.sqlite")
  message(FATAL_ERROR "scripts/kestrum init made no index in ${root}")
endif()
expect("${BUILD_DIR}" 2 "" no-such-command)
if(NOT errors MATCHES "Run 'kestrum --help' for usage.")
  message(FATAL_ERROR "scripts/kestrum no-such-command did not show kestrum's usage line:\n${errors}")
endif()

# A build folder whose build fails, holding a kestrum that must not run.
set(broken "${WORK}/broken build")
file(WRITE "${broken}/CMakeCache.txt" "not a cache\n")
file(WRITE "${broken}/cli/kestrum" "#!/bin/sh\ntouch '${WORK}/stale kestrum ran'\n")
file(CHMOD "${broken}/cli/kestrum" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
expect("${broken}" 1 "" --version)
if(NOT errors MATCHES "scripts/kestrum: building kestrum in ${broken} failed")
  message(FATAL_ERROR "a failed build is not reported:\n${errors}")
endif()
if(NOT errors MATCHES "CMakeCache.txt")
  message(FATAL_ERROR "a failed build does not show the build's own output:\n${errors}")
endif()
if(EXISTS "${WORK}/stale kestrum ran")
  message(FATAL_ERROR "scripts/kestrum ran the kestrum of a build that failed")
endif()

file(GLOB left "${WORK}/tmp/*")
if(left)
  message(FATAL_ERROR "scripts/kestrum left files behind: ${left}")
endif()
