/*
 * Polls a condition on the calling thread, so a slow check can overrun the limit.
 */
#include <cv/testing/wait.hpp>

#include <thread>

namespace cv::test {

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    // Tested only after done() fails, so even a zero limit gets one check.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace cv::test
