#pragma once
// A fresh private folder under the system's temporary folder, removed with its contents when its owner
// goes: for tests and benchmarks.
#include <filesystem>
#include <string_view>

namespace cv::util {

class TempDir {
 public:
  // "/tmp/<prefix>-XXXXXX", mode 0700. A folder that cannot be made ends the program: nothing that
  // wants one can go on without it.
  explicit TempDir(std::string_view prefix = "cv");
  // Never throws: files in it may still be closing elsewhere (SQL threads, child processes).
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace cv::util
