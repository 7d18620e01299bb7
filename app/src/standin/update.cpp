/*
 * Answers both update commands with a fixed UPDATER-FAILED envelope, whatever the settings, and
 * sends it from a runtime thread instead of the caller's stack.
 */
#include "update.hpp"

#include "../setup.hpp"

#include <cv/types/app_result.hpp>

namespace cv::app {

void check_for_updates(const UpdateSettings&, std::move_only_function<void(std::string)> done) {
  // `mutable` is required because calling the captured `done` is a non-const operation.
  spawn_background([done = std::move(done)]() mutable {
    done(AppResult<>::error("UPDATER-FAILED", "Failed to check for updates: not available in this build").to_json_text());
  });
}

void update_app(const UpdateSettings&, std::move_only_function<void(std::string)> done) {
  spawn_background([done = std::move(done)]() mutable {
    done(AppResult<>::error("UPDATER-FAILED", "Failed to install update: not available in this build").to_json_text());
  });
}

}  // namespace cv::app
