# Renders one synthetic recording into a fresh folder, so that nothing of an
# earlier run with other options stays behind. Run by the test run's
# SyntheticRecordings tests (tests/CMakeLists.txt):
#   cmake -DPYTHON=<interpreter> -DGENERATOR=<generate.py> -DOUT=<folder>
#         "-DARGUMENTS=<generator options, space separated>" -P generate_recording.cmake
foreach(variable PYTHON GENERATOR OUT ARGUMENTS)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "generate_recording.cmake: -D${variable}=... is missing")
  endif()
endforeach()
separate_arguments(arguments UNIX_COMMAND "${ARGUMENTS}")
file(REMOVE_RECURSE "${OUT}")
execute_process(COMMAND "${PYTHON}" "${GENERATOR}" ${arguments} --out "${OUT}" --quiet RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  file(REMOVE_RECURSE "${OUT}")
  message(FATAL_ERROR "generating ${OUT} failed (${result})")
endif()
