#pragma once
// Stand-in for the update commands until they are merged (same interface); delete with this folder.
#include <filesystem>
#include <functional>
#include <string>

namespace cv::app {

struct UpdateSettings {
  std::string endpoint;
  std::string pubkey;
  std::string current_version;
  std::filesystem::path executable;
};
void check_for_updates(const UpdateSettings&, std::move_only_function<void(std::string)> done);
void update_app(const UpdateSettings&, std::move_only_function<void(std::string)> done);

}  // namespace cv::app
