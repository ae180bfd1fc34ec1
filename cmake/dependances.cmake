find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(Boost 1.74 REQUIRED)
find_package(fmt REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(CURL REQUIRED)
# Live sets are gzip-compressed XML.
find_package(ZLIB REQUIRED)
# Unicode case mapping and character properties.
pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc icu-i18n)
# The system bus (keep-awake inhibitor); only plateforme/ includes its headers.
pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0 gio-unix-2.0)
# Update signatures (Ed25519, BLAKE2b).
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
# Binary property lists (the file tags' attribute).
pkg_check_modules(PLIST REQUIRED IMPORTED_TARGET libplist-2.0)
# Live's plug-in database; the length of exported sounds. Their headers sit
# in the system folder: only the libraries are linked, so that no codec's
# include folder joins every compile line.
pkg_check_modules(SQLITE REQUIRED sqlite3)
pkg_check_modules(SNDFILE REQUIRED sndfile)
# The Finder locations' mounts: linked into their host alone.
pkg_check_modules(FUSE3 REQUIRED IMPORTED_TARGET fuse3)

add_library(vrix_dependances INTERFACE)
target_link_libraries(vrix_dependances INTERFACE
  Threads::Threads Boost::boost fmt::fmt nlohmann_json::nlohmann_json
  OpenSSL::Crypto OpenSSL::SSL CURL::libcurl PkgConfig::ICU PkgConfig::GIO PkgConfig::SODIUM
  PkgConfig::PLIST ${SQLITE_LINK_LIBRARIES} ${SNDFILE_LINK_LIBRARIES} ZLIB::ZLIB)
# Asio with C++20 coroutines; no deprecated interfaces.
target_compile_definitions(vrix_dependances INTERFACE
  BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_HAS_CO_AWAIT=1)
target_compile_definitions(vrix_dependances INTERFACE BOOST_ASIO_HAS_STD_COROUTINE=1)
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # clang 16 implements what libstdc++ 12's <expected> needs but announces an
  # older concepts level, which hides std::expected.
  target_compile_options(vrix_dependances INTERFACE -Wno-macro-redefined -D__cpp_concepts=202002L)
endif()

# An OSC peer that is not ours, for the Live link's tests only: the program
# speaks OSC through its own codec.
if(VRIX_TESTS)
  pkg_check_modules(LIBLO REQUIRED IMPORTED_TARGET liblo)
endif()

# The desktop toolkit: only plateforme/ includes it.
pkg_check_modules(BUREAU REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1 ayatana-appindicator3-0.1 libnotify
  x11 xscrnsaver)
