# Writes LIBRARY: the static library PLAIN without its concurrent sources'
# objects (removed with the archiver AR), that is their groups
# (unity_concurrent<N>_cxx.cxx.o) and those of ALONE (comma-separated object
# names) that were compiled on their own. What stays is single-threaded.
cmake_minimum_required(VERSION 3.25)
if(NOT EXISTS ${PLAIN})
  message(FATAL_ERROR "Orvanta error: ${PLAIN} is missing; build that tree first.")
endif()
set(scratch ${LIBRARY}.new)
file(COPY_FILE ${PLAIN} ${scratch})
execute_process(COMMAND ${AR} t ${scratch} OUTPUT_VARIABLE members COMMAND_ERROR_IS_FATAL ANY)
string(REPLACE "\n" ";" members "${members}")
string(REPLACE "," ";" alone "${ALONE}")
set(concurrent "")
foreach(member ${members})
  if(member MATCHES "^unity_concurrent[0-9]+_cxx\\.cxx\\.o$" OR member IN_LIST alone)
    list(APPEND concurrent ${member})
  endif()
endforeach()
if(NOT concurrent)
  message(FATAL_ERROR "Orvanta error: ${PLAIN} holds no group of concurrent sources; "
                      "that tree must be built from the same sources, with unity builds on.")
endif()
execute_process(COMMAND ${AR} d ${scratch} ${concurrent} COMMAND_ERROR_IS_FATAL ANY)
file(COPY_FILE ${scratch} ${LIBRARY} ONLY_IF_DIFFERENT)
file(REMOVE ${scratch})
