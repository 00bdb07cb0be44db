# Configures and builds the plugin alone into BINARY_DIR (cmake -P, from the build_plugin_alone test).
# Every package the rest of the tree looks for is disabled, so a find_package of any of them on the
# plugin's path fails the configure; the plugin file must then link OpenCV and the C++ runtime alone.
# The configure starts afresh each time; the objects of the last run are kept, so the build is quick.
foreach(var SOURCE_DIR BINARY_DIR GENERATOR CXX)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "plugin_alone.cmake needs -D${var}=...")
  endif()
endforeach()

set(disabled "")
foreach(package PkgConfig CLI11 nlohmann_json GTest GMock benchmark Threads Python3)
  list(APPEND disabled -DCMAKE_DISABLE_FIND_PACKAGE_${package}=ON)
endforeach()

execute_process(
  COMMAND ${CMAKE_COMMAND} --fresh -S ${SOURCE_DIR} -B ${BINARY_DIR} -G ${GENERATOR} -DCMAKE_CXX_COMPILER=${CXX}
          -DCMAKE_BUILD_TYPE=Release -DVELSARK_BUILD_TOOLS=OFF -DVELSARK_BUILD_TESTS=OFF -DVELSARK_BUILD_BENCH=OFF
          ${disabled}
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the plugin-only configure failed:\n${out}")
endif()

execute_process(COMMAND ${CMAKE_COMMAND} --build ${BINARY_DIR} --parallel 4
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the plugin-only build failed:\n${out}")
endif()

set(plugin ${BINARY_DIR}/velsark_fill.so)
if(NOT EXISTS ${plugin})
  message(FATAL_ERROR "the plugin-only build made no ${plugin}")
endif()

# What the plugin file needs at load time: OpenCV's core and image processing, and the C and C++ runtime.
execute_process(COMMAND readelf --dynamic ${plugin} RESULT_VARIABLE status OUTPUT_VARIABLE dynamic ERROR_VARIABLE err)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "readelf could not read ${plugin}: ${err}")
endif()
string(REGEX MATCHALL "Shared library: \\[[^]]+\\]" needed "${dynamic}")
set(libraries "")
set(unexpected "")
foreach(entry IN LISTS needed)
  string(REGEX REPLACE "Shared library: \\[([^]]+)\\]" "\\1" library "${entry}")
  list(APPEND libraries ${library})
  if(NOT library MATCHES "^(lib(opencv_core|opencv_imgproc|stdc\\+\\+|m|gcc_s|c)|ld-linux[-a-z0-9_]*)\\.so")
    list(APPEND unexpected ${library})
  endif()
endforeach()
if(NOT needed)
  message(FATAL_ERROR "readelf listed no shared library for ${plugin}:\n${dynamic}")
endif()
if(unexpected)
  message(FATAL_ERROR "the plugin file needs more than OpenCV and the C++ runtime: ${unexpected}")
endif()
message(STATUS "velsark_fill.so built alone; it needs ${libraries}")
