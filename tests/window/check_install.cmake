cmake_minimum_required(VERSION 3.25)
# Installs the build in BUILD_DIR under PREFIX and checks that both programs,
# the launcher entry and its icon land in the usual places.
file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${PREFIX}"
                RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "install failed:\n${output}")
endif()

set(desktop "${PREFIX}/share/applications/io.github.quillfen.Quillfen.desktop")
set(icon "${PREFIX}/share/icons/hicolor/scalable/apps/quillfen.svg")
foreach(path "${PREFIX}/bin/quillfen" "${PREFIX}/bin/kestrum" "${desktop}" "${icon}")
  if(NOT EXISTS "${path}")
    message(FATAL_ERROR "not installed: ${path}")
  endif()
endforeach()

# Whole lines, compared as text: the values hold ";" and "[", which CMake
# lists would take apart.
file(READ "${desktop}" entry)
set(entry "\n${entry}")
foreach(line "[Desktop Entry]" "Type=Application" "Name=Quillfen" "Exec=quillfen %F"
             "TryExec=quillfen" "Icon=quillfen" "Categories=Utility;Archiving;" "MimeType=application/x-cd-image;")
  string(FIND "${entry}" "\n${line}\n" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${desktop} lacks the line ${line}")
  endif()
endforeach()
file(READ "${icon}" svg)
if(NOT svg MATCHES "<svg[^>]*viewBox=")
  message(FATAL_ERROR "${icon} is not a scalable SVG image")
endif()

find_program(VALIDATE desktop-file-validate)
if(VALIDATE)
  execute_process(COMMAND "${VALIDATE}" "${desktop}" RESULT_VARIABLE status
                  OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "desktop-file-validate:\n${output}")
  endif()
endif()
message(STATUS "installed: quillfen, kestrum, ${desktop}, ${icon}")
