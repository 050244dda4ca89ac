# Fails, naming the file and the include, when an include points up the
# layers or reaches behind the engine's face. The engine's folders are ordered
# bottom first, and a file may include headers of its own folder and of those
# below it. The top of engine/ holds only the face: the archive object
# (kestrum_archive.h, above every folder), and the record types and the calls
# that need no archive (engine_records.h, engine_calls.h, below every folder,
# so that the folders that do the work define them). The front ends (cli/,
# window/, quillfen/) include those and, of the layers below, only the rules
# and texts the face re-exports (face_archive_headers); never an index/
# header or SQLite, and their CMake links no SQLite. The face's headers take
# from index/ only its record types (face_index_headers), which declare no
# connection. Called by CTest with -DSOURCE_DIR=.
cmake_policy(SET CMP0057 NEW)
get_filename_component(SOURCE_DIR "${SOURCE_DIR}" ABSOLUTE)
set(engine_folders basics storing reading identity fetching origin ingest upkeep opening drives media machines watching detail_text)
# Below every folder: the face's record types and its calls that need no archive.
set(face_low_headers engine_records.h engine_calls.h)
# The archive's rules and texts that the face re-exports to the front ends.
set(face_archive_headers errors.h constants.h split_size.h layout.h root_text.h path_text.h
    rules.h unicode_text.h)
# The index's record types, which the face's headers re-export.
set(face_index_headers records.h storage_mode.h item_glance.h item_listing.h identity_table.h
    provenance_table.h media_table.h watch_table.h)

# The rank of an engine file (its path below engine/): that of its folder;
# above them all the face; below them all the record types, which any part
# of the engine may use and which themselves use no engine header.
function(engine_rank relative out)
  if(relative IN_LIST face_low_headers)
    set(${out} -1 PARENT_SCOPE)
    return()
  endif()
  string(REGEX MATCH "^[^/]+/" folder "${relative}")
  string(REGEX REPLACE "/$" "" folder "${folder}")
  list(FIND engine_folders "${folder}" rank)
  if(rank EQUAL -1)
    list(LENGTH engine_folders rank)
  endif()
  set(${out} ${rank} PARENT_SCOPE)
endfunction()

set(faults)
file(GLOB_RECURSE engine_files ${SOURCE_DIR}/engine/*.h ${SOURCE_DIR}/engine/*.cc)
foreach(file IN LISTS engine_files)
  file(RELATIVE_PATH relative ${SOURCE_DIR}/engine ${file})
  engine_rank("${relative}" own_rank)
  file(STRINGS ${file} includes REGEX "^#include \"(engine|cli|window|quillfen)/")
  foreach(line IN LISTS includes)
    string(REGEX REPLACE "^#include \"([^\"]+)\".*" "\\1" target "${line}")
    if(NOT target MATCHES "^engine/")
      list(APPEND faults "engine/${relative} includes ${target} (a front end)")
      continue()
    endif()
    string(REGEX REPLACE "^engine/" "" target_relative "${target}")
    engine_rank("${target_relative}" target_rank)
    if(target_rank GREATER own_rank)
      list(APPEND faults "engine/${relative} includes ${target}, a folder above its own")
    endif()
  endforeach()
endforeach()

# A front end includes the face and the named rules and texts: nothing
# behind the face, no index, no SQLite.
foreach(front IN ITEMS cli window quillfen)
  file(GLOB_RECURSE front_files ${SOURCE_DIR}/${front}/*.h ${SOURCE_DIR}/${front}/*.cc)
  foreach(file IN LISTS front_files)
    file(RELATIVE_PATH relative ${SOURCE_DIR} ${file})
    file(STRINGS ${file} includes REGEX "^#include [\"<](engine|index|archive)/|^#include [\"<]sqlite3")
    foreach(line IN LISTS includes)
      string(REGEX REPLACE "^#include [\"<]([^\">]+)[\">].*" "\\1" target "${line}")
      if(target MATCHES "^engine/[^/]+/")
        list(APPEND faults "${relative} includes ${target}, behind the engine's face")
      elseif(target MATCHES "^index/")
        list(APPEND faults "${relative} includes ${target}, the index behind the engine's face")
      elseif(target MATCHES "^sqlite3")
        list(APPEND faults "${relative} includes ${target}: the index is read through the face")
      elseif(target MATCHES "^archive/")
        string(REGEX REPLACE "^archive/" "" archive_header "${target}")
        if(NOT archive_header IN_LIST face_archive_headers)
          list(APPEND faults "${relative} includes ${target}, not one the face re-exports")
        endif()
      endif()
    endforeach()
  endforeach()
  file(STRINGS ${SOURCE_DIR}/${front}/CMakeLists.txt links REGEX "SQLite")
  foreach(line IN LISTS links)
    list(APPEND faults "${front}/CMakeLists.txt links SQLite: ${line}")
  endforeach()
endforeach()

# The face's own headers pass on only the named rules and record types.
file(GLOB face_headers ${SOURCE_DIR}/engine/*.h)
foreach(file IN LISTS face_headers)
  file(RELATIVE_PATH relative ${SOURCE_DIR} ${file})
  file(STRINGS ${file} includes REGEX "^#include [\"<](index|archive)/|^#include [\"<]sqlite3")
  foreach(line IN LISTS includes)
    string(REGEX REPLACE "^#include [\"<]([^\">]+)[\">].*" "\\1" target "${line}")
    string(REGEX REPLACE "^(index|archive)/" "" header "${target}")
    if(target MATCHES "^index/" AND NOT header IN_LIST face_index_headers)
      list(APPEND faults "${relative} includes ${target}, not a record type of the index")
    elseif(target MATCHES "^archive/" AND NOT header IN_LIST face_archive_headers)
      list(APPEND faults "${relative} includes ${target}, not one the face re-exports")
    elseif(target MATCHES "^sqlite3")
      list(APPEND faults "${relative} includes ${target}, which the face does not pass on")
    endif()
  endforeach()
endforeach()
foreach(header IN LISTS face_index_headers)
  file(STRINGS ${SOURCE_DIR}/index/${header} includes REGEX "^#include [\"<](index/|sqlite3)")
  foreach(line IN LISTS includes)
    string(REGEX REPLACE "^#include [\"<]([^\">]+)[\">].*" "\\1" target "${line}")
    string(REGEX REPLACE "^index/" "" included "${target}")
    if(NOT included IN_LIST face_index_headers)
      list(APPEND faults "index/${header}, a record type of the face, includes ${target}")
    endif()
  endforeach()
endforeach()

foreach(lower IN ITEMS archive index)
  file(GLOB_RECURSE lower_files ${SOURCE_DIR}/${lower}/*.h ${SOURCE_DIR}/${lower}/*.cc)
  foreach(file IN LISTS lower_files)
    file(RELATIVE_PATH relative ${SOURCE_DIR} ${file})
    file(STRINGS ${file} includes REGEX "^#include \"(engine|cli|window|quillfen)/")
    foreach(line IN LISTS includes)
      list(APPEND faults "${relative}: ${line}")
    endforeach()
  endforeach()
endforeach()

if(faults)
  list(JOIN faults "\n  " listed)
  message(FATAL_ERROR "Includes that point up the layers or behind the face:\n  ${listed}")
endif()
