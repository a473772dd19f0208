# clang's precompiled headers: a group of targets compiled alike (the folder
# libraries, the test programs, the benchmarks) parses its heaviest headers
# (Eigen, OpenCV, GoogleTest, the JSON reader, the standard containers) once
# instead of once per source group. GCC's are not worth it: loading one costs
# nearly as much as parsing the headers again.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  set(precompile_default ON)
else()
  set(precompile_default OFF)
endif()
option(ORVANTA_PRECOMPILE_HEADERS "Precompile the headers that the libraries, tests and benchmarks read (pays with clang)"
       ${precompile_default})

# ccache caches compiles that use precompiled headers only with these
# allowances; the targets without them keep ccache's defaults.
function(orvanta_precompiled_headers_ccache target)
  if(CCACHE_PROGRAM)
    set_target_properties(${target} PROPERTIES CXX_COMPILER_LAUNCHER
      "${CMAKE_COMMAND};-E;env;CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime;${CCACHE_PROGRAM}")
  endif()
endfunction()

# Makes `owner`, a target of the given TYPE (EXECUTABLE or STATIC) built from
# one empty source, precompile HEADERS; it links LIBRARIES for their include
# folders. The caller gives it exactly the compile settings of the targets that
# reuse its headers (clang refuses a header compiled otherwise).
function(orvanta_precompiled_header_owner owner)
  cmake_parse_arguments(ARG "" "TYPE" "HEADERS;LIBRARIES" ${ARGN})
  set(anchor ${PROJECT_BINARY_DIR}/generated/${owner}.cpp)
  if(ARG_TYPE STREQUAL "EXECUTABLE")
    file(CONFIGURE OUTPUT ${anchor}
         CONTENT "// Generated: owns precompiled headers that other targets reuse.\nint main() { return 0; }\n")
    add_executable(${owner} ${anchor})
  else()
    file(CONFIGURE OUTPUT ${anchor} CONTENT "// Generated: owns precompiled headers that other targets reuse.\n")
    add_library(${owner} STATIC ${anchor})
  endif()
  target_link_libraries(${owner} PRIVATE ${ARG_LIBRARIES})
  target_precompile_headers(${owner} PRIVATE ${ARG_HEADERS})
  # ccache restores a header only if it does not carry its build time.
  target_compile_options(${owner} PRIVATE -Xclang -fno-pch-timestamp)
  orvanta_precompiled_headers_ccache(${owner})
endfunction()

# `target` compiles with the headers `owner` precompiled.
function(orvanta_reuse_precompiled_headers target owner)
  if(NOT target STREQUAL owner)
    target_precompile_headers(${target} REUSE_FROM ${owner})
  endif()
  orvanta_precompiled_headers_ccache(${target})
endfunction()
