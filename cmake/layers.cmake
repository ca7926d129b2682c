# Every library and program of the tree sees only what it links.
#
# Sources include headers by their path from the source root ("ZEV/zev.h").
# The root itself is on no include path of the system's code: each library
# gets two folders of symbolic links in the build tree instead, its face (the
# headers its users may include) and its own view (the face and its private
# headers). A library's users see its face through the link, so including a
# header of a library one does not link, or a private header of one that one
# does, fails to compile. Tests, benchmarks and fuzz targets see the whole tree.

set(ZEV_VIEWS_DIR ${CMAKE_BINARY_DIR}/views)

# Makes VIEW (a folder under the build's views) hold links to HEADERS, paths
# relative to the calling folder, each at its path from the source root.
function(zev_header_view view)
  set(dir ${ZEV_VIEWS_DIR}/${view})
  file(REMOVE_RECURSE ${dir})
  file(MAKE_DIRECTORY ${dir})
  foreach(header IN LISTS ARGN)
    get_filename_component(source ${header} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    if(NOT EXISTS ${source})
      message(FATAL_ERROR "${view}: no header ${source}")
    endif()
    file(RELATIVE_PATH from_root ${CMAKE_SOURCE_DIR} ${source})
    get_filename_component(folder ${dir}/${from_root} DIRECTORY)
    file(MAKE_DIRECTORY ${folder})
    file(CREATE_LINK ${source} ${dir}/${from_root} SYMBOLIC)
  endforeach()
endfunction()

# zev_library(NAME SOURCES ... [FACE headers...] [HEADERS headers...]
#             [LINK libs...] [LINK_PRIVATE libs...])
# A static library whose users see FACE; its own sources also see HEADERS.
# LINK are libraries whose faces belong to this one's (its face includes
# theirs); LINK_PRIVATE are used by its sources only.
function(zev_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;FACE;HEADERS;LINK;LINK_PRIVATE" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  zev_header_view(${name} ${ARG_FACE})
  zev_header_view(${name}-own ${ARG_HEADERS})
  target_include_directories(${name} PUBLIC ${ZEV_VIEWS_DIR}/${name}
                             PRIVATE ${ZEV_VIEWS_DIR}/${name}-own)
  target_link_libraries(${name} PUBLIC ${ARG_LINK} PRIVATE ${ARG_LINK_PRIVATE})
endfunction()

# zev_program(NAME SOURCES ... [HEADERS headers...] [LINK libs...])
# A program that sees its own HEADERS and the faces of what it links.
function(zev_program name)
  cmake_parse_arguments(ARG "" "" "SOURCES;HEADERS;LINK" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  zev_header_view(${name}-own ${ARG_HEADERS})
  target_include_directories(${name} PRIVATE ${ZEV_VIEWS_DIR}/${name}-own)
  target_link_libraries(${name} PRIVATE ${ARG_LINK})
endfunction()

# zev_headers(NAME FACE headers... [LINK libs...])
# A library of headers only: its users see FACE (and the faces of LINK).
function(zev_headers name)
  cmake_parse_arguments(ARG "" "" "FACE;LINK" ${ARGN})
  add_library(${name} INTERFACE)
  zev_header_view(${name} ${ARG_FACE})
  target_include_directories(${name} INTERFACE ${ZEV_VIEWS_DIR}/${name})
  target_link_libraries(${name} INTERFACE ${ARG_LINK})
endfunction()
