# Every library comes from a Debian package installed by scripts/setup.
find_package(Threads REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(ZLIB REQUIRED)
find_package(ICU 72 REQUIRED COMPONENTS uc i18n data)
find_package(Boost 1.81 REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(UUID REQUIRED IMPORTED_TARGET uuid)
pkg_check_modules(FUSE3 REQUIRED IMPORTED_TARGET fuse3)
pkg_check_modules(SYSTEMD REQUIRED IMPORTED_TARGET libsystemd)
if(VL_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(VL_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()

# The official BLAKE3 C implementation, compiled from the sources that librust-blake3-dev ships.
file(GLOB VL_BLAKE3_DIRS LIST_DIRECTORIES true /usr/share/cargo/registry/blake3-*/c)
list(SORT VL_BLAKE3_DIRS)
list(POP_BACK VL_BLAKE3_DIRS VL_BLAKE3_DIR)
if(NOT VL_BLAKE3_DIR OR NOT EXISTS "${VL_BLAKE3_DIR}/blake3.c")
  message(FATAL_ERROR "BLAKE3 C sources not found under /usr/share/cargo/registry/blake3-*/c: install the Debian package librust-blake3-dev (scripts/setup)")
endif()
add_library(blake3 STATIC
  ${VL_BLAKE3_DIR}/blake3.c
  ${VL_BLAKE3_DIR}/blake3_dispatch.c
  ${VL_BLAKE3_DIR}/blake3_portable.c
  ${VL_BLAKE3_DIR}/blake3_sse2_x86-64_unix.S
  ${VL_BLAKE3_DIR}/blake3_sse41_x86-64_unix.S
  ${VL_BLAKE3_DIR}/blake3_avx2_x86-64_unix.S
  ${VL_BLAKE3_DIR}/blake3_avx512_x86-64_unix.S)
target_include_directories(blake3 SYSTEM PUBLIC ${VL_BLAKE3_DIR})
target_compile_options(blake3 PRIVATE -O3)
