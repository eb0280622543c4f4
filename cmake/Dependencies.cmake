# Third-party libraries from Debian's packages, found once for the whole tree. Targets use the
# imported names below; a folder that needs something else finds it in its own CMakeLists.txt.
find_package(Threads REQUIRED)
find_package(BLAS REQUIRED)
find_package(nlohmann_json 3.10 REQUIRED)
find_package(simdjson REQUIRED)
find_package(ZLIB REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(CURL REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(utf8proc REQUIRED IMPORTED_TARGET libutf8proc)
# mimalloc (libmimalloc-dev) takes over malloc in the programs that run models: see
# brindle_use_mimalloc. Optional; without it they keep the C library's allocator.
find_package(mimalloc 2 CONFIG QUIET)
# PkgConfig::utf8proc
