# Third-party libraries from Debian's packages, found once for the whole tree. Targets use the
# imported names below; a folder that needs something else finds it in its own CMakeLists.txt.
find_package(Threads REQUIRED)
find_package(BLAS REQUIRED)
find_package(nlohmann_json 3.10 REQUIRED)
# nlohmann/json.hpp defines its `_json` string literal inline, and that body parses: every source
# that includes the header instantiates the whole parser for `const char*` at its end, used or
# not (about half a second a source at -Og, precompiled header or not). Nothing here uses the
# literal, so the build reads a copy of the header in which it is deleted; a header of another
# layout is read as it is.
find_file(BRINDLE_JSON_HPP nlohmann/json.hpp HINTS ${nlohmann_json_DIR}/../../../include)
if(BRINDLE_JSON_HPP)
  file(READ ${BRINDLE_JSON_HPP} json_text)
  set(json_literal [=[inline nlohmann::json operator "" _json(const char* s, std::size_t n)
{
    return nlohmann::json::parse(s, s + n);
}]=])
  string(FIND "${json_text}" "${json_literal}" at)
  if(at GREATER -1)
    string(REPLACE "${json_literal}" [=[nlohmann::json operator "" _json(const char* s, std::size_t n) = delete;]=]
           json_text "${json_text}")
    set(json_copy ${CMAKE_BINARY_DIR}/json-header/nlohmann/json.hpp)
    file(WRITE ${json_copy}.new "${json_text}")
    file(COPY_FILE ${json_copy}.new ${json_copy} ONLY_IF_DIFFERENT)
    file(REMOVE ${json_copy}.new)
    include_directories(BEFORE SYSTEM ${CMAKE_BINARY_DIR}/json-header)
  endif()
endif()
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
