# System dependencies, all from Debian packages (see scripts/install-deps.sh).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

pkg_check_modules(NGTCP2 REQUIRED IMPORTED_TARGET libngtcp2)
pkg_check_modules(NGTCP2_CRYPTO_GNUTLS REQUIRED IMPORTED_TARGET libngtcp2_crypto_gnutls)
pkg_check_modules(GNUTLS REQUIRED IMPORTED_TARGET gnutls)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
find_package(nlohmann_json 3.11 REQUIRED)

find_path(ASIO_INCLUDE_DIR asio.hpp REQUIRED)
add_library(qel_asio INTERFACE)
target_include_directories(qel_asio SYSTEM INTERFACE ${ASIO_INCLUDE_DIR})
# asio chooses its aligned allocator by what was included before it; pin the choice so every
# translation unit allocates and frees with the same functions.
target_compile_definitions(qel_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED ASIO_HAS_STD_ALIGNED_ALLOC=1)
target_link_libraries(qel_asio INTERFACE Threads::Threads)
# asio 1.22 only detects C++20 coroutines on g++ and MSVC; clang has them too.
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  target_compile_definitions(qel_asio INTERFACE ASIO_HAS_CO_AWAIT=1)
endif()

if(QEL_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(QEL_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
