// Converting between top-down pictures and the host's bottom-up, row-padded frame buffer.
#include "host_frame.h"

#include "host_error.h"

#include <opencv2/imgproc.hpp>

#include <cstring>

namespace vhost {

HostFrame::HostFrame(int width, int height, int bytesPerPixel)
    : width_(width),
      height_(height),
      bytesPerPixel_(bytesPerPixel),
      stride_((static_cast<size_t>(width) * bytesPerPixel + 3) & ~size_t{3}),
      bytes_(stride_ * static_cast<size_t>(height), 0) {}

void HostFrame::load(const cv::Mat& picture) {
    // A smaller picture would be read past its end, and the plugin handed a frame of another size.
    if (picture.type() != CV_8UC3 || picture.cols != width_ || picture.rows != height_)
        throw HostError("a frame of another size or type than the first reached the host");
    const cv::Mat* rows = &picture;
    if (bytesPerPixel_ == 4) {
        cv::cvtColor(picture, converted_, cv::COLOR_BGR2BGRA);
        rows = &converted_;
    }
    const size_t rowBytes = static_cast<size_t>(width_) * bytesPerPixel_;
    for (int y = 0; y < height_; ++y)
        std::memcpy(&bytes_[stride_ * static_cast<size_t>(height_ - 1 - y)], rows->ptr(y), rowBytes);
}

cv::Mat HostFrame::picture() const {
    const int type = bytesPerPixel_ == 4 ? CV_8UC4 : CV_8UC3;
    // A copy, so that writers may keep the picture while the buffer takes the next frame.
    cv::Mat topDown(height_, width_, type);
    const size_t rowBytes = static_cast<size_t>(width_) * bytesPerPixel_;
    for (int y = 0; y < height_; ++y)
        std::memcpy(topDown.ptr(y), &bytes_[stride_ * static_cast<size_t>(height_ - 1 - y)], rowBytes);
    if (bytesPerPixel_ == 4) cv::cvtColor(topDown, topDown, cv::COLOR_BGRA2BGR);
    return topDown;
}

}  // namespace vhost
