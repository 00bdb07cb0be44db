// The median of the learning time, the distance from a background, and MOG2 at a reduced scale.
#include "background_models.h"

#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace velsark::host {

void MedianLearner::start(cv::Size size) {
    size_ = size;
    frameBytes_ = static_cast<size_t>(size.area()) * 3;
    capacity_ = std::clamp<size_t>(frameBytes_ > 0 ? budget_ / frameBytes_ : 0, 5, 255);
    kept_ = offered_ = 0;
    stride_ = 1;
    frames_.clear();
}

void MedianLearner::offer(const cv::Mat& frame) {
    CV_Assert(frame.type() == CV_8UC3 && frame.size() == size_);
    if (offered_++ % stride_ != 0) return;
    if (kept_ == capacity_) {
        // Keep frames 0, 2, 4, ... and take every other frame from now on: the offered frame
        // k * stride stays frame k.
        size_t to = 0;
        for (size_t from = 0; from < kept_; from += 2, ++to)
            if (to != from) std::memcpy(&frames_[to * frameBytes_], &frames_[from * frameBytes_], frameBytes_);
        kept_ = to;
        frames_.resize(kept_ * frameBytes_);
        stride_ *= 2;
        if ((offered_ - 1) % stride_ != 0) return;
    }
    const size_t at = frames_.size();
    frames_.resize(at + frameBytes_);
    uint8_t* into = &frames_[at];
    const size_t row = static_cast<size_t>(size_.width) * 3;
    for (int y = 0; y < size_.height; ++y) std::memcpy(into + y * row, frame.ptr<uint8_t>(y), row);
    ++kept_;
}

namespace {

// Batcher's odd-even merge sort of `count` rows (padded to a power of two), as pairs (a, b) after
// which row a holds the smaller of each column and row b the larger.
std::vector<std::pair<int, int>> sortingNetwork(int count) {
    int n = 1;
    while (n < count) n *= 2;
    std::vector<std::pair<int, int>> pairs;
    for (int p = 1; p < n; p *= 2)
        for (int k = p; k >= 1; k /= 2)
            for (int j = k % p; j + k < n; j += 2 * k)
                for (int i = 0; i < k && i + j + k < n; ++i)
                    if ((i + j) / (2 * p) == (i + j + k) / (2 * p)) pairs.emplace_back(i + j, i + j + k);
    return pairs;
}

}  // namespace

// Each block of values is sorted across the frames by a sorting network of element-wise minima and
// maxima over rows of the block, which the compiler turns into vector code: some 20 times faster than
// a partial sort per value. Rows past the frames kept are 255 and sort last.
cv::Mat MedianLearner::median() const {
    CV_Assert(kept_ > 0);
    cv::Mat result(size_, CV_8UC3);
    uint8_t* out = result.ptr<uint8_t>();  // made here, so continuous
    constexpr size_t kBlock = 512;
    const size_t blocks = (frameBytes_ + kBlock - 1) / kBlock;
    const int k = static_cast<int>(kept_), middle = (k - 1) / 2;
    const std::vector<std::pair<int, int>> network = sortingNetwork(k);
    int rows = 1;
    while (rows < k) rows *= 2;
    cv::parallel_for_(cv::Range(0, static_cast<int>(blocks)), [&](const cv::Range& range) {
        std::vector<uint8_t> block(kBlock * static_cast<size_t>(rows));
        for (int b = range.start; b < range.end; ++b) {
            const size_t first = static_cast<size_t>(b) * kBlock, count = std::min(kBlock, frameBytes_ - first);
            std::fill(block.begin(), block.end(), uint8_t(255));
            for (int f = 0; f < k; ++f) std::memcpy(&block[f * kBlock], &frames_[f * frameBytes_ + first], count);
            for (const auto& [low, high] : network) {
                uint8_t* a = &block[low * kBlock];
                uint8_t* c = &block[high * kBlock];
                for (size_t v = 0; v < kBlock; ++v) {
                    const uint8_t x = a[v], y = c[v];
                    a[v] = std::min(x, y);
                    c[v] = std::max(x, y);
                }
            }
            std::memcpy(out + first, &block[middle * kBlock], count);
        }
    });
    return result;
}

