#pragma once
// The heap settings of a program that runs a gateway. They hold for the whole process, so its main sets
// them once, before any thread starts.

namespace cv::api {

void set_memory_policy();

}  // namespace cv::api
