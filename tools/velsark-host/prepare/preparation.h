// The preparation stage: each camera frame turned into the picture the plugin thresholds.
//
// The chain, on one 8-bit channel from its first step:
//   1. what is shown: the frame's gray (none), the largest channel difference from the background
//      (learn), or the adaptive model's foreground, 255 or 0 (adaptive);
//   2. the mask's black parts set to 0, so that nothing there reaches the steps below;
//   3. --blur: a Gaussian, so that "Threshold" cuts a smoothed distance: noise and specks smaller
//      than the kernel stay under it, and for the adaptive foreground the threshold becomes a
//      majority vote around each pixel (lower keeps more, higher less). It runs here, after the
//      distance, rather than on the frame: it then acts on what the threshold cuts in every mode
//      alike, on one channel instead of three. An adaptive model at a reduced scale is blurred at its
//      own scale (sigma times the scale) before bilinear interpolation brings it to the frame's size;
//   4. --highpass: the mean within the radius (over unmasked pixels only) subtracted, what is darker
//      than its surroundings becoming 0;
//   5. --amplify: multiplied by the gain, up to 255 (after the high-pass, so faint spots become
//      bright without the glow they sit on);
//   6. the mask's black parts set to 0 again (a blur reaches across its edge);
//   7. handed on as blue-green-red with three equal channels, whose gray is the value itself, so
//      "Threshold" t keeps a plain meaning: white where the distance exceeds 255 t.
// During the learning time (and again after a relearn) the picture is black: nothing is found
// until there is a background to compare with.
//
// Threads: everything but relearn() and state() is for the thread that prepares the frames.
#pragma once

#include "background_models.h"
#include "foreground_upsampler.h"
#include "prepare_options.h"

#include <opencv2/core.hpp>

#include <atomic>
#include <optional>
#include <string>
#include <vector>

namespace velsark::host {

enum class PrepareState {
    kOff,       // nothing to do: the plugin gets the frame itself
    kLearning,  // learning a background: the picture is black
    kReady,
};
const char* prepareStateName(PrepareState state);  // "off", "learning", "ready"

struct PrepareStatistics {
    long frames = 0;          // prepared
    long learningFrames = 0;  // of them, shown black while learning
    long relearns = 0;        // asked for by relearn()
    long sizeChanges = 0;     // frames of a new size, each of which started the learning again
};

class Preparation {
public:
    // Checks the options and reads the mask and the background image. Throws HostError (exit status
    // 2) with one line when the options do not combine or a file cannot be read as a picture, or
    // the mask is black everywhere.
    explicit Preparation(PrepareOptions options);

    // Refuses (HostError, exit status 2) a mask or a background image whose size is not the frames'.
    // The host calls it at start when the input's size is known (files), or with the first frame of
    // a camera or a stream; prepare() calls it on its first frame too.
    void checkSize(cv::Size frames) const;

    // One frame, top-down 8-bit BGR, and its time in seconds on the run's clock. Answers the picture
    // for the plugin: the frame itself while the stage is off, else prepared(), valid until the
    // next call. A frame of another size than the last one drops the background and starts
    // learning again (the mask scaled to the new size), with a warning.
    const cv::Mat& prepare(const cv::Mat& frame, double seconds);
    // The last picture prepared (empty before the first, and while the stage is off).
    const cv::Mat& prepared() const { return prepared_; }

    // Any thread: learn the background again, from the next frame on. A background image is replaced
    // by what is learnt from the frames.
    void relearn() { relearnAsked_.store(true, std::memory_order_relaxed); }
    PrepareState state() const { return state_.load(std::memory_order_relaxed); }

    // The thread that prepares the frames, between two frames: the settings that may change while the
    // run goes on, within their options' ranges (prepareOptionTable). A radius or a blur that turns
    // the stage on starts it at the next frame, as at the first. The learning rate needs adaptive.
    void setBlur(double sigma);
    void setHighpass(int radius);
    void setAmplify(double gain);
    void setLearnRate(double rate);

    // Warnings since the last call, one line each, for the host to print.
    std::vector<std::string> takeWarnings();
    const PrepareOptions& options() const { return options_; }
    PrepareSettings settings() const { return describeSettings(options_); }
    const PrepareStatistics& statistics() const { return statistics_; }
    // The fixed background in use (learn mode), empty while learning or in another mode.
    const cv::Mat& background() const { return background_; }

private:
    void restart(cv::Size size, bool useEmptyScene);
    void fitMaskShare();
    const cv::Mat& showLearning();
    void finishPicture(bool blurred);

    PrepareOptions options_;
    BackgroundMode mode_;
    cv::Mat maskRead_;       // --mask as read: 255 looked at, 0 never; empty: all
    cv::Mat mask_;           // the same at the frames' size
    cv::Mat lookedAtShare_;  // --highpass with a mask: the share of looked-at pixels in each window
    cv::Mat emptyScene_;     // --background-image as read
    std::optional<cv::Size> size_;
    MedianLearner learner_;
    std::optional<AdaptiveModel> adaptive_;
    ForegroundUpsampler upsampler_;
    bool learning_ = false, learnStarted_ = false;
    double learnStart_ = 0.0;
    cv::Mat background_;
    cv::Mat work_, other_, foreground_, highpassMean_, highpassValue_;
    cv::Mat prepared_;
    bool upsampled_ = false;  // prepared_ holds what the upsampler left, or zeros it may start from
    std::atomic<bool> relearnAsked_{false};
    std::atomic<PrepareState> state_{PrepareState::kOff};
    std::vector<std::string> warnings_;
    PrepareStatistics statistics_;
};

}  // namespace velsark::host
