/*
 * Makes a uniquely named folder with mkdtemp and removes the whole tree in the destructor,
 * dropping any error.
 */
#include "cv/util/temp_dir.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>

namespace cv::util {

TempDir::TempDir(std::string_view prefix) {
  std::error_code ec;
  auto base = std::filesystem::temp_directory_path(ec);
  if (ec) base = "/tmp";
  std::string pattern = (base / (std::string(prefix) + "-XXXXXX")).string();
  // mkdtemp overwrites the X's in place, so pattern then holds the real path.
  if (!::mkdtemp(pattern.data())) {
    std::perror(("cannot make a temporary folder " + pattern).c_str());
    std::abort();
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace cv::util
