# Every third-party dependency is found here once, so modules only link the
# imported targets below.
find_package(Threads REQUIRED)
find_package(Boost 1.81 REQUIRED CONFIG COMPONENTS url)
find_package(fmt REQUIRED CONFIG)
find_package(OpenSSL 3 REQUIRED)
find_package(CURL REQUIRED)
find_package(ZLIB REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n data)
find_package(PkgConfig REQUIRED)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
pkg_check_modules(LIBPQ REQUIRED IMPORTED_TARGET libpq)
pkg_check_modules(POPPLER_CPP REQUIRED IMPORTED_TARGET poppler-cpp)
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
pkg_check_modules(BROTLIDEC REQUIRED IMPORTED_TARGET libbrotlidec)
pkg_check_modules(BROTLIENC REQUIRED IMPORTED_TARGET libbrotlienc)
pkg_check_modules(WEBP REQUIRED IMPORTED_TARGET libwebp)
find_package(pugixml REQUIRED CONFIG)
# The service's allocator: glibc malloc's locks showed up at a quarter of the
# gateway's CPU under 64 concurrent clients; jemalloc raised requests/s 17 %.
option(NIMBREL_USE_JEMALLOC "Link the service with jemalloc" ON)
if(NIMBREL_USE_JEMALLOC)
  pkg_check_modules(JEMALLOC REQUIRED IMPORTED_TARGET jemalloc)
endif()
find_package(PNG REQUIRED)
find_package(JPEG REQUIRED)
find_package(TIFF REQUIRED)
find_package(GIF REQUIRED)
# ONNX Runtime, PDFium and the OCR models, as scripts/setup.sh installs them.
# The service finds its copies beside its executable; tests name this directory.
set(NIMBREL_RUNTIME_DIR "${PROJECT_SOURCE_DIR}/build/runtime" CACHE PATH "OCR runtime files filled by scripts/setup.sh")
if(NIMBREL_BUILD_TESTS)
  find_package(GTest REQUIRED CONFIG)
  # Reference engine of the pattern equivalence tests only.
  pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
  # Test pictures of known text are drawn with a real font.
  pkg_check_modules(FREETYPE REQUIRED IMPORTED_TARGET freetype2)
endif()
if(NIMBREL_BUILD_BENCH)
  find_package(benchmark REQUIRED CONFIG)
endif()

# Third-party headers are treated as system headers so -Wall stays ours.
foreach(_t Boost::headers Boost::url PkgConfig::RE2 PkgConfig::POPPLER_CPP)
  if(TARGET ${_t})
    get_target_property(_inc ${_t} INTERFACE_INCLUDE_DIRECTORIES)
    if(_inc)
      set_target_properties(${_t} PROPERTIES INTERFACE_SYSTEM_INCLUDE_DIRECTORIES "${_inc}")
    endif()
  endif()
endforeach()
