# The update commands. The maker's update endpoint and signing key are build settings; while the endpoint is
# empty the check answers that no endpoint is set.
set(CV_UPDATE_ENDPOINT "" CACHE STRING "https address of the update manifest (.../latest.json); empty: no updates")
set(CV_UPDATE_PUBKEY "" CACHE STRING "base64 of the minisign public-key file that signs the update packages")
cv_library(cv_app_update
  SOURCES src/update.cpp
  DEPS cv_types
  PRIVATE_DEPS cv_updater cv_async cv_asio cv_log)
target_include_directories(cv_app_update PUBLIC include)
target_compile_definitions(cv_app_update
  PUBLIC CV_UPDATE_ENDPOINT="${CV_UPDATE_ENDPOINT}" CV_UPDATE_PUBKEY="${CV_UPDATE_PUBKEY}"
  PRIVATE CV_UPDATE_VERSION="${PROJECT_VERSION}")

if(CV_TESTS)
  # The update commands against a local https host; installing replaces a copy of the probe, which restarts.
  add_executable(cv_update_probe tests/update/update_probe.cpp)
  target_link_libraries(cv_update_probe PRIVATE cv_options cv_app_update cv_log)
  cv_test(cv_app_update_test SOURCES tests/update/update_test.cpp DEPS cv_app_update cv_updater cv_testing_update)
  target_compile_definitions(cv_app_update_test PRIVATE CV_UPDATE_PROBE="$<TARGET_FILE:cv_update_probe>")
  add_dependencies(cv_app_update_test cv_update_probe cvdev)
endif()
