# Script mode: configures SOURCE into BINARY with clang (C, CXX) and FLAGS as
# CMAKE_CXX_FLAGS, without the tests, tools and benchmarks, and builds it.
# Fails with the output of the step that failed.
file(REMOVE_RECURSE ${BINARY})
execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${SOURCE} -B ${BINARY} -G ${GENERATOR} -DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM}
          -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=${C} -DCMAKE_CXX_COMPILER=${CXX} "-DCMAKE_CXX_FLAGS=${FLAGS}"
          -DKLOV_BUILD_TESTS=OFF -DKLOV_BUILD_TOOLS=OFF -DKLOV_BUILD_BENCH=OFF -DKLOV_BUILD_FUZZ=OFF
  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(result)
  message(FATAL_ERROR "configuring with CMAKE_CXX_FLAGS=${FLAGS} failed:\n${output}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${BINARY} --parallel 2
  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(result)
  message(FATAL_ERROR "building with CMAKE_CXX_FLAGS=${FLAGS} failed:\n${output}")
endif()
# The build is only there to be built.
file(REMOVE_RECURSE ${BINARY})
message(STATUS "built with CMAKE_CXX_FLAGS=${FLAGS}")
