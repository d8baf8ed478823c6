# Third-party packages, all from Debian. Heavy headers stay in .cc files of the folders that wrap them.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(fmt CONFIG REQUIRED)
find_package(Protobuf REQUIRED)
find_package(gRPC CONFIG REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(ZLIB REQUIRED)
find_package(CURL REQUIRED)
find_package(EXPAT REQUIRED)
find_package(yaml-cpp CONFIG REQUIRED)
find_package(simdjson CONFIG REQUIRED)
find_package(Boost 1.74 REQUIRED)
find_package(CLI11 CONFIG REQUIRED)
pkg_check_modules(GMP REQUIRED IMPORTED_TARGET gmp gmpxx)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(XXHASH REQUIRED IMPORTED_TARGET libxxhash)
pkg_check_modules(LIBARCHIVE REQUIRED IMPORTED_TARGET libarchive)
# Unicode character properties (quoting in messages, the policy language's strings).
pkg_check_modules(ICU_UC REQUIRED IMPORTED_TARGET icu-uc)
if(OSTREL_TESTS OR OSTREL_BENCH)
  find_package(GTest CONFIG REQUIRED)
endif()
if(OSTREL_BENCH)
  find_package(benchmark CONFIG REQUIRED)
endif()

# The server's allocator: tcmalloc-minimal (Debian's libgoogle-perftools-dev to build,
# libtcmalloc-minimal4 to run), linked into ostreld alone. Beside many evaluations that each take and
# free hundreds of megabytes, the C library's allocator shrinks and regrows its arenas under their
# locks and the process's address-space lock, and the server's fast calls wait behind it (a p99 of
# 100-250 ms beside 64 such queries, under 5 ms with tcmalloc). The sanitizers bring their own
# allocator, so their builds and the fuzz builds go without. A missing library stops the configure
# step rather than building a server that is slow under load without saying so.
set(default_tcmalloc ON)
if(OSTREL_SANITIZE OR OSTREL_FUZZ)
  set(default_tcmalloc OFF)
endif()
option(OSTREL_TCMALLOC "Link tcmalloc-minimal into ostreld (off under the sanitizers and for fuzzing)" ${default_tcmalloc})
if(OSTREL_TCMALLOC)
  if(OSTREL_SANITIZE OR OSTREL_FUZZ)
    message(FATAL_ERROR "OSTREL_TCMALLOC cannot be on with OSTREL_SANITIZE or OSTREL_FUZZ: the sanitizers bring their own allocator")
  endif()
  pkg_check_modules(TCMALLOC IMPORTED_TARGET libtcmalloc_minimal)
  if(NOT TCMALLOC_FOUND)
    message(FATAL_ERROR "ostreld is linked with tcmalloc-minimal, which pkg-config does not find (libtcmalloc_minimal.pc): "
                        "install Debian's libgoogle-perftools-dev (scripts/setup does), or configure with "
                        "-DOSTREL_TCMALLOC=OFF for a server on the C library's allocator (far slower under many "
                        "concurrent large evaluations)")
  endif()
endif()
