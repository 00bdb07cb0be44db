// The adaptive model's foreground, from the model's size to the frame's, straight into the
// three-channel picture the plugin is shown, with the mask's black parts 0.
//
// Bilinear interpolation with OpenCV's pixel-centre mapping (as cv::resize INTER_LINEAR, to within
// one level): an output pixel at x reads the model at (x + 0.5) * model / frame - 0.5, clamped at the
// borders. The picture is kept from frame to frame and only rewritten where it can change: the
// frame is cut into blocks, one per model cell (the output pixels that read the same four model
// values); a block whose four values are 0 is 0, and it is written only when it was not 0 in the
// last frame. A few people in a room touch a few per cent of the blocks, so the cost follows the
// foreground instead of the frame. When more than a third of the blocks are busy the whole
// picture is made by OpenCV's own calls (resize, mask, gray to BGR), which are faster then.
#pragma once

#include <opencv2/core.hpp>

#include <cstdint>
#include <vector>

namespace velsark::host {

class ForegroundUpsampler {
public:
    // For foregrounds of `model` size into pictures of `frame` size; mask: 255 looked at, 0 never,
    // of the frame's size (or empty: all).
    void reset(cv::Size model, cv::Size frame, const cv::Mat& mask);
    // out becomes (or stays) 8-bit BGR of the frame's size; it must hold what the last call left
    // (or zeros after forget()).
    void apply(const cv::Mat& foreground, cv::Mat& out);
    // The picture was set to zeros by its owner.
    void forget();

    // Blocks rewritten by the last apply(), and all blocks (for the benchmark and the tests).
    size_t blocksWritten() const { return written_; }
    size_t blocks() const { return wasBusy_.size(); }

private:
    void denseApply(const cv::Mat& foreground, cv::Mat& out);
    void writeRun(const cv::Mat& foreground, int r, int first, int end, cv::Mat& out);

    cv::Size model_, frame_;
    cv::Mat mask_;
    std::vector<int> x0_, x1_, y0_, y1_;  // the model columns and rows each output pixel reads
    std::vector<uint16_t> ax_, ay_;       // the weight of x1 and y1, out of 256
    std::vector<int> blockX_, blockY_;    // the first output column and row of each model column and row; one more at the end
    std::vector<uint8_t> wasBusy_;        // per block: not all 0 in the last frame
    std::vector<uint8_t> busy_;           // per block: not all 0 in this frame
    std::vector<int> column_;             // one output row's model row, interpolated between two
    cv::Mat dense_;
    size_t written_ = 0;
};

}  // namespace velsark::host
