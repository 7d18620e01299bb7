// The two update commands of the UI: check_for_updates and update_app.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

namespace cv::app {

struct UpdateSettings {
  std::string endpoint;         // https address of the release manifest; empty: updates are off
  std::string pubkey;           // base64 of the minisign public-key file that signs the packages
  std::string current_version;  // the running program's version
  std::filesystem::path executable;  // the running program's file (resolved at start, before any update)
};

// The settings this program was built with (CV_UPDATE_ENDPOINT, CV_UPDATE_PUBKEY and the project version).
UpdateSettings configured_update_settings(std::filesystem::path executable);

// Both run on a runtime of their own and call `done` exactly once, from one of its threads, with the compact
// reply envelope: an UpdateInfo, or UPDATER-FAILED with the reason.
void check_for_updates(const UpdateSettings& settings, std::move_only_function<void(std::string)> done);
// On success replaces the program and restarts it (exec of the new executable): `done` is not called then.
// One update at a time: a call while another runs is refused and changes nothing.
void update_app(const UpdateSettings& settings, std::move_only_function<void(std::string)> done);

}  // namespace cv::app
