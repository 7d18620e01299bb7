/*
 * Reads and writes whole files as raw bytes: a missing file reads as empty, and a write creates
 * parent directories and replaces old content.
 */
#include <cv/testing/files.hpp>

#include <fstream>
#include <sstream>

namespace cv::test {

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const std::filesystem::path& p, std::string_view bytes) {
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

}  // namespace cv::test
