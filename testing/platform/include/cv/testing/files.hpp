#pragma once
// Whole-file reads and writes for test fixtures.
#include <filesystem>
#include <string>
#include <string_view>

namespace cv::test {

// The file's bytes, or nothing when it cannot be read.
std::string read_file(const std::filesystem::path& p);
// Replaces the file's bytes, creating its folder.
void write_file(const std::filesystem::path& p, std::string_view bytes);

}  // namespace cv::test