void largestChannelDifference(const cv::Mat& frame, const cv::Mat& background, cv::Mat& distance) {
    CV_Assert(frame.type() == CV_8UC3 && background.type() == CV_8UC3 && frame.size() == background.size());
    distance.create(frame.size(), CV_8UC1);
    for (int y = 0; y < frame.rows; ++y) {
        const uint8_t* a = frame.ptr<uint8_t>(y);
        const uint8_t* b = background.ptr<uint8_t>(y);
        uint8_t* d = distance.ptr<uint8_t>(y);
        for (int x = 0; x < frame.cols; ++x, a += 3, b += 3) {
            const int d0 = std::abs(a[0] - b[0]), d1 = std::abs(a[1] - b[1]), d2 = std::abs(a[2] - b[2]);
            d[x] = static_cast<uint8_t>(std::max(d0, std::max(d1, d2)));
        }
    }
}

AdaptiveModel::AdaptiveModel(double ratePerSecond, double scale, double learnSeconds)
    : ratePerSecond_(ratePerSecond), scale_(scale), learnSeconds_(learnSeconds) {}

void AdaptiveModel::reset(cv::Size size, const cv::Mat& emptyScene, const cv::Mat& mask) {
    // MOG2's defaults but for the shadows, which it marks (127) so that they can be dropped; the
    // history is unused, since every frame gets its rate from here.
    model_ = cv::createBackgroundSubtractorMOG2(500, 16.0, true);
    modelSize_ = cv::Size(std::max(1, static_cast<int>(std::lround(size.width * scale_))),
                          std::max(1, static_cast<int>(std::lround(size.height * scale_))));
    cellMask_.release();
    if (!mask.empty()) {
        cv::Mat share;
        if (modelSize_ != size) cv::resize(mask, share, modelSize_, 0, 0, cv::INTER_AREA);
        else share = mask;
        cv::threshold(share, share, 254.0, 255.0, cv::THRESH_BINARY);  // wholly looked at
        cv::cvtColor(share, cellMask_, cv::COLOR_GRAY2BGR);
    }
    framesSeen_ = 0;
    timed_ = false;
    startedFromPicture_ = !emptyScene.empty();
    learning_ = emptyScene.empty();
    if (!emptyScene.empty()) {
        cv::Mat ignored;
        model_->apply(toModelSize(emptyScene), ignored, 1.0);  // a rate of 1 starts the model from this picture alone
        framesSeen_ = 1;
    }
}

// The frame itself when it is of the model's size and nothing is masked, else small_.
const cv::Mat& AdaptiveModel::toModelSize(const cv::Mat& frame) {
    if (frame.size() == modelSize_) {
        if (cellMask_.empty()) return frame;
        cv::bitwise_and(frame, cellMask_, small_);
        return small_;
    }
    // Bilinear: each cell the mean of the 2 x 2 pixels nearest its centre at a factor of 8, in a
    // seventh of the time of INTER_AREA's mean of all 64 (62 against 480 us at 768 x 576 on one
    // thread); the model learns the noisier cells' spread.
    cv::resize(frame, small_, modelSize_, 0, 0, cv::INTER_LINEAR);
    if (!cellMask_.empty()) cv::bitwise_and(small_, cellMask_, small_);
    return small_;
}

// The share per frame for a share per second: 1 - (1 - rate)^dt, dt the time since the last frame;
// but never less than 1 / (2 n) for the model's frame n, OpenCV's own start: the first frames weigh
// about the same, so that the spreads settle (on vtest's compressed noise they need some 100
// frames; a model slowed to the rate after 30 saw 10 times the specks). A young model therefore
// takes in what stands still sooner than the rate says: after about a fifth of its own age, until
// 1 / (2 n) falls below the rate. A model started from a picture of the empty scene follows the rate
// from its first frame: it has its background, and a fast start would take in whoever walks by.
// Never 1, which would make MOG2 start again from this frame.
double AdaptiveModel::rateFor(double seconds) {
    ++framesSeen_;
    if (!timed_) {
        firstSeconds_ = lastSeconds_ = seconds;
        timed_ = true;
    }
    const double dt = std::max(0.0, seconds - lastSeconds_);
    lastSeconds_ = seconds;
    if (learning_ && seconds - firstSeconds_ >= learnSeconds_) learning_ = false;
    double rate = 1.0 - std::pow(1.0 - ratePerSecond_, dt);
    if (!startedFromPicture_) rate = std::max(rate, 1.0 / (2.0 * static_cast<double>(framesSeen_)));
    return std::min(rate, 0.5);
}

void AdaptiveModel::apply(const cv::Mat& frame, double seconds, cv::Mat& foreground) {
    CV_Assert(model_);
    model_->apply(toModelSize(frame), foreground, rateFor(seconds));
    cv::threshold(foreground, foreground, 127.0, 255.0, cv::THRESH_BINARY);  // shadows (127) are background
}

}  // namespace velsark::host
