# Shared compile settings for our own targets.
add_library(cv_options INTERFACE)
target_compile_options(cv_options INTERFACE -Wall -Wextra -Werror -Wno-error=deprecated-declarations)
target_include_directories(cv_options INTERFACE ${PROJECT_SOURCE_DIR})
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

# g++ 12 at -O2 and above reports a false -Wrestrict inside libstdc++'s own string code (GCC bug
# 105329) for some string concatenations. Named per file and only for that compiler, so the warning is
# still shown and every other warning stays an error.
function(cv_gcc12_bogus_restrict)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    set_property(SOURCE ${ARGN} APPEND PROPERTY COMPILE_OPTIONS -Wno-error=restrict)
  endif()
endfunction()
