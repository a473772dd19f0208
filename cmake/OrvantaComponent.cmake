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

# The sources of a folder whose code more than one thread runs at a time or
# whose objects pass from one thread to another: the threads themselves, the
# queues and hand-overs between them, and the records they hand over. Whole
# folders for util (its threads, queues, clocks and process probe), api
# (caller, delivery and mapper threads), replay (its driver thread), recorder
# (its writer threads), calibration and parameters (small, read before the
# threads start). In the others only these parts; the rest of such a folder
# runs on the one thread that owns its objects (a tracker, filter, window, map,
# least-squares problem, fusion or calibration estimate is built, used and
# destroyed by one worker),
# so ThreadSanitizer has nothing to find there. The corner detection's workers
# run a calibration pattern and its AprilTag detector each, at once.
set(ORVANTA_PARTLY_CONCURRENT_FOLDERS odometry slam solver aft reconstruction tracker calibcore)
set(ORVANTA_CONCURRENT_SOURCES_odometry "/(control|records)/")
set(ORVANTA_CONCURRENT_SOURCES_slam "/(pipeline|records)/")
set(ORVANTA_CONCURRENT_SOURCES_solver "/records/")
set(ORVANTA_CONCURRENT_SOURCES_aft "/(exchange|records)/")
set(ORVANTA_CONCURRENT_SOURCES_reconstruction "/(worker|records)/")
set(ORVANTA_CONCURRENT_SOURCES_tracker "/records/|/detect/april_tag_detector\\.cpp$")
set(ORVANTA_CONCURRENT_SOURCES_calibcore
    "/(corners|calibration_pattern)/|/(cam_calib_state_detection|corner_records)\\.cpp$")

# A sanitizer tree may take the single-threaded parts of some of these
# folders from a finished build of the same sources without a sanitizer (the
# test command's main tree) instead of compiling them again instrumented.
# ThreadSanitizer: all of them (the tracker, filter, window, map and fusion
# were most of its compile). AddressSanitizer: the window's, which no
# sanitized test runs and no fuzz target's input switches on (its estimation
# reads only what the tracker and the IMU front end made), and which cost a
# sixth of that tree's compile, and the solver's beneath it (compiled with the
# window until it became a floor of its own).
set(ORVANTA_PLAIN_PARTS_FROM "" CACHE PATH
    "Sanitizer trees only: build folder whose folder libraries give the single-threaded parts left uninstrumented")
if(ORVANTA_PLAIN_PARTS_FROM AND NOT ORVANTA_SANITIZE)
  message(FATAL_ERROR "ORVANTA_PLAIN_PARTS_FROM serves a sanitizer tree (ORVANTA_SANITIZE set) only")
endif()
if(ORVANTA_SANITIZE STREQUAL "thread")
  set(ORVANTA_PLAIN_PARTS_FOLDERS ${ORVANTA_PARTLY_CONCURRENT_FOLDERS})
else()
  set(ORVANTA_PLAIN_PARTS_FOLDERS aft solver)
endif()

# Without a sanitizer, a partly concurrent folder compiles its concurrent
# sources in source groups of their own, so that a ThreadSanitizer tree can
# take its library's single-threaded groups without them (groups of 32 either
# way, as the other folders).
function(orvanta_group_concurrent_sources target name sources)
  set(concurrent "")
  set(single "")
  foreach(source ${sources})
    if(source MATCHES "${ORVANTA_CONCURRENT_SOURCES_${name}}")
      list(APPEND concurrent ${source})
    else()
      list(APPEND single ${source})
    endif()
  endforeach()
  set_target_properties(${target} PROPERTIES UNITY_BUILD_MODE GROUP)
  foreach(kind concurrent single)
    set(index 0)
    set(count 0)
    foreach(source ${${kind}})
      set_source_files_properties(${source} TARGET_DIRECTORY ${target} PROPERTIES UNITY_GROUP ${kind}${index})
      math(EXPR count "${count} + 1")
      if(count EQUAL 32)
        math(EXPR index "${index} + 1")
        set(count 0)
      endif()
    endforeach()
  endforeach()
endfunction()

# In a sanitizer tree over a plain build: the partly concurrent folder
# `name` compiles only its concurrent sources and links the plain build's
# library of the folder without them: its groups of concurrent sources and
# the objects of those it compiled alone (named after their source).
function(orvanta_link_plain_parts target name sources)
  set(alone "")
  foreach(source ${sources})
    get_filename_component(file ${source} NAME)
    list(APPEND alone ${file}.o)
  endforeach()
  list(JOIN alone "," alone)
  file(RELATIVE_PATH binary_folder ${PROJECT_BINARY_DIR} ${CMAKE_CURRENT_BINARY_DIR})
  set(plain_library ${ORVANTA_PLAIN_PARTS_FROM}/${binary_folder}/lib${target}.a)
  set(single_library ${CMAKE_CURRENT_BINARY_DIR}/plain/lib${target}_single_threaded.a)
  # Run on every build (the plain build's library is not this tree's to
  # track); the copy is replaced only when it changed, so nothing relinks.
  add_custom_target(${target}_single_threaded_parts
    COMMAND ${CMAKE_COMMAND} -DAR=${CMAKE_AR} -DPLAIN=${plain_library} -DLIBRARY=${single_library} -DALONE=${alone}
            -P ${PROJECT_SOURCE_DIR}/cmake/OrvantaDropConcurrentGroups.cmake
    BYPRODUCTS ${single_library}
    COMMENT "Taking the single-threaded parts of ${target} from ${ORVANTA_PLAIN_PARTS_FROM}"
    VERBATIM)
  add_library(${target}_single_threaded STATIC IMPORTED GLOBAL)
  set_target_properties(${target}_single_threaded PROPERTIES IMPORTED_LOCATION ${single_library})
  target_link_libraries(${target} PUBLIC ${target}_single_threaded)
endfunction()

function(orvanta_component name)
  cmake_parse_arguments(ARG "" "" "DEPENDS;LIBRARIES" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(target orvanta_${name})
  set(plain_parts OFF)
  if(name IN_LIST ORVANTA_PLAIN_PARTS_FOLDERS AND ORVANTA_PLAIN_PARTS_FROM)
    set(plain_parts ON)
    list(FILTER sources INCLUDE REGEX "${ORVANTA_CONCURRENT_SOURCES_${name}}")
  endif()
  add_library(${target} STATIC ${sources})
  if(plain_parts)
    orvanta_link_plain_parts(${target} ${name} "${sources}")
  elseif(name IN_LIST ORVANTA_PARTLY_CONCURRENT_FOLDERS AND NOT ORVANTA_SANITIZE)
    orvanta_group_concurrent_sources(${target} ${name} "${sources}")
  endif()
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
