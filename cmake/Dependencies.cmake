# Third-party libraries come from the system (Debian -dev packages), found by pkg-config.
find_package(PkgConfig REQUIRED)
pkg_check_modules(VELMOR_ZSTD REQUIRED IMPORTED_TARGET libzstd)
pkg_check_modules(VELMOR_NGHTTP2 REQUIRED IMPORTED_TARGET libnghttp2)
pkg_check_modules(VELMOR_SIMDJSON REQUIRED IMPORTED_TARGET simdjson)
pkg_check_modules(VELMOR_PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
pkg_check_modules(VELMOR_ZLIB REQUIRED IMPORTED_TARGET zlib)
pkg_check_modules(VELMOR_DEFLATE REQUIRED IMPORTED_TARGET libdeflate)

add_library(velmor_deps INTERFACE)
target_link_libraries(velmor_deps INTERFACE
  PkgConfig::VELMOR_ZSTD PkgConfig::VELMOR_NGHTTP2 PkgConfig::VELMOR_SIMDJSON
  PkgConfig::VELMOR_PCRE2 PkgConfig::VELMOR_ZLIB PkgConfig::VELMOR_DEFLATE)
add_library(velmor::deps ALIAS velmor_deps)
