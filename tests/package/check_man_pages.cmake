cmake_minimum_required(VERSION 3.25)
# Renders the generated manual pages and checks that kestrum's documents
# every command and option that `kestrum --help` lists and every table of the
# index (SOURCE_DIR: the sources), and that both pages have the sections a
# reader looks for.

include(${CMAKE_CURRENT_LIST_DIR}/run_or_fail.cmake)

# The page as plain text, with man's formatting warnings failing the check.
function(render page)
  # Unhyphenated, so that a phrase the checks look for is never cut.
  run_or_fail(env MANWIDTH=100 LC_ALL=C.UTF-8 man --warnings --nh -E UTF-8 -l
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

# kestrum(1)'s FILES names every table that the index code creates.
string(REGEX MATCH "\nFILES\n.*\nENVIRONMENT\n" files_section "${kestrum_text}")
file(GLOB_RECURSE index_sources RELATIVE "${SOURCE_DIR}" "${SOURCE_DIR}/index/*.cc")
set(tables)
foreach(source IN LISTS index_sources)
  file(READ "${SOURCE_DIR}/${source}" code)
  string(REGEX MATCHALL "CREATE TABLE IF NOT EXISTS [a-z_]+" created "${code}")
  foreach(statement IN LISTS created)
    string(REGEX REPLACE ".* " "" table "${statement}")
    list(APPEND tables ${table})
    string(REGEX MATCH "[^a-z_]${table}[^a-z_]" named "${files_section}")
    if(named STREQUAL "")
      message(FATAL_ERROR "kestrum(1) FILES does not name the index table ${table} (${source})")
    endif()
  endforeach()
endforeach()
if(tables STREQUAL "")
  message(FATAL_ERROR "no CREATE TABLE found below ${SOURCE_DIR}/index")
endif()

# The help and the page name the same commands as needing an existing archive,
# and the same as creating one, and between them every command but help.
# `what` is the phrase after the list ("need an existing archive"); the list
# is left sorted in `listed`.
function(commands_before text what source)
  string(REGEX REPLACE "[ \t\n]+" " " flat "${text}")
  string(REGEX MATCH "([a-z][a-z ,]*) ${what}" found "${flat}")
  if(found STREQUAL "")
    message(FATAL_ERROR "${source} has no list of commands that ${what}:\n${text}")
  endif()
  string(REPLACE " and " ", " list_text "${CMAKE_MATCH_1}")
  string(REPLACE ", " ";" names "${list_text}")
  list(SORT names)
  set(listed "${names}" PARENT_SCOPE)
endfunction()
run_or_fail("${KESTRUM}" --help)
set(help_text "${output}")
set(grouped)
foreach(group "need an existing archive" "create (one|the archive) when it is missing"
              "need no archive")
  commands_before("${help_text}" "${group}" "kestrum --help")
  set(in_help "${listed}")
  commands_before("${kestrum_text}" "${group}" "kestrum(1)")
  if(NOT in_help STREQUAL listed)
    message(FATAL_ERROR "for commands that ${group}, kestrum --help names ${in_help} "
                        "but kestrum(1) names ${listed}")
  endif()
  list(APPEND grouped ${listed})
endforeach()
foreach(command IN LISTS documented)
  string(REGEX MATCH "(^|;)${command}( [a-z]+)?(;|$)" in_a_group "${grouped}")
  if(in_a_group STREQUAL "")
    message(FATAL_ERROR "kestrum --help says of ${command} neither that it needs an archive, "
                        "nor that it creates one, nor that it needs none")
  endif()
endforeach()
message(STATUS "kestrum(1) documents: ${documented}; the tables ${tables}")
