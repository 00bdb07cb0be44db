# Sanitizer builds with clang, chosen by VELSARK_SANITIZE:
#   address  AddressSanitizer + UndefinedBehaviorSanitizer, every report fatal, plus libFuzzer coverage
#            so the fuzz targets (VELSARK_FUZZ) can share the build;
#   thread   ThreadSanitizer.
# Executables carry the sanitizer runtime (static, as clang links it); the plugin module leaves the
# runtime's symbols to the executable that loads it, so its no-undefined check is lifted at the end of
# the module's link line (the shared runtime cannot stand in: it must be loaded before libstdc++).
set(VELSARK_SANITIZE "" CACHE STRING "Sanitizer build: empty, address or thread (clang only)")
set_property(CACHE VELSARK_SANITIZE PROPERTY STRINGS "" address thread)

if(VELSARK_SANITIZE STREQUAL "")
  return()
endif()
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "VELSARK_SANITIZE needs clang (e.g. -DCMAKE_CXX_COMPILER=clang++-14)")
endif()

if(VELSARK_SANITIZE STREQUAL "address")
  set(_velsark_sanitizers -fsanitize=address,undefined -fno-sanitize-recover=all)
  add_compile_options(${_velsark_sanitizers} -fsanitize=fuzzer-no-link)
elseif(VELSARK_SANITIZE STREQUAL "thread")
  set(_velsark_sanitizers -fsanitize=thread)
  add_compile_options(${_velsark_sanitizers})
else()
  message(FATAL_ERROR "VELSARK_SANITIZE is '${VELSARK_SANITIZE}'; use address or thread")
endif()

add_compile_options(-g -fno-omit-frame-pointer)
add_link_options(${_velsark_sanitizers})
string(APPEND CMAKE_CXX_CREATE_SHARED_MODULE " -Wl,-z,undefs")
string(APPEND CMAKE_CXX_CREATE_SHARED_LIBRARY " -Wl,-z,undefs")
