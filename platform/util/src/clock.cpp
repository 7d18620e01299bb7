/*
 * Reads the system clock, so results can go backwards when it is adjusted.
 */
#include <cv/util/clock.hpp>

#include <chrono>

namespace cv::util {

double now_ms() {
  using namespace std::chrono;
  return duration<double, std::milli>(system_clock::now().time_since_epoch()).count();
}

}  // namespace cv::util
