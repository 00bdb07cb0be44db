// The preparation chain on one channel, the files it reads, and its restarts.
#include "preparation.h"

#include "report/report.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <filesystem>
#include <system_error>

namespace velsark::host {
namespace {

std::string sizeText(cv::Size s) { return std::to_string(s.width) + "x" + std::to_string(s.height); }

// Every check of the options and the pictures ends here, in a HostError with the usage exit
// status. It never returns, so callers need no branch after it.
[[noreturn]] void refuse(const std::string& line) { throw HostError(line, kExitUsage); }

// A picture file, or the one line that says why not.
cv::Mat readPicture(const char* option, const std::string& path, cv::ImreadModes mode) {
    std::error_code error;
    // The error_code forms of these calls do not throw. A path whose status cannot be read counts
    // as not existing, so it too ends in the one-line refusal.
    if (!std::filesystem::exists(path, error)) refuse(std::string(option) + " " + path + ": no such file");
    if (std::filesystem::is_directory(path, error)) refuse(std::string(option) + " " + path + ": is a folder, not a picture");
    cv::Mat picture;
    try {
        picture = cv::imread(path, mode);
    } catch (const cv::Exception&) {
        // A decoder that throws and one that answers an empty picture end in the same refusal
        // below.
        picture.release();
    }
    if (picture.empty()) refuse(std::string(option) + " " + path + ": cannot be read as a picture");
    return picture;
}

// Looked at where the mask's gray is at least half way to white; anti-aliased edges split there.
cv::Mat readMask(const std::string& path) {
    cv::Mat mask;
    // Gray 127 becomes 0 and 128 becomes 255. From here on the mask holds only these two values,
    // which the bitwise ands rely on to keep a pixel whole or clear it.
    cv::threshold(readPicture("--mask", path, cv::IMREAD_GRAYSCALE), mask, 127.0, 255.0, cv::THRESH_BINARY);
    if (cv::countNonZero(mask) == 0) refuse("--mask " + path + ": is black everywhere, so nothing would be looked at");
    return mask;
}

}  // namespace

const char* prepareStateName(PrepareState state) {
    switch (state) {
        case PrepareState::kOff: return "off";
        case PrepareState::kLearning: return "learning";
        case PrepareState::kReady: return "ready";
    }
    return "off";
}

// mode_ is read from options_, not from the parameter, which has been moved from by then; this
// needs options_ declared before mode_. The mode then stays fixed for the object's life, as no
// setter touches it.
Preparation::Preparation(PrepareOptions options) : options_(std::move(options)), mode_(options_.mode()) {
    // Options that contradict each other are refused before any picture is read from disk.
    if (const auto contradiction = checkCombination(options_)) refuse(*contradiction);
    if (!options_.mask.empty()) maskRead_ = readMask(options_.mask);
    if (!options_.backgroundImage.empty()) emptyScene_ = readPicture("--background-image", options_.backgroundImage, cv::IMREAD_COLOR);
}

void Preparation::checkSize(cv::Size frames) const {
    // An option that was not given left its picture empty, and an empty picture fits every size.
    const auto fits = [&](const char* option, const std::string& path, const cv::Mat& picture) {
        if (!picture.empty() && picture.size() != frames)
            refuse(std::string(option) + " " + path + ": is " + sizeText(picture.size()) + ", the frames are " + sizeText(frames));
    };
    fits("--mask", options_.mask, maskRead_);
    fits("--background-image", options_.backgroundImage, emptyScene_);
}

std::vector<std::string> Preparation::takeWarnings() {
    std::vector<std::string> taken;
    // The swap leaves warnings_ empty, so each warning is handed out once.
    taken.swap(warnings_);
    return taken;
}

const cv::Mat& Preparation::prepare(const cv::Mat& frame, double seconds) {
    if (frame.type() != CV_8UC3 || frame.empty()) throw HostError("the preparation stage takes 8-bit colour frames");
    // Returns before the frame is counted or its size noted. As long as the stage has been off,
    // size_ stays unset, so the frame after a setter turns it on takes the first-frame path below.
    if (!options_.active()) return frame;
    ++statistics_.frames;
    // Only the first frame is held to the exact size of the mask and the background image, and
    // only this start may use the image. A later change of size is a warning and a new start
    // instead.
    if (!size_) {
        checkSize(frame.size());
        restart(frame.size(), true);
    } else if (frame.size() != *size_) {
        ++statistics_.sizeChanges;
        warnings_.push_back("frame " + std::to_string(statistics_.frames - 1) + " is " + sizeText(frame.size()) + " after " +
                            sizeText(*size_) + " before it: " +
                            (mode_ == BackgroundMode::kNone ? std::string("the preparation starts again")
                                                            : std::string("the background is dropped and learnt again")) +
                            (mask_.empty() ? "" : ", the mask scaled to the new size"));
        restart(frame.size(), false);
    }
    // Reads and clears the request in one step, so one that arrives later is kept for the next
    // frame. Several requests between two frames make one restart and count once. Relaxed order is
    // enough because the flag carries no other data.
    if (relearnAsked_.exchange(false, std::memory_order_relaxed)) {
        ++statistics_.relearns;
        restart(frame.size(), false);
    }

    bool blurred = false;
    switch (mode_) {
        case BackgroundMode::kNone: cv::cvtColor(frame, work_, cv::COLOR_BGR2GRAY); break;
        case BackgroundMode::kLearn:
            if (learning_) {
                if (!learnStarted_) {
                    learnStarted_ = true;
                    // The learning time runs from the first frame offered, not from zero on the
                    // clock. With 2 seconds and a first frame at 10.0, the frame at 11.9 is still
                    // learnt from and the one at 12.0 is the first compared.
                    learnStart_ = seconds;
                }
                // The frames of the learning time only: the first at or after its end is compared.
                if (learner_.kept() == 0 || seconds - learnStart_ < options_.learnSecondsOrDefault()) {
                    // The test on kept() lets at least one frame in however short the learning
                    // time is, which median() needs.
                    learner_.offer(frame);
                    return showLearning();
                }
                // The median is taken once, on the first frame after the learning time, and that
                // same frame is then compared with it.
                background_ = learner_.median();
                learning_ = false;
            }
            largestChannelDifference(frame, background_, work_);
            break;
        case BackgroundMode::kAdaptive:
            // The model is fed before learning() is asked, so the frames shown black still teach
            // it.
            adaptive_->apply(frame, seconds, foreground_);
            if (adaptive_->learning()) return showLearning();
            if (foreground_.size() != frame.size()) {
                // Smoothed at the model's scale, then interpolated to the frame's size.
                if (options_.blurSigma > 0.0) {
                    // Sigma is given in frame pixels: 4 at a scale of 0.125 is 0.5 model pixels,
                    // which spans 4 frame pixels again once scaled up.
                    const double sigma = options_.blurSigma * adaptive_->scale();
                    cv::GaussianBlur(foreground_, other_, cv::Size(), sigma, sigma, cv::BORDER_REPLICATE);
                    cv::swap(foreground_, other_);
                }
                // With no high-pass and no gain left to do, the upsampler can write the final
                // picture itself: it applies the mask and fills the three channels, so
                // finishPicture is skipped.
                if (options_.highpassRadius == 0 && options_.amplifyGain == 1.0) {
                    // The upsampler rewrites only what changed: after a picture made otherwise (the
                    // settings changed while running) it starts from black.
                    if (!upsampled_) {
                        prepared_.create(frame.size(), CV_8UC3);
                        prepared_.setTo(cv::Scalar::all(0));
                        upsampler_.forget();
                        upsampled_ = true;
                    }
                    upsampler_.apply(foreground_, prepared_);
                    state_.store(PrepareState::kReady, std::memory_order_relaxed);
                    return prepared_;
                }
                cv::resize(foreground_, work_, frame.size(), 0, 0, cv::INTER_LINEAR);
                // Tells finishPicture that the blur is done, or it would be applied a second time
                // at full sigma.
                blurred = true;
            } else {
                foreground_.copyTo(work_);
            }
            break;
    }
    finishPicture(blurred);
    state_.store(PrepareState::kReady, std::memory_order_relaxed);
    return prepared_;
}

// Needs size_ set, which prepare() sees to before it gets here. The upsampler may forget its busy
// blocks only because the picture is zeroed first; a block left bright would otherwise never be
// cleared.
const cv::Mat& Preparation::showLearning() {
    ++statistics_.learningFrames;
    prepared_.create(*size_, CV_8UC3);
    prepared_.setTo(cv::Scalar::all(0));
    upsampler_.forget();
    upsampled_ = true;
    state_.store(PrepareState::kLearning, std::memory_order_relaxed);
    return prepared_;
}

// Steps 2 to 7 on work_, which holds step 1's picture.
void Preparation::finishPicture(bool blurred) {
    // Only a blur or a high-pass reads neighbouring pixels, so only they need the masked parts
    // cleared beforehand. Otherwise the mask at the end is enough.
    const bool spreads = (options_.blurSigma > 0.0 && !blurred) || options_.highpassRadius > 0;
    if (!mask_.empty() && spreads) cv::bitwise_and(work_, mask_, work_);
    if (options_.blurSigma > 0.0 && !blurred) {
        cv::GaussianBlur(work_, other_, cv::Size(), options_.blurSigma, options_.blurSigma, cv::BORDER_REPLICATE);
        cv::swap(work_, other_);
    }
    if (options_.highpassRadius > 0) {
        // value - mean, both as floats, times the gain, rounded and held within 0..255 once.
        const int side = 2 * options_.highpassRadius + 1;
        cv::boxFilter(work_, highpassMean_, CV_32F, cv::Size(side, side), cv::Point(-1, -1), true, cv::BORDER_REPLICATE);
        // Masked pixels are 0 in the window's sum but still count in its size. If half the window
        // is masked and the rest is 100, the mean is 50, and divided by the share 0.5 it is 100
        // again.
        if (!lookedAtShare_.empty()) cv::divide(highpassMean_, lookedAtShare_, highpassMean_);
        work_.convertTo(highpassValue_, CV_32F);
        cv::subtract(highpassValue_, highpassMean_, highpassValue_);
        // Rounding only here keeps small differences: 12 less a mean of 9.6, times 10, is 24,
        // where a mean rounded to 10 would give 20. Negative results become 0.
        highpassValue_.convertTo(work_, CV_8U, options_.amplifyGain);
    } else if (options_.amplifyGain != 1.0) {
        work_.convertTo(work_, CV_8U, options_.amplifyGain);
    }
    if (!mask_.empty()) cv::bitwise_and(work_, mask_, work_);
    cv::cvtColor(work_, prepared_, cv::COLOR_GRAY2BGR);
    // The next picture from the upsampler must start from black, since prepared_ no longer holds
    // what it last wrote.
    upsampled_ = false;
}

void Preparation::setBlur(double sigma) { options_.blurSigma = sigma; }

void Preparation::setAmplify(double gain) { options_.amplifyGain = gain; }

void Preparation::setHighpass(int radius) {
    options_.highpassRadius = radius;
    // The share depends on the window's size, so it follows each new radius. Before the first
    // frame mask_ is empty and nothing is computed; restart() does it then.
    fitMaskShare();
}

void Preparation::setLearnRate(double rate) {
    if (mode_ != BackgroundMode::kAdaptive) throw HostError("--learn-rate needs --background adaptive", kExitUsage);
    // Kept in the options as well as given to the running model, because a restart builds a new
    // model from the options.
    options_.learnRate = rate;
    if (adaptive_) adaptive_->setRate(rate);
}

// --highpass with a mask: the share of looked-at pixels in each window, held above 0 for the
// division (where it is 0 the pixel is not looked at anyway).
void Preparation::fitMaskShare() {
    // Released first: an empty share is what tells finishPicture to skip the division.
    lookedAtShare_.release();
    if (mask_.empty() || options_.highpassRadius == 0) return;
    const int side = 2 * options_.highpassRadius + 1;
    // Window and border must match those of the mean in finishPicture, or the division would not
    // cancel the masked pixels.
    cv::boxFilter(mask_, lookedAtShare_, CV_32F, cv::Size(side, side), cv::Point(-1, -1), true, cv::BORDER_REPLICATE);
    lookedAtShare_ *= 1.0 / 255.0;
    cv::max(lookedAtShare_, 1e-6, lookedAtShare_);
}

// A new start for frames of `size`: the mask fitted to it, the background learnt again (or taken
// from the picture of the empty scene, when it still applies).
void Preparation::restart(cv::Size size, bool useEmptyScene) {
    size_ = size;
    if (!maskRead_.empty()) {
        // Shares the pixels of maskRead_ instead of copying them, so mask_ must not be written in
        // place. Scaling starts from the mask as read, so repeated size changes do not add up, and
        // nearest neighbour keeps its values at 0 and 255.
        if (maskRead_.size() == size) mask_ = maskRead_;
        else cv::resize(maskRead_, mask_, size, 0, 0, cv::INTER_NEAREST);
        fitMaskShare();
    }
    const bool fromScene = useEmptyScene && !emptyScene_.empty();
    learning_ = false;
    learnStarted_ = false;
    background_.release();
    switch (mode_) {
        case BackgroundMode::kNone: break;
        case BackgroundMode::kLearn:
            if (fromScene) {
                // No learning time is needed here: learning_ stays false and the very first frame
                // is compared.
                background_ = emptyScene_;
            } else {
                learner_.start(size);
                learning_ = true;
            }
            break;
        case BackgroundMode::kAdaptive:
            // Replaces the whole model, with the rate as last set. The upsampler is reset last
            // because it needs the model size that the model's own reset works out.
            adaptive_.emplace(options_.learnRateOrDefault(), options_.modelScaleOrDefault(), options_.learnSecondsOrDefault());
            adaptive_->reset(size, fromScene ? emptyScene_ : cv::Mat(), mask_);
            upsampler_.reset(adaptive_->modelSize(), size, mask_);
            break;
    }
}

}  // namespace velsark::host
