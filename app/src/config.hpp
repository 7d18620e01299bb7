#pragma once
// The fixed description of the desktop application: identity, the main window, the content security
// policy of the UI and where the gateway keeps its data. Nothing here is read from a file.
#include <cv/shell/assets.hpp>
#include <cv/shell/shell.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace cv::app {

inline constexpr std::string_view kProductName = "corvallen";
inline constexpr std::string_view kVersion = CV_APP_VERSION;
inline constexpr std::string_view kIdentifier = "com.corvallen.dev";
inline constexpr std::string_view kListenAddress = "127.0.0.1:11111";

cv::shell::WindowSettings main_window();

// The production policy of every HTML page; the shell adds "script-src" with the script hashes.
const cv::shell::Policy& content_security_policy();

// The per-user data directory joined with the identifier: XDG_DATA_HOME when it is set, not empty
// and absolute, else the home directory (HOME when set and not empty, else the user database's
// entry) followed by .local/share. Nothing when no home directory can be found.
std::optional<std::filesystem::path> storage_base_path(const char* xdg_data_home, const char* home,
                                                       const std::optional<std::string>& passwd_home);
// The same, from this process's environment and user entry.
std::optional<std::filesystem::path> storage_base_path();

}  // namespace cv::app
