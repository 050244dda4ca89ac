cmake_minimum_required(VERSION 3.25)
# Renders the generated manual pages and checks that kestrum's documents
# every command and option that `kestrum --help` lists, and that both pages
# have the sections a reader looks for.

include(${CMAKE_CURRENT_LIST_DIR}/run_or_fail.cmake)

# The page as plain text, with man's formatting warnings failing the check.
function(render page)
  run_or_fail(env MANWIDTH=100 LC_ALL=C.UTF-8 man --warnings -E UTF-8 -l
              "${MAN_DIR}/${page}.1.gz")
  if(NOT errors STREQUAL "")
    message(FATAL_ERROR "man ${page} warns:\n${errors}")
  endif()
  # No bold or underline by overstriking, whatever the terminal.
  string(ASCII 8 backspace)
  string(REGEX REPLACE ".${backspace}" "" text "${output}")
  set(text "${text}" PARENT_SCOPE)
endfunction()

function(require text what)
  string(FIND "${text}" "${what}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${PAGE} lacks '${what}'")
  endif()
endfunction()

foreach(PAGE kestrum quillfen)
  if(PAGE STREQUAL "quillfen" AND NOT EXISTS "${MAN_DIR}/quillfen.1.gz")
    continue()
  endif()
  render(${PAGE})
  foreach(section NAME SYNOPSIS DESCRIPTION OPTIONS "EXIT STATUS" FILES "SEE ALSO")
    require("${text}" "\n${section}\n")
  endforeach()
  foreach(entry kestrum.sqlite isos/ shards/ meta/ logs/kestrum.log tmp/ "--version")
    require("${text}" "${entry}")
  endforeach()
  set(${PAGE}_text "${text}")
endforeach()

# Every command in kestrum's help is a heading of its own in COMMANDS, and
# every option of the command's help is mentioned on the page.
run_or_fail("${KESTRUM}" --help)
string(REGEX MATCH "\nSubcommands:\n(.*)\n\n" listed "${output}")
string(REGEX MATCHALL "\n  [a-z]+ " commands "\n${CMAKE_MATCH_1}")
list(LENGTH commands count)
if(count EQUAL 0)
  message(FATAL_ERROR "no commands found in kestrum --help:\n${output}")
endif()
set(PAGE kestrum)
set(documented)
foreach(command IN LISTS commands)
  string(STRIP "${command}" command)
  list(APPEND documented ${command})
  string(REGEX MATCH "\n       ${command}( [^\n]*)?\n" heading "${kestrum_text}")
  if(heading STREQUAL "")
    message(FATAL_ERROR "kestrum(1) has no entry for the command ${command}")
  endif()
  run_or_fail("${KESTRUM}" ${command} --help)
  string(REGEX MATCHALL "--[a-z-]+" options "${output}")
  foreach(option IN LISTS options)
    require("${kestrum_text}" "${option}")
  endforeach()
endforeach()
foreach(status "\n       0\n" "\n       1\n" "\n       2\n")
  require("${kestrum_text}" "${status}")
endforeach()
message(STATUS "kestrum(1) documents: ${documented}")
