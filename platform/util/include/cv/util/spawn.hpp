#pragma once
// Starting a program that runs on its own (a browser opener): we neither talk to it nor wait for it.
#include <expected>
#include <string>
#include <vector>

namespace cv::util {

struct DetachedOptions {
  bool quiet = false;  // its stdout and stderr go to /dev/null rather than to ours
};

// Starts argv[0], looked up on PATH, with `argv` as its arguments and no shell in between. It gets only
// descriptors 0 to 2 of ours, whatever else is open and whether or not it is close-on-exec, and it is reaped
// when it ends. The error is the reason it could not be started (e.g. "No such file or directory").
std::expected<void, std::string> spawn_detached(const std::vector<std::string>& argv, DetachedOptions options = {});

}  // namespace cv::util
