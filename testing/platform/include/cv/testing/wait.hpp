#pragma once
// Deadline polling for state the tests cannot be told about (another process, a counter behind an API).
#include <chrono>
#include <functional>

namespace cv::test {

// True once `done` holds, checked every few milliseconds until `limit` passes.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20));

}  // namespace cv::test
