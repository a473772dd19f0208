# One static library per source folder: orvanta_<name> holds every .cpp below
# src/<name>. Folders link only the folders below them (scripts/
# check-include-direction.py keeps their includes pointing the same way).
# Everything is compiled with hidden visibility: the shared library exports
# only what the public headers mark ORVANTA_EXPORT, while tests and benchmarks
# link these static libraries and reach the internals.
function(orvanta_component name)
  cmake_parse_arguments(ARG "" "" "DEPENDS;LIBRARIES" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(target orvanta_${name})
  add_library(${target} STATIC ${sources})
  target_include_directories(${target} PUBLIC
    ${PROJECT_SOURCE_DIR}/src
    ${PROJECT_SOURCE_DIR}/include
    ${ORVANTA_GENERATED_PUBLIC_INCLUDE})
  target_link_libraries(${target} PUBLIC ${ARG_DEPENDS} ${ARG_LIBRARIES})
  set_target_properties(${target} PROPERTIES
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  orvanta_warnings(${target})
  set_property(GLOBAL APPEND PROPERTY ORVANTA_COMPONENTS ${target})
endfunction()
