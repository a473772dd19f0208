# cmake -DBUILD=<build folder> -DPREFIX=<folder> -P install_fresh.cmake
# Installs the build into an emptied prefix, so that no file of an earlier
# install (a header no longer installed, say) is taken for part of this one.
file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND ${CMAKE_COMMAND} --install "${BUILD}" --prefix "${PREFIX}" RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "cmake --install ${BUILD} failed")
endif()
