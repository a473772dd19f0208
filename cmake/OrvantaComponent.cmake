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
set(ORVANTA_concurrent_SOURCES_odometry "/(control|records)/")
set(ORVANTA_concurrent_SOURCES_slam "/(pipeline|records)/")
set(ORVANTA_concurrent_SOURCES_solver "/records/")
set(ORVANTA_concurrent_SOURCES_aft "/(exchange|records)/")
set(ORVANTA_concurrent_SOURCES_reconstruction "/(worker|records)/")
set(ORVANTA_concurrent_SOURCES_tracker "/records/|/detect/april_tag_detector\\.cpp$")
set(ORVANTA_concurrent_SOURCES_calibcore
    "/(corners|calibration_pattern)/|/(cam_calib_state_detection|corner_records)\\.cpp$")

# The sources of a partly concurrent folder that an AddressSanitizer tree
# compiles itself: those that parse or hold outside input (calibration,
# recordings' sensor samples and frames, map and AprilTag files, session
# inputs and records, the calibration tool's datasets), those its filtered
# test programs test (the filter and its measurements, cameras, the map and
# landmarks, calibration records), those the fuzz targets run, and the
# concurrent ones. The rest only works on what these made (the visual update,
# initialisation, the odometry's sessions and bridges, map building,
# optimisation, matching and registration, the tracker's consensus, the
# calibration tool's estimation); only the Python module's replays of
# well-formed recordings reach it there. Tracking stays instrumented: only
# that tree (no NDEBUG) checks its feature lists.
set(ORVANTA_address_SOURCES_odometry "/(control|records|filter|measurements|sensors)/")
set(ORVANTA_address_SOURCES_slam "/(pipeline|records|map|landmarks|relocalization)/")
set(ORVANTA_address_SOURCES_solver "${ORVANTA_concurrent_SOURCES_solver}")
set(ORVANTA_address_SOURCES_aft "${ORVANTA_concurrent_SOURCES_aft}")
set(ORVANTA_address_SOURCES_reconstruction ".")
set(ORVANTA_address_SOURCES_tracker "/(records|camera|frame|detect|descriptors|flow|tracking)/")
set(ORVANTA_address_SOURCES_calibcore
    "/calibration/src/|/calibcore/src/io/|/(corners|calibration_pattern)/|/calibcore/src/calibration/(assertion|calibration|cam_calib_state|cam_calib_state_detection|cam_imu_report|camera_param_names|camera_variant|corner_records)\\.cpp$")

# A sanitizer tree may take the parts of these folders it need not compile
# itself from a finished build of the same sources without a sanitizer (the
# test command's main tree) instead of compiling them again instrumented.
# ThreadSanitizer: the single-threaded parts of all of them (the tracker,
# filter, window, map and fusion were most of its compile). AddressSanitizer:
# the parts above that hold no outside input; the window's and the solver's
# are all such but their concurrent sources, which no sanitized test runs
# and no fuzz target's input switches on.
set(ORVANTA_PLAIN_PARTS_FROM "" CACHE PATH
    "Sanitizer trees only: build folder whose folder libraries give the parts left uninstrumented")
if(ORVANTA_PLAIN_PARTS_FROM AND NOT ORVANTA_SANITIZE)
  message(FATAL_ERROR "ORVANTA_PLAIN_PARTS_FROM serves a sanitizer tree (ORVANTA_SANITIZE set) only")
endif()
set(ORVANTA_PLAIN_PARTS_FOLDERS ${ORVANTA_PARTLY_CONCURRENT_FOLDERS})
if(ORVANTA_SANITIZE STREQUAL "thread")
  set(ORVANTA_OWN_SOURCES_KIND concurrent)
else()
  set(ORVANTA_OWN_SOURCES_KIND address)
  list(REMOVE_ITEM ORVANTA_PLAIN_PARTS_FOLDERS reconstruction)
endif()

# Without a sanitizer, a partly concurrent folder compiles its sources in
# groups by what each sanitizer tree does with them: concurrent or single
# (the ThreadSanitizer tree's own or not), then address or plain (the
# AddressSanitizer tree's own or not). Either tree can then take the groups
# it does not compile from this library (groups of 32 as the other folders;
# the extra groups cost the main tree about 15 CPU-s, the AddressSanitizer
# tree saves about 470).
function(orvanta_group_concurrent_sources target name sources)
  set_target_properties(${target} PROPERTIES UNITY_BUILD_MODE GROUP)
  set(kinds "")
  foreach(source ${sources})
    set(kind single)
    if(source MATCHES "${ORVANTA_concurrent_SOURCES_${name}}")
      set(kind concurrent)
    endif()
    if(source MATCHES "${ORVANTA_address_SOURCES_${name}}")
      string(APPEND kind _address)
    else()
      string(APPEND kind _plain)
    endif()
    if(NOT kind IN_LIST kinds)
      list(APPEND kinds ${kind})
      set(index_${kind} 0)
      set(count_${kind} 0)
    endif()
    set_source_files_properties(${source} TARGET_DIRECTORY ${target}
                                PROPERTIES UNITY_GROUP ${kind}${index_${kind}})
    math(EXPR count_${kind} "${count_${kind}} + 1")
    if(count_${kind} EQUAL 32)
      math(EXPR index_${kind} "${index_${kind}} + 1")
      set(count_${kind} 0)
    endif()
  endforeach()
endfunction()

# In a sanitizer tree over a plain build: the folder `name` compiles only
# the sources that tree must instrument itself (ORVANTA_OWN_SOURCES_KIND) and
# links the plain build's library of the folder without them: their groups and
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
  set(parts_library ${CMAKE_CURRENT_BINARY_DIR}/plain/lib${target}_plain_parts.a)
  # Run on every build (the plain build's library is not this tree's to
  # track); the copy is replaced only when it changed, so nothing relinks.
  add_custom_target(${target}_plain_parts_copy
    COMMAND ${CMAKE_COMMAND} -DAR=${CMAKE_AR} -DPLAIN=${plain_library} -DLIBRARY=${parts_library} -DALONE=${alone}
            -DKIND=${ORVANTA_OWN_SOURCES_KIND} -P ${PROJECT_SOURCE_DIR}/cmake/OrvantaDropOwnGroups.cmake
    BYPRODUCTS ${parts_library}
    COMMENT "Taking the uninstrumented parts of ${target} from ${ORVANTA_PLAIN_PARTS_FROM}"
    VERBATIM)
  add_library(${target}_plain_parts STATIC IMPORTED GLOBAL)
  set_target_properties(${target}_plain_parts PROPERTIES IMPORTED_LOCATION ${parts_library})
  target_link_libraries(${target} PUBLIC ${target}_plain_parts)
endfunction()

function(orvanta_component name)
  cmake_parse_arguments(ARG "" "" "DEPENDS;LIBRARIES" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(target orvanta_${name})
  set(plain_parts OFF)
  if(name IN_LIST ORVANTA_PLAIN_PARTS_FOLDERS AND ORVANTA_PLAIN_PARTS_FROM)
    set(plain_parts ON)
    list(FILTER sources INCLUDE REGEX "${ORVANTA_${ORVANTA_OWN_SOURCES_KIND}_SOURCES_${name}}")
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
