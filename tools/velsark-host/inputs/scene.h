// The built-in scene: a deterministic animation made to exercise blob tracking without any file.
#pragma once

#include <opencv2/core.hpp>

namespace velsark::host::scene {

constexpr int kWidth = 640;
constexpr int kHeight = 480;
constexpr double kFramesPerSecond = 30.0;
constexpr long kDefaultFrames = 300;

// Frame number n of the scene, top-down BGR. The same n always gives the same picture.
void render(long n, cv::Mat& frame);

}  // namespace velsark::host::scene
