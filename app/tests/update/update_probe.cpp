// Runs one update command as the program does, from its own file, and prints its reply on standard output
// (log records on standard error). Used by the update tests; an update it installs runs in its place.
//
//   cv_update_probe check|install ENDPOINT PUBKEY VERSION
#include <cv/app/update.hpp>

#include <cv/log/log.hpp>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <future>
#include <string_view>

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: cv_update_probe check|install ENDPOINT PUBKEY VERSION\n");
    return 2;
  }
  const std::string_view command = argv[1];
  cv::log::set_sink([](const cv::log::Record& r) { std::fprintf(stderr, "%s: %s\n", r.target.c_str(), r.text.c_str()); },
                    cv::log::Level::Info);
  std::printf("started pid=%d\n", static_cast<int>(::getpid()));
  std::fflush(stdout);

  const cv::app::UpdateSettings settings{argv[2], argv[3], argv[4], std::filesystem::read_symlink("/proc/self/exe")};
  std::promise<std::string> reply;
  auto answer = reply.get_future();
  auto done = [&reply](std::string r) { reply.set_value(std::move(r)); };
  if (command == "check")
    cv::app::check_for_updates(settings, done);
  else
    cv::app::update_app(settings, done);
  std::printf("%s\n", answer.get().c_str());
  return 0;
}
