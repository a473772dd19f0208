# One static library per source folder: orvanta_<name> holds every .cpp below
# src/<name>. Folders link only the folders below them (scripts/
# check-include-direction.py keeps their includes pointing the same way).
# Everything is compiled with hidden visibility: the shared library exports
# only what the public headers mark ORVANTA_EXPORT, while tests and benchmarks
# link these static libraries and reach the internals.
include(${CMAKE_CURRENT_LIST_DIR}/OrvantaPrecompiledHeaders.cmake)

# Every folder library compiles its source groups with the headers most of
# them read parsed once (about a second and a half per group). The owner is
# compiled exactly like the folder libraries. Abseil's hash containers come in
# through headers nearly every group reads (about a third of a second each).
function(orvanta_library_headers_owner owner)
  orvanta_precompiled_header_owner(${owner}
    TYPE STATIC
    LIBRARIES Eigen3::Eigen opencv_core opencv_imgproc nlohmann_json::nlohmann_json absl::flat_hash_map
              absl::flat_hash_set
    HEADERS <Eigen/Core> <Eigen/Geometry> <Eigen/LU> <Eigen/Cholesky> <opencv2/core.hpp> <opencv2/imgproc.hpp>
            <nlohmann/json.hpp> <absl/container/flat_hash_map.h> <absl/container/flat_hash_set.h> <algorithm>
            <array> <cmath> <cstdint> <functional> <limits> <map> <memory> <mutex> <optional> <stdexcept>
            <string> <utility> <vector>)
  set_target_properties(${owner} PROPERTIES
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  orvanta_warnings(${owner})
endfunction()
set(ORVANTA_LIBRARY_HEADERS_OWNER "")
if(ORVANTA_PRECOMPILE_HEADERS)
  set(ORVANTA_LIBRARY_HEADERS_OWNER orvanta_library_precompiled_headers)
  orvanta_library_headers_owner(${ORVANTA_LIBRARY_HEADERS_OWNER})
endif()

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
  # Groups of 32 rather than 8: the groups of a folder share many Eigen
  # instantiations, which a larger group optimises once (about an eighth less
  # CPU for the libraries; the sanitizer trees compile them so anyway, so
  # file-local names already differ across a whole library).
  set_target_properties(${target} PROPERTIES
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    UNITY_BUILD_BATCH_SIZE 32)
  orvanta_warnings(${target})
  if(ORVANTA_LIBRARY_HEADERS_OWNER)
    orvanta_reuse_precompiled_headers(${target} ${ORVANTA_LIBRARY_HEADERS_OWNER})
  endif()
  set_property(GLOBAL APPEND PROPERTY ORVANTA_COMPONENTS ${target})
endfunction()
