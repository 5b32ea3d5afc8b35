# Initial cache of the AddressSanitizer harness build that bench/bombs_bench.py measures beside the
# release one: RelWithDebInfo (-O2), the C++ sources with ASan and UBSan, clang and lld, no benches.
#   cmake -C cmake/asan_harness.cmake -S . -B build/asan -G Ninja
#   cmake --build build/asan --target quillmark-harness quillmark-media-probe
# (QM_SANITIZE builds at -O1 for the tests' sake, which slows the heavy rows further.)
set(CMAKE_BUILD_TYPE RelWithDebInfo CACHE STRING "")
set(CMAKE_C_COMPILER clang CACHE STRING "")
set(CMAKE_CXX_COMPILER clang++ CACHE STRING "")
set(QM_BUILD_BENCHES OFF CACHE BOOL "")
set(CMAKE_CXX_FLAGS "-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined -DQM_ADDRESS_SANITIZER=1" CACHE STRING "")
set(CMAKE_EXE_LINKER_FLAGS "-fsanitize=address,undefined -fuse-ld=lld" CACHE STRING "")
set(CMAKE_SHARED_LINKER_FLAGS "-fsanitize=address,undefined -fuse-ld=lld" CACHE STRING "")
set(CMAKE_MODULE_LINKER_FLAGS "-fsanitize=address,undefined -fuse-ld=lld" CACHE STRING "")
