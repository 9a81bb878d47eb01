set(LOOM_CMAKE_DIR ${CMAKE_CURRENT_LIST_DIR})
set(LOOM_UNITY_SIZE 8 CACHE STRING "Most source files in one unity build unit")

# loom_add_module(<name> DESTINATION <package dir> SOURCES <files...> [COMPONENT <component>]
#                 [INCLUDE <dir>])
# Builds one extension module with its own copy of the toolkit and installs it into its package.
# INCLUDE is the folder its own headers are named from ("start/start_steps.hpp").
function(loom_add_module name)
  cmake_parse_arguments(ARG "" "DESTINATION;COMPONENT;INCLUDE" "SOURCES" ${ARGN})
  if(NOT ARG_COMPONENT)
    set(ARG_COMPONENT runtime)
  endif()
  pybind11_add_module(${name} MODULE NO_EXTRAS ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE loom loom_warnings)
  if(ARG_INCLUDE)
    target_include_directories(${name} PRIVATE ${ARG_INCLUDE})
  endif()
  loom_unity_groups(${name} ${ARG_SOURCES})
  target_precompile_headers(${name} REUSE_FROM loom_pch)
  loom_export_only_init(${name})
  install(TARGETS ${name} LIBRARY DESTINATION ${ARG_DESTINATION} COMPONENT ${ARG_COMPONENT})
endfunction()

# The module's dynamic symbol table holds PyInit_<name> alone. Hidden visibility does not reach
# the toolkit's weak template instances, type-info and GNU-unique symbols; exported, those bind
# across modules at load time although each module has its own copy of them.
function(loom_export_only_init name)
  set(script ${CMAKE_CURRENT_BINARY_DIR}/${name}.exports)
  file(CONFIGURE OUTPUT ${script} CONTENT "{\n  global: PyInit_${name};\n  local: *;\n};\n")
  target_link_options(${name} PRIVATE "LINKER:--version-script=${script}")
  set_property(TARGET ${name} APPEND PROPERTY LINK_DEPENDS ${script})
endfunction()

# A few large translation units instead of one per file: each unit parses the toolkit once and
# compiles the inline code every file uses once. Files join a unit while their file-level names
# stay apart (cmake/unity_groups.py); editing a source regroups at the next build.
function(loom_unity_groups target)
  set(sources ${ARGN})
  list(FILTER sources INCLUDE REGEX "\\.cpp$")
  execute_process(
    COMMAND ${Python_EXECUTABLE} ${LOOM_CMAKE_DIR}/unity_groups.py --size ${LOOM_UNITY_SIZE} ${sources}
    OUTPUT_VARIABLE grouping COMMAND_ERROR_IS_FATAL ANY)
  string(REPLACE "\n" ";" grouping "${grouping}")
  foreach(line IN LISTS grouping)
    if(line MATCHES "^([0-9]+) (.+)$")
      set_source_files_properties(${CMAKE_MATCH_2} PROPERTIES UNITY_GROUP ${target}_${CMAKE_MATCH_1})
    endif()
  endforeach()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
  # The unit includes each source as if it were a header, where GCC warns about a type using a
  # file-local one (a coroutine frame holding an anonymous-namespace struct): not so in a source.
  target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-Wno-subobject-linkage>)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${sources})
endfunction()

# loom_module(<folder>): the extension module made of every .cpp in <folder> and its subfolders
# (a module's sources are grouped in folders by flow), a folder of the
# kernel/ or cli/ tree named after the module, installed next to the host package it sits in:
#   loom_module(kernel/tide_loom_kernel/application/ignite)
#     -> tide_loom_kernel/application/ignite.<extension suffix>
# A folder with no sources yet builds nothing.
function(loom_module folder)
  get_filename_component(name ${folder} NAME)
  get_filename_component(parent ${folder} DIRECTORY)
  string(REGEX REPLACE "^[^/]+/(.*)$" "\\1" destination ${parent})
  set(top ${CMAKE_CURRENT_SOURCE_DIR}/${folder})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${top}/*.cpp)
  if(sources)
    loom_add_module(${name} DESTINATION ${destination} SOURCES ${sources} INCLUDE ${top})
  endif()
endfunction()
