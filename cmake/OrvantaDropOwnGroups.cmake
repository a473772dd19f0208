# Writes LIBRARY: the static library PLAIN without the objects of the sources a
# sanitizer tree compiles itself (removed with the archiver AR), that is the
# groups of kind KIND (concurrent: unity_concurrent_<...><N>_cxx.cxx.o;
# address: unity_<...>_address<N>_cxx.cxx.o) and those of ALONE
# (comma-separated object names) that were compiled on their own. What stays
# is what that tree leaves uninstrumented.
cmake_minimum_required(VERSION 3.25)
if(NOT EXISTS ${PLAIN})
  message(FATAL_ERROR "Orvanta error: ${PLAIN} is missing; build that tree first.")
endif()
if(KIND STREQUAL "concurrent")
  set(own_group "^unity_concurrent_[a-z]+[0-9]+_cxx\\.cxx\\.o$")
elseif(KIND STREQUAL "address")
  set(own_group "^unity_[a-z]+_address[0-9]+_cxx\\.cxx\\.o$")
else()
  message(FATAL_ERROR "Orvanta error: KIND must be concurrent or address, not '${KIND}'.")
endif()
set(scratch ${LIBRARY}.new)
file(COPY_FILE ${PLAIN} ${scratch})
execute_process(COMMAND ${AR} t ${scratch} OUTPUT_VARIABLE members COMMAND_ERROR_IS_FATAL ANY)
string(REPLACE "\n" ";" members "${members}")
string(REPLACE "," ";" alone "${ALONE}")
set(own "")
foreach(member ${members})
  if(member MATCHES "${own_group}" OR member IN_LIST alone)
    list(APPEND own ${member})
  endif()
endforeach()
if(NOT own)
  message(FATAL_ERROR "Orvanta error: ${PLAIN} holds no group of ${KIND} sources; "
                      "that tree must be built from the same sources, with unity builds on.")
endif()
execute_process(COMMAND ${AR} d ${scratch} ${own} COMMAND_ERROR_IS_FATAL ANY)
file(COPY_FILE ${scratch} ${LIBRARY} ONLY_IF_DIFFERENT)
file(REMOVE ${scratch})
