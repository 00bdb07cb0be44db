// Pictures as the page receives them: JPEG, then base64 so that they travel in the event stream.
#pragma once

#include <opencv2/core.hpp>

#include <string>

namespace velsark::console {

std::string jpegBase64(const cv::Mat& picture, int quality = 80);

}  // namespace velsark::console
