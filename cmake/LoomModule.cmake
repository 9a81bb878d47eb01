# loom_add_module(<name> DESTINATION <package dir> SOURCES <files...> [COMPONENT <component>])
# Builds one extension module with its own copy of the toolkit and installs it into its package.
function(loom_add_module name)
  cmake_parse_arguments(ARG "" "DESTINATION;COMPONENT" "SOURCES" ${ARGN})
  if(NOT ARG_COMPONENT)
    set(ARG_COMPONENT runtime)
  endif()
  pybind11_add_module(${name} MODULE NO_EXTRAS ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE loom loom_warnings)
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

# loom_module(<folder>): the extension module made of every .cpp in <folder>, a folder of the
# kernel/ or cli/ tree named after the module, installed next to the host package it sits in:
#   loom_module(kernel/tide_loom_kernel/application/ignite)
#     -> tide_loom_kernel/application/ignite.<extension suffix>
# A folder with no sources yet builds nothing.
function(loom_module folder)
  get_filename_component(name ${folder} NAME)
  get_filename_component(parent ${folder} DIRECTORY)
  string(REGEX REPLACE "^[^/]+/(.*)$" "\\1" destination ${parent})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/*.cpp)
  if(sources)
    loom_add_module(${name} DESTINATION ${destination} SOURCES ${sources})
  endif()
endfunction()
