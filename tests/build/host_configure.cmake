# Configures the build of make and make demo (the plugin and the host, the tests and the benchmarks
# off) into BINARY_DIR with the packages of the test and bench groups disabled (cmake -P, from the
# build_host_without_tests test): a find_package of any of them there fails the configure. Only the
# configure runs; the suite builds the same targets anyway.
foreach(var SOURCE_DIR BINARY_DIR GENERATOR CXX)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "host_configure.cmake needs -D${var}=...")
  endif()
endforeach()

set(disabled "")
foreach(package GTest GMock benchmark Python3 Python)
  list(APPEND disabled -DCMAKE_DISABLE_FIND_PACKAGE_${package}=ON)
endforeach()

execute_process(
  COMMAND ${CMAKE_COMMAND} --fresh -S ${SOURCE_DIR} -B ${BINARY_DIR} -G ${GENERATOR} -DCMAKE_CXX_COMPILER=${CXX}
          -DCMAKE_BUILD_TYPE=Release -DVELSARK_BUILD_TOOLS=ON -DVELSARK_BUILD_TESTS=OFF -DVELSARK_BUILD_BENCH=OFF
          ${disabled}
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the configure of the plugin and the host needs a test or bench package:\n${out}")
endif()
file(STRINGS ${BINARY_DIR}/build.ninja targets REGEX "^build velsark-host:")
if(NOT targets)
  message(FATAL_ERROR "the configure of the plugin and the host has no velsark-host target")
endif()
message(STATUS "velsark-host configures without the test and bench packages")
