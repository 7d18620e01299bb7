# Shared compile settings for our own targets.
add_library(cv_options INTERFACE)
# Warnings are always shown. The test command, and so CI, makes them errors (CV_WERROR); a user's build
# never fails on one, whatever the compiler.
target_compile_options(cv_options INTERFACE -Wall -Wextra
  $<$<BOOL:${CV_WERROR}>:-Werror -Wno-error=deprecated-declarations>)
target_include_directories(cv_options INTERFACE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
configure_file(${PROJECT_SOURCE_DIR}/cmake/version.hpp.in ${PROJECT_BINARY_DIR}/generated/cv/version.hpp @ONLY)
if(CV_SANITIZE)
  target_compile_options(cv_options INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(cv_options INTERFACE -fsanitize=address,undefined)
endif()

# cv_library(name SOURCES ... DEPS ...): one folder, one library.
function(cv_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_link_libraries(${name} PUBLIC cv_options ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
endfunction()

# cv_test(name SOURCES ... DEPS ...): a GoogleTest executable registered with CTest.
function(cv_test name)
  if(NOT CV_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE cv_options ${A_DEPS} GTest::gtest_main GTest::gmock)
  target_compile_definitions(${name} PRIVATE CV_SOURCE_DIR="${PROJECT_SOURCE_DIR}" CV_BINARY_DIR="${PROJECT_BINARY_DIR}")
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()

