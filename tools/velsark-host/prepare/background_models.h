// The two backgrounds of the preparation stage and the distance from them.
//
// MedianLearner: the per-pixel, per-channel median of the frames of the learning time. Frames are
// kept whole within a memory budget (64 MiB, at least 5 and at most 255 frames); once the budget is
// full every other frame is dropped and from then on only every other frame is taken, so the frames
// kept stay evenly spread over the time, however long it is and whatever the frame rate. The median
// of an even number of values is the lower of the two middle ones. Cost: a copy per frame while
// learning, then one sorting network over the frames kept (15 ms at 768 x 576 over 20 or 30 frames
// on one thread, where a partial sort per value took 340 ms).
//
// AdaptiveModel: OpenCV's BackgroundSubtractorMOG2 on the frame scaled by a factor, its shadows
// (value 127) counted as background; the foreground is 255, the rest 0, at the model's size. A mask
// is taken to the model's size cell by cell: a cell is looked at only when all of it is, so that
// nothing under the mask's black parts reaches the model.
// Its learning rate is a share per second turned into a share per frame by the frames' own times,
// so a camera at 30 frames a second and a file at 10 adapt alike; a new model's frame n weighs at
// least 1 / (2 n), OpenCV's own start, so that its spreads settle before it slows down to the rate
// (until then it takes in what stands still after about a fifth of its age).
// Its first learning seconds are reported as learning (the stage shows nothing then). A model
// started from a picture of the empty scene is ready at once and follows the rate from the start.
// Cost on one thread: about 13 ns a model pixel, and 60 us to scale a 768 x 576 frame by 1/8.

#pragma once

#include <opencv2/core.hpp>
#include <opencv2/video/background_segm.hpp>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace velsark::host {

class MedianLearner {
public:
    static constexpr size_t kBudgetBytes = size_t(64) << 20;

    explicit MedianLearner(size_t budgetBytes = kBudgetBytes) : budget_(budgetBytes) {}
    // Forgets every frame; frames of `size` (8-bit BGR) come next.
    void start(cv::Size size);
    // Offers one frame; it is kept or skipped as the spacing asks.
    void offer(const cv::Mat& frame);
    size_t kept() const { return kept_; }
    size_t capacity() const { return capacity_; }
    // The median of the frames kept (at least one must have been offered).
    cv::Mat median() const;

private:
    size_t budget_;
    cv::Size size_;
    size_t frameBytes_ = 0, capacity_ = 0;
    size_t kept_ = 0, offered_ = 0, stride_ = 1;  // frame k kept is the offered frame k * stride_
    std::vector<uint8_t> frames_;
};

// max over the channels of |frame - background|, one 8-bit channel: a change in any one colour
// counts fully, a red coat on grass of the same gray included.
void largestChannelDifference(const cv::Mat& frame, const cv::Mat& background, cv::Mat& distance);

class AdaptiveModel {
public:
    AdaptiveModel(double ratePerSecond, double scale, double learnSeconds);
    // A new model for frames of `size`; started from `emptyScene` when one is given (of that size);
    // mask: 255 looked at, 0 never, of that size (empty: all).
    void reset(cv::Size size, const cv::Mat& emptyScene = cv::Mat(), const cv::Mat& mask = cv::Mat());
    // One frame (8-bit BGR of the size) at `seconds`: its foreground at the model's size.
    void apply(const cv::Mat& frame, double seconds, cv::Mat& foreground);
    // Within the first learning seconds of a model that was not started from a picture.
    bool learning() const { return learning_; }
    cv::Size modelSize() const { return modelSize_; }
    double scale() const { return scale_; }
    // The share per second from the next frame on.
    void setRate(double ratePerSecond) { ratePerSecond_ = ratePerSecond; }

private:
    double rateFor(double seconds);
    const cv::Mat& toModelSize(const cv::Mat& frame);

    double ratePerSecond_, scale_, learnSeconds_;
    cv::Ptr<cv::BackgroundSubtractorMOG2> model_;
    cv::Size modelSize_;
    cv::Mat small_, cellMask_;
    bool learning_ = true;
    long framesSeen_ = 0;  // the starting picture counts as one
    bool timed_ = false, startedFromPicture_ = false;
    double firstSeconds_ = 0.0, lastSeconds_ = 0.0;
};

}  // namespace velsark::host
