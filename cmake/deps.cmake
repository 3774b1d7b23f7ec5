# Every third-party library comes from a Debian package; they are found once here
# so that all targets share the same imported targets.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

pkg_check_modules(GNUTLS REQUIRED IMPORTED_TARGET GLOBAL gnutls)
pkg_check_modules(NGTCP2 REQUIRED IMPORTED_TARGET GLOBAL libngtcp2 libngtcp2_crypto_gnutls)
pkg_check_modules(NGHTTP3 REQUIRED IMPORTED_TARGET GLOBAL libnghttp3)
pkg_check_modules(NGHTTP2 REQUIRED IMPORTED_TARGET GLOBAL libnghttp2)
pkg_check_modules(LDNS REQUIRED IMPORTED_TARGET GLOBAL ldns)
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET GLOBAL libcurl)
pkg_check_modules(PLIST REQUIRED IMPORTED_TARGET GLOBAL libplist-2.0)
pkg_check_modules(CARES REQUIRED IMPORTED_TARGET GLOBAL libcares)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(yaml-cpp REQUIRED)
find_package(fmt REQUIRED)

# Standalone Asio is header-only; no Boost.
add_library(ostrel_asio INTERFACE)
target_compile_definitions(ostrel_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
target_link_libraries(ostrel_asio INTERFACE Threads::Threads)

if(OSTREL_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(OSTREL_BUILD_BENCH)
  find_package(benchmark QUIET)
endif()
if(OSTREL_BUILD_APP)
  find_package(Qt6 6.4 REQUIRED COMPONENTS Core Gui Quick Qml Widgets Test Concurrent Network DBus QuickTest)
  find_package(QCoro6 QUIET COMPONENTS Core)
endif()
