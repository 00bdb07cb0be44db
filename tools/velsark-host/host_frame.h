// The frame buffer a FreeFrame host hands a plugin: rows bottom first, each padded to a multiple of
// 4 bytes; 3 bytes a pixel (blue, green, red) or, for 32-bit frames, 4 (blue, green, red, alpha).
#pragma once

#include <opencv2/core.hpp>

#include <cstdint>
#include <vector>

namespace vhost {

class HostFrame {
public:
    HostFrame(int width, int height, int bytesPerPixel);

    // Fills the buffer from a top-down 8-bit BGR picture of the frame's size (alpha 255 for 32-bit).
    void load(const cv::Mat& picture);
    // The buffer as the plugin left it, back as a top-down BGR picture.
    cv::Mat picture() const;

    void* pixels() { return bytes_.data(); }
    size_t stride() const { return stride_; }

private:
    int width_, height_, bytesPerPixel_;
    size_t stride_;
    std::vector<uint8_t> bytes_;
    cv::Mat converted_;  // reused per frame for the 4-channel form
};

}  // namespace vhost
