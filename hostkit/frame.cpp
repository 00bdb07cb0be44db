// Between top-down pictures and the host's frame buffer: rows bottom first, each padded to a
// multiple of 4 bytes, the padding left at 0.
#include "hostkit.h"

#include <opencv2/imgproc.hpp>

namespace velsark::hostkit {
namespace {

std::string describe(const cv::Mat& picture) {
    return std::to_string(picture.cols) + "x" + std::to_string(picture.rows) + " " + cv::typeToString(picture.type()) +
           " picture";
}

// The frame whose pixels are the picture's, byte for byte.
BitDepth depthOf(const cv::Mat& picture) {
    // Only 8-bit channels are accepted, and the channel count alone picks the depth: 2 gives a
    // 16-bit frame, 3 a 24-bit one, 4 a 32-bit one. A grey picture of 1 channel falls through to
    // the throw.
    if (picture.depth() == CV_8U) {
        switch (picture.channels()) {
            case 2: return FF_DEPTH_16;
            case 3: return FF_DEPTH_24;
            case 4: return FF_DEPTH_32;
            default: break;
        }
    }
    throw Error("no host frame holds a " + describe(picture));
}

// Row y of the picture is row height-1-y of the frame.
void copyRowsIn(const cv::Mat& picture, uint8_t* frame, size_t stride) {
    // The length leaves out the row padding, so those bytes keep what the buffer held. Going
    // through ptr(y) also handles a picture whose own rows are not contiguous in memory.
    const size_t rowBytes = static_cast<size_t>(picture.cols) * picture.elemSize();
    for (int y = 0; y < picture.rows; ++y)
        std::memcpy(frame + stride * static_cast<size_t>(picture.rows - 1 - y), picture.ptr(y), rowBytes);
}

// The picture must already have the frame's size and pixel width, since its own dimensions decide
// how many bytes are read.
void copyRowsOut(const uint8_t* frame, size_t stride, cv::Mat& picture) {
    const size_t rowBytes = static_cast<size_t>(picture.cols) * picture.elemSize();
    for (int y = 0; y < picture.rows; ++y)
        std::memcpy(picture.ptr(y), frame + stride * static_cast<size_t>(picture.rows - 1 - y), rowBytes);
}

}  // namespace

size_t bytesPerPixel(BitDepth depth) { return ffBytesPerPixel(depth); }

// A row of 5 pixels at 3 bytes holds 15 bytes and takes 16; at 2 bytes it holds 10 and takes 12.
size_t rowStride(uint32_t width, BitDepth depth) {
    return static_cast<size_t>(ffRowStride(width, ffBytesPerPixel(depth)));
}

size_t frameBytes(uint32_t width, uint32_t height, BitDepth depth) { return rowStride(width, depth) * height; }

std::vector<uint8_t> toHostFrame(const cv::Mat& picture) {
    const BitDepth depth = depthOf(picture);
    const auto width = static_cast<uint32_t>(picture.cols);
    // The zero fill is what sets the padding, as copyRowsIn never writes it.
    std::vector<uint8_t> frame(frameBytes(width, static_cast<uint32_t>(picture.rows), depth), 0);
    copyRowsIn(picture, frame.data(), rowStride(width, depth));
    return frame;
}

// The buffer's length is not passed and so cannot be checked: it must hold at least
// frameBytes(width, height, depth) bytes.
cv::Mat fromHostFrame(const uint8_t* frame, uint32_t width, uint32_t height, BitDepth depth) {
    cv::Mat picture(static_cast<int>(height), static_cast<int>(width), CV_8UC(static_cast<int>(bytesPerPixel(depth))));
    copyRowsOut(frame, rowStride(width, depth), picture);
    return picture;
}

// bytes_ is sized from stride_, which works because members are initialised in the order the class
// declares them; stride_ must stay declared before bytes_.
HostFrame::HostFrame(uint32_t width, uint32_t height, BitDepth depth)
    : width_(width), height_(height), depth_(depth), stride_(rowStride(width, depth)), bytes_(stride_ * height, 0) {}

void HostFrame::load(const cv::Mat& picture) {
    const int channels = static_cast<int>(bytesPerPixel(depth_));
    // Widening 3 channels to 4 is the one conversion allowed; a 4-channel picture for a 24-bit
    // frame is refused.
    const bool fits = picture.depth() == CV_8U && picture.cols == static_cast<int>(width_) &&
                      picture.rows == static_cast<int>(height_) &&
                      (picture.channels() == channels || (picture.channels() == 3 && channels == 4));
    if (!fits)
        throw Error("a " + describe(picture) + " does not fit a " + std::to_string(width_) + "x" + std::to_string(height_) +
                    " frame of " + std::to_string(channels) + " bytes a pixel");
    // The picture is copied directly unless it needs an alpha channel. converted_ then keeps its
    // memory between loads, so frames of one size do not allocate again.
    const cv::Mat* rows = &picture;
    if (picture.channels() != channels) {
        cv::cvtColor(picture, converted_, cv::COLOR_BGR2BGRA);
        rows = &converted_;
    }
    copyRowsIn(*rows, bytes_.data(), stride_);
}

cv::Mat HostFrame::picture() const {
    // A copy, so that the caller may keep it while the buffer takes the next frame.
    cv::Mat topDown = fromHostFrame(bytes_.data(), width_, height_, depth_);
    // The channel count changes, so OpenCV gives the result a new buffer and using one Mat as
    // source and destination works.
    if (depth_ == FF_DEPTH_32) cv::cvtColor(topDown, topDown, cv::COLOR_BGRA2BGR);
    return topDown;
}

}  // namespace velsark::hostkit
