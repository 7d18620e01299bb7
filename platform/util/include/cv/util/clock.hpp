#pragma once

namespace cv::util {

// Current UTC time as milliseconds since the Unix epoch, with the sub-millisecond part as fraction.
double now_ms();

}  // namespace cv::util
