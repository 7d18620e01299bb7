// Putting a verified single-file executable in place and running it.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace cv::updater {

struct InstallTarget {
  std::filesystem::path path;
  std::optional<std::string> kind;  // "appimage", or nullopt for a plain executable
};

// Where an update goes: the AppImage file named by $APPIMAGE when that is a regular file (the running
// executable then lies inside its mounted image), otherwise `executable` itself.
InstallTarget install_target(const std::filesystem::path& executable);

// Replaces `target` by `bytes` atomically: a temporary file beside it with the target's permission bits,
// flushed to disk, then renamed over it, and the directory flushed. On failure the target is unchanged and no
// temporary file is left.
std::expected<void, std::string> replace_file(const std::filesystem::path& target, std::string_view bytes);

// Runs `executable` in place of this process, with this process's arguments and environment. Descriptors
// other than standard input, output and error are not passed on. Returns only on failure, with the reason.
std::string restart(const std::filesystem::path& executable);

}  // namespace cv::updater
