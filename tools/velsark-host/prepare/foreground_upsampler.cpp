// Bilinear interpolation block by block, rewriting only the blocks that are or were busy.
#include "foreground_upsampler.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace velsark::host {
namespace {

// For each output position along one axis: the two model positions it reads and the second one's
// weight out of 256, as cv::resize maps pixel centres; and the first output position of each model
// position (positions read from the same model position form one block).
void axisTable(int model, int frame, std::vector<int>& first, std::vector<int>& second, std::vector<uint16_t>& weight,
               std::vector<int>& blockStart) {
    first.resize(frame);
    second.resize(frame);
    weight.resize(frame);
    const double step = static_cast<double>(model) / frame;
    for (int x = 0; x < frame; ++x) {
        const double at = (x + 0.5) * step - 0.5;
        int low = static_cast<int>(std::floor(at));
        double share = at - low;
        if (low < 0) low = 0, share = 0.0;
        if (low >= model - 1) low = model - 1, share = 0.0;
        first[x] = low;
        second[x] = std::min(low + 1, model - 1);
        weight[x] = static_cast<uint16_t>(std::lround(share * 256.0));
    }
    blockStart.assign(model + 1, frame);
    for (int x = frame - 1; x >= 0; --x) blockStart[first[x]] = x;
    for (int m = model - 1; m >= 0; --m) blockStart[m] = std::min(blockStart[m], blockStart[m + 1]);
}

}  // namespace

void ForegroundUpsampler::reset(cv::Size model, cv::Size frame, const cv::Mat& mask) {
    CV_Assert(model.width > 0 && model.height > 0 && frame.width > 0 && frame.height > 0);
    CV_Assert(mask.empty() || (mask.type() == CV_8UC1 && mask.size() == frame));
    model_ = model;
    frame_ = frame;
    mask_ = mask;
    axisTable(model.width, frame.width, x0_, x1_, ax_, blockX_);
    axisTable(model.height, frame.height, y0_, y1_, ay_, blockY_);
    wasBusy_.assign(static_cast<size_t>(model.area()), 1);  // unknown until a picture is written
    written_ = 0;
}

void ForegroundUpsampler::forget() { std::fill(wasBusy_.begin(), wasBusy_.end(), 0); }

void ForegroundUpsampler::denseApply(const cv::Mat& foreground, cv::Mat& out) {
    cv::resize(foreground, dense_, frame_, 0, 0, cv::INTER_LINEAR);
    if (!mask_.empty()) cv::bitwise_and(dense_, mask_, dense_);
    cv::cvtColor(dense_, out, cv::COLOR_GRAY2BGR);
}

void ForegroundUpsampler::apply(const cv::Mat& foreground, cv::Mat& out) {
    CV_Assert(foreground.type() == CV_8UC1 && foreground.size() == model_);
    if (out.size() != frame_ || out.type() != CV_8UC3) {
        out.create(frame_, CV_8UC3);
        out.setTo(cv::Scalar::all(0));
        forget();
    }
    const int w = model_.width, h = model_.height;
    busy_.resize(wasBusy_.size());
    size_t busyCount = 0;
    for (int r = 0; r < h; ++r) {
        const uint8_t* top = foreground.ptr<uint8_t>(r);
        const uint8_t* bottom = foreground.ptr<uint8_t>(std::min(r + 1, h - 1));
        uint8_t* busy = &busy_[static_cast<size_t>(r) * w];
        for (int c = 0; c + 1 < w; ++c) busy[c] = (top[c] | top[c + 1] | bottom[c] | bottom[c + 1]) != 0;
        busy[w - 1] = (top[w - 1] | bottom[w - 1]) != 0;
        for (int c = 0; c < w; ++c) busyCount += busy[c];
    }
    if (3 * busyCount > busy_.size()) {
        denseApply(foreground, out);
        wasBusy_.swap(busy_);
        written_ = wasBusy_.size();
        return;
    }
    written_ = 0;
    column_.resize(static_cast<size_t>(w));
    for (int r = 0; r < h; ++r) {
        const uint8_t* busy = &busy_[static_cast<size_t>(r) * w];
        uint8_t* was = &wasBusy_[static_cast<size_t>(r) * w];
        // Runs of blocks that are busy or were: those that are no longer busy come out 0.
        for (int c = 0; c < w;) {
            if ((busy[c] | was[c]) == 0) {
                ++c;
                continue;
            }
            const int first = c;
            while (c < w && (busy[c] | was[c]) != 0) ++c;
            writeRun(foreground, r, first, c, out);
            written_ += static_cast<size_t>(c - first);
        }
        std::memcpy(was, busy, static_cast<size_t>(w));
    }
}

// Blocks first .. end - 1 of model row r: each output row interpolated between model rows r and
// r + 1 over the model columns the run reads, then along the row.
void ForegroundUpsampler::writeRun(const cv::Mat& foreground, int r, int first, int end, cv::Mat& out) {
    const int w = model_.width, h = model_.height;
    const uint8_t* top = foreground.ptr<uint8_t>(r);
    const uint8_t* bottom = foreground.ptr<uint8_t>(std::min(r + 1, h - 1));
    const int lastColumn = std::min(end, w - 1);  // the run reads up to one column past its blocks
    const int xs = blockX_[first], xe = blockX_[end];
    int* column = column_.data();
    const int* x0 = x0_.data();
    const int* x1 = x1_.data();
    const uint16_t* ax = ax_.data();
    for (int y = blockY_[r]; y < blockY_[r + 1]; ++y) {
        const int ay = ay_[y];
        for (int c = first; c <= lastColumn; ++c) column[c] = top[c] * (256 - ay) + bottom[c] * ay;
        const uint8_t* looked = mask_.empty() ? nullptr : mask_.ptr<uint8_t>(y);
        uint8_t* o = out.ptr<uint8_t>(y) + 3 * xs;
        for (int x = xs; x < xe; ++x, o += 3) {
            uint8_t v = static_cast<uint8_t>((column[x0[x]] * (256 - ax[x]) + column[x1[x]] * ax[x] + 32768) >> 16);
            if (looked != nullptr) v &= looked[x];  // 0 or 255
            o[0] = o[1] = o[2] = v;
        }
    }
}

}  // namespace velsark::host
