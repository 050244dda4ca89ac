cmake_minimum_required(VERSION 3.25)
# Makes the Debian package with debian/ from SOURCE_DIR, as dpkg-buildpackage
# does, but over the programs already built in BUILD_DIR (a fresh build would
# take minutes): debhelper's whole binary sequence runs in WORK, with the
# configure, build and test steps skipped and the install taken from
# BUILD_DIR's install rules. Then it unpacks the package into a root folder
# there, checks that every file is where a desktop looks for it and works from
# there, and runs lintian on it.

include(${CMAKE_CURRENT_LIST_DIR}/run_or_fail.cmake)

foreach(tool dh dpkg-deb lintian desktop-file-validate appstreamcli update-desktop-database
             xdg-mime)
  find_program(found_${tool} ${tool})
  if(NOT found_${tool})
    message(FATAL_ERROR "${tool} is missing: run scripts/setup.sh")
  endif()
endforeach()

file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}/quillfen")
file(COPY "${SOURCE_DIR}/debian" DESTINATION "${WORK}/quillfen")
# The project's own rules, and after them the steps this check replaces (a
# later recipe for a target takes the place of the earlier one).
# debhelper runs the rules file itself for an override, so it is a make
# program like the original.
set(rules "${WORK}/quillfen/debian/rules")
file(WRITE "${rules}"
     "#!/usr/bin/make -f\n"
     "include ${SOURCE_DIR}/debian/rules\n"
     "override_dh_auto_configure override_dh_auto_build override_dh_auto_test:\n"
     "\ttrue\n"
     "override_dh_auto_install:\n"
     "\tDESTDIR=${WORK}/quillfen/debian/quillfen ${CMAKE_COMMAND} --install ${BUILD_DIR}"
     " --prefix /usr\n")
file(CHMOD "${rules}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
     WORLD_READ WORLD_EXECUTE)
execute_process(
  COMMAND env DEB_RULES_REQUIRES_ROOT=no "DEB_BUILD_OPTIONS=noddebs nocheck" make -f debian/rules
          binary
  WORKING_DIRECTORY "${WORK}/quillfen"
  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "debian/rules binary failed (${status}):\n${output}${errors}")
endif()
set(deb "${WORK}/quillfen_0.1.0_amd64.deb")
if(NOT EXISTS "${deb}")
  file(GLOB made "${WORK}/*.deb")
  message(FATAL_ERROR "expected ${deb}, debhelper made: ${made}")
endif()

# The control fields: dependencies found by dpkg-shlibdeps from the programs'
# libraries, not a hand-written list, and the SVG plugin that the window loads
# at run time, which no scan finds.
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
if(NOT output MATCHES "Depends:([^\n]* )?libqt6svg6[,\n]")
  message(FATAL_ERROR "Depends lacks libqt6svg6:\n${output}")
endif()

set(root "${WORK}/root")
run_or_fail(dpkg-deb -x "${deb}" "${root}")
set(expected
    usr/bin/quillfen
    usr/bin/kestrum
    usr/share/applications/io.github.quillfen.Quillfen.desktop
    usr/share/icons/hicolor/scalable/apps/quillfen.svg
    usr/share/metainfo/io.github.quillfen.Quillfen.metainfo.xml
    usr/share/man/man1/kestrum.1.gz
    usr/share/man/man1/quillfen.1.gz
    usr/share/bash-completion/completions/kestrum
    usr/share/zsh/vendor-completions/_kestrum
    usr/share/fish/vendor_completions.d/kestrum.fish
    usr/lib/systemd/user/kestrum-watch.service
    usr/lib/systemd/user/kestrum-watch.timer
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

# The watch service runs the check with fetching; its timer fires daily at a
# random time, and nothing enables either when the package is installed.
file(READ "${root}/usr/lib/systemd/user/kestrum-watch.service" service)
file(READ "${root}/usr/lib/systemd/user/kestrum-watch.timer" timer)
if(NOT service MATCHES "\nExecStart=kestrum watch check --fetch\n"
   OR NOT timer MATCHES "\nOnCalendar=daily\n" OR NOT timer MATCHES "\nRandomizedDelaySec=")
  message(FATAL_ERROR "the watch units do not run the check daily:\n${service}\n${timer}")
endif()
run_or_fail(dpkg-deb --control "${deb}" "${WORK}/control")
if(EXISTS "${WORK}/control/postinst")
  file(READ "${WORK}/control/postinst" postinst)
  # debhelper's snippet for a unit left to the user enables it again only
  # where it was installed before ("debian-installed"); its default enables it.
  if(postinst MATCHES "--user enable 'kestrum-watch" AND NOT postinst MATCHES "debian-installed")
    message(FATAL_ERROR "the package enables the watch timer:\n${postinst}")
  endif()
endif()

# The unpacked programs run and know their version; the window's answer
# needs no display.
foreach(program kestrum quillfen)
  run_or_fail(env -u DISPLAY -u WAYLAND_DISPLAY "${root}/usr/bin/${program}" --version)
  if(NOT "${output}${errors}" STREQUAL "${program} 0.1.0\n")
    message(FATAL_ERROR "${program} --version printed '${output}${errors}'")
  endif()
endforeach()
set(desktop "${root}/usr/share/applications/io.github.quillfen.Quillfen.desktop")
run_or_fail(desktop-file-validate "${desktop}")
run_or_fail(appstreamcli validate --no-net
            "${root}/usr/share/metainfo/io.github.quillfen.Quillfen.metainfo.xml")
# The launcher and the metadata name each other.
file(READ "${root}/usr/share/metainfo/io.github.quillfen.Quillfen.metainfo.xml" metainfo)
if(NOT metainfo MATCHES "<id>io.github.quillfen.Quillfen</id>"
   OR NOT metainfo MATCHES
      "<launchable type=\"desktop-id\">io.github.quillfen.Quillfen.desktop</launchable>")
  message(FATAL_ERROR "the metadata's id and launcher are not the desktop file's name")
endif()

# A file manager offers the window for ISO images: with the package's
# applications folder as the only one, xdg-mime names its launcher for them.
run_or_fail(update-desktop-database "${root}/usr/share/applications")
file(MAKE_DIRECTORY "${WORK}/home/config" "${WORK}/home/data")
run_or_fail(env -u XDG_CURRENT_DESKTOP -u DESKTOP_SESSION HOME=${WORK}/home
            XDG_CONFIG_HOME=${WORK}/home/config XDG_CONFIG_DIRS=${WORK}/home/config
            XDG_DATA_HOME=${WORK}/home/data XDG_DATA_DIRS=${root}/usr/share
            xdg-mime query default application/x-cd-image)
if(NOT output STREQUAL "io.github.quillfen.Quillfen.desktop\n")
  message(FATAL_ERROR "xdg-mime names '${output}' for application/x-cd-image")
endif()

# lintian: errors and warnings fail the test; notes are shown in its output.
# The programs here come from the test build, not with Debian's build flags,
# so the two hardening tags that only those flags clear are left out.
execute_process(
  COMMAND lintian --fail-on error,warning --display-info --suppress-tags
          hardening-no-fortify-functions,hardening-no-bindnow "${deb}"
  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE errors)
message(STATUS "lintian:\n${output}")
if(NOT status EQUAL 0)
  message(FATAL_ERROR "lintian found errors or warnings (${status}):\n${output}${errors}")
endif()
