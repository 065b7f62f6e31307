# Installs the build into a fresh staging prefix, quietly, and touches STAMP.
#   cmake -DBUILD=<build dir> -DPREFIX=<prefix> -DSTAMP=<file> -P stage.cmake
file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD}" --prefix "${PREFIX}"
  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT status EQUAL 0)
  file(REMOVE_RECURSE "${PREFIX}")
  message(FATAL_ERROR "cmake --install into ${PREFIX} failed:\n${output}")
endif()
file(TOUCH "${STAMP}")
