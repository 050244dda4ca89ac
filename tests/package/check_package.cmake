cmake_minimum_required(VERSION 3.25)
# Builds the Debian package from the install rules of BUILD_DIR into WORK,
# unpacks it into a root folder there, checks that every file is where a
# desktop looks for it and works from there, and runs lintian on it.

include(${CMAKE_CURRENT_LIST_DIR}/run_or_fail.cmake)

foreach(tool dpkg-deb lintian desktop-file-validate appstreamcli)
  find_program(found_${tool} ${tool})
  if(NOT found_${tool})
    message(FATAL_ERROR "${tool} is missing: run scripts/setup.sh")
  endif()
endforeach()

file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
run_or_fail(cpack -G DEB --config "${BUILD_DIR}/CPackConfig.cmake" -B "${WORK}")
set(deb "${WORK}/quillfen_0.1.0_amd64.deb")
if(NOT EXISTS "${deb}")
  file(GLOB made "${WORK}/*.deb")
  message(FATAL_ERROR "expected ${deb}, cpack made: ${made}")
endif()

# The control fields: dependencies found by dpkg-shlibdeps from the programs'
# libraries, not a hand-written list.
run_or_fail(dpkg-deb --field "${deb}" Package Version Architecture Depends Maintainer)
foreach(field "Package: quillfen" "Version: 0.1.0" "Architecture: amd64" "Maintainer: ")
  string(FIND "${output}" "${field}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "control lacks ${field}:\n${output}")
  endif()
endforeach()
foreach(library libc6 libsqlite3-0 libssl3 libcurl4 libqt6widgets6)
  if(NOT output MATCHES "Depends:[^\n]*${library} \\(>= ")
    message(FATAL_ERROR "Depends lacks ${library}:\n${output}")
  endif()
endforeach()

set(root "${WORK}/root")
run_or_fail(dpkg-deb -x "${deb}" "${root}")
set(expected
    usr/bin/quillfen
    usr/bin/kestrum
    usr/share/applications/quillfen.desktop
    usr/share/icons/hicolor/scalable/apps/quillfen.svg
    usr/share/metainfo/io.github.quillfen.Quillfen.metainfo.xml
    usr/share/man/man1/kestrum.1.gz
    usr/share/man/man1/quillfen.1.gz
    usr/share/bash-completion/completions/kestrum
    usr/share/doc/quillfen/copyright
    usr/share/doc/quillfen/changelog.gz)
foreach(path IN LISTS expected)
  if(NOT EXISTS "${root}/${path}")
    message(FATAL_ERROR "the package lacks /${path}")
  endif()
endforeach()
# Nothing else: every file of the package is one of the above.
file(GLOB_RECURSE packaged RELATIVE "${root}" "${root}/*")
list(SORT packaged)
list(SORT expected)
if(NOT packaged STREQUAL expected)
  message(FATAL_ERROR "the package holds ${packaged}\nexpected ${expected}")
endif()

# The unpacked programs run and know their version; the window's answer
# needs no display.
foreach(program kestrum quillfen)
  run_or_fail(env -u DISPLAY -u WAYLAND_DISPLAY "${root}/usr/bin/${program}" --version)
  if(NOT "${output}${errors}" STREQUAL "${program} 0.1.0\n")
    message(FATAL_ERROR "${program} --version printed '${output}${errors}'")
  endif()
endforeach()
run_or_fail(desktop-file-validate "${root}/usr/share/applications/quillfen.desktop")
run_or_fail(appstreamcli validate --no-net
            "${root}/usr/share/metainfo/io.github.quillfen.Quillfen.metainfo.xml")
# The launcher and the metadata name each other.
file(READ "${root}/usr/share/metainfo/io.github.quillfen.Quillfen.metainfo.xml" metainfo)
if(NOT metainfo MATCHES "<launchable type=\"desktop-id\">quillfen.desktop</launchable>")
  message(FATAL_ERROR "the metadata does not launch quillfen.desktop")
endif()

# lintian: errors fail the test; warnings and notes are shown in its output.
execute_process(COMMAND lintian --fail-on error --display-info "${deb}" RESULT_VARIABLE status
                OUTPUT_VARIABLE output ERROR_VARIABLE errors)
message(STATUS "lintian:\n${output}")
if(NOT status EQUAL 0)
  message(FATAL_ERROR "lintian found errors (${status}):\n${output}${errors}")
endif()
