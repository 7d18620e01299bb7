# Every external library comes from Debian; headers are SYSTEM so their warnings stay theirs.
find_package(Threads REQUIRED)
find_package(Boost 1.81 REQUIRED CONFIG COMPONENTS url)
find_package(OpenSSL 3 REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(fmt REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(IDN2 REQUIRED IMPORTED_TARGET libidn2)
if(CV_TESTS)
  find_package(GTest REQUIRED)
endif()

# Asio/Beast users link this; it carries the defines that keep instantiations lean.
add_library(cv_asio INTERFACE)
target_link_libraries(cv_asio INTERFACE Boost::headers Threads::Threads)
target_compile_definitions(cv_asio INTERFACE
  BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_DISABLE_STD_ALIGNED_ALLOC BOOST_BEAST_USE_STD_STRING_VIEW)
