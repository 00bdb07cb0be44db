// The frame sources, and the choice among them from what --input names.
#include "frame_source.h"

#include "decoder_messages.h"
#include "host_error.h"
#include "messages.h"
#include "scene.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>

#include <glob.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <system_error>
#include <vector>

namespace vhost {
namespace {

namespace fs = std::filesystem;

// Also the fallback for a video that reports no usable rate.
constexpr double kStillsPerSecond = 30.0;  // the frame rate of image sequences
constexpr long kMaxRetries = 1 << 16;      // failed reads in a row, at most
constexpr long kSkipWarnings = 10;         // skipped images named one by one; the rest are counted

// Width first, as in 640x480; used in the warnings about frames of another size.
std::string sizeText(const cv::Size& s) { return std::to_string(s.width) + "x" + std::to_string(s.height); }

// Renders frames numbered 0 to frames_ - 1 on demand and then ends; a count of zero or less ends
// at the first call.
class SceneSource : public FrameSource {
public:
    explicit SceneSource(long frames) : frames_(frames) {}
    bool next(SourceFrame& frame) override {
        if (n_ >= frames_) return false;
        scene::render(n_++, frame.picture);
        return true;
    }
    cv::Size size() const override { return {scene::kWidth, scene::kHeight}; }
    std::optional<long> announced() const override { return frames_; }
    double framesPerSecond() const override { return scene::kFramesPerSecond; }
    std::string describe() const override { return "built-in scene"; }
    const char* kind() const override { return "scene"; }

private:
    long frames_;
    long n_ = 0;
};

// Decodes one video file through FFmpeg. The constructor has already read the first frame, so
// next() hands that one out before it reads on, and the size of that frame is binding for all
// later ones.
class VideoSource : public FrameSource {
public:
    explicit VideoSource(const std::string& path) : path_(path) {
        // The first frame is read here, so that an unreadable file fails before anything is made.
        if (!capture_.open(path, cv::CAP_FFMPEG) || !readOnce(first_))
            throw HostError("cannot read input " + path + " as a video or an image");
        // Taken straight after the read, because the position belongs to the capture's current
        // state and moves with later reads.
        firstSeconds_ = ownSeconds();
        size_ = first_.size();
        // The count comes from the file and may be missing or nonsense; anything below 1 or not
        // finite leaves announced_ empty, which also turns off retries in next().
        const double count = capture_.get(cv::CAP_PROP_FRAME_COUNT);
        if (std::isfinite(count) && count >= 1.0) announced_ = static_cast<long>(count);
        const double fps = capture_.get(cv::CAP_PROP_FPS);
        fps_ = std::isfinite(fps) && fps > 0.0 ? fps : kStillsPerSecond;
        // The first frame counts as read now, so next() does not count it again when it delivers
        // it.
        read_ = 1;
    }
    bool next(SourceFrame& frame) override {
        // A video frame has no file of its own, so a path left from earlier use of the same
        // SourceFrame must go.
        frame.source.clear();
        if (!first_.empty()) {
            frame.picture = first_;
            frame.ownSeconds = firstSeconds_;
            // An empty first_ marks the frame as delivered. The picture keeps the pixels alive,
            // since cv::Mat shares them by reference count.
            first_ = cv::Mat();
            return true;
        }
        // A damaged stretch makes reads fail one after another until the decoder finds its feet
        // again; past the announced end no frame can come, so retrying stops there.
        for (long failures = 0;;) {
            if (readOnce(frame.picture)) {
                // A frame of another size falls through to the retry count below, so a video that
                // changes size for good still comes to an end.
                if (frame.picture.size() == size_) break;
                warn("video " + path_ + " changes its frame size to " + sizeText(frame.picture.size()) + "; that frame is skipped");
            }
            // With 100 frames announced and 97 read, remaining is 3: three failures are retried
            // and the fourth ends the video. Without an announced count the first failure ends it.
            // The count limits only retries; a read that succeeds beyond it is still delivered.
            const long remaining = announced_ ? *announced_ - read_ : 0;
            if (failures >= std::min(remaining, kMaxRetries)) return false;
            ++failures;
            ++failedReads_;
        }
        ++read_;
        frame.ownSeconds = ownSeconds();
        return true;
    }
    cv::Size size() const override { return size_; }
    std::optional<long> announced() const override { return announced_; }
    double framesPerSecond() const override { return fps_; }
    bool hasOwnClock() const override { return true; }
    std::string describe() const override { return "video " + path_; }
    const char* kind() const override { return "video"; }
    std::string path() const override { return path_; }
    long failedReads() const override { return failedReads_; }

private:
    // A decoder exception counts as a failed read, so next() can retry it like any other failure.
    bool readOnce(cv::Mat& frame) {
        try {
            return capture_.read(frame) && !frame.empty();
        } catch (const cv::Exception&) {
            return false;
        }
    }
    // The capture gives milliseconds: 1500 becomes 1.5. A value that is not finite means the frame
    // has no time of its own.
    std::optional<double> ownSeconds() const {
        const double ms = capture_.get(cv::CAP_PROP_POS_MSEC);
        if (!std::isfinite(ms)) return std::nullopt;
        return ms / 1000.0;
    }
    std::string path_;
    cv::VideoCapture capture_;
    cv::Mat first_;
    std::optional<double> firstSeconds_;
    cv::Size size_;
    std::optional<long> announced_;
    double fps_ = kStillsPerSecond;
    // Frames read with the right size, including the first; failed reads are counted apart in
    // failedReads_.
    long read_ = 0;
    long failedReads_ = 0;
};

// Delivers the files of a list in the order given, decoding each when it is asked for. Files that
// cannot be read or differ in size from the first readable one are skipped with a warning, not
// treated as errors.
class ImageListSource : public FrameSource {
public:
    ImageListSource(std::vector<std::string> paths, std::string what, DecoderMessages* messages)
        : paths_(std::move(paths)), what_(std::move(what)), messages_(messages) {
        // The first image that can be read sets the size of the run.
        while (index_ < paths_.size()) {
            first_ = readImage(paths_[index_]);
            if (!first_.empty()) break;
            skip(paths_[index_++], "cannot be read");
        }
        // Still empty here means the loop ran through the whole list without one readable image.
        if (first_.empty()) {
            if (paths_.size() == 1) throw HostError("cannot read image " + paths_.front());
            throw HostError("none of the " + std::to_string(paths_.size()) + " " + what_ + " can be read");
        }
        size_ = first_.size();
    }
    // index_ points at the file to try next. The constructor left it on the first readable image,
    // whose decoded picture is used here instead of reading the file twice.
    bool next(SourceFrame& frame) override {
        for (; index_ < paths_.size(); ++index_) {
            const std::string& path = paths_[index_];
            frame.picture = first_.empty() ? readImage(path) : first_;
            first_ = cv::Mat();
            if (frame.picture.empty()) {
                skip(path, "cannot be read");
                continue;
            }
            if (frame.picture.size() != size_) {
                skip(path, "is " + sizeText(frame.picture.size()) + ", the first image is " + sizeText(size_));
                continue;
            }
            frame.source = path;
            frame.ownSeconds.reset();
            // Returning bypasses the loop's own increment; without this step the same file would
            // be delivered again.
            ++index_;
            return true;
        }
        return false;
    }
    cv::Size size() const override { return size_; }
    // An upper bound: skipped images are included, so fewer frames may come.
    std::optional<long> announced() const override { return static_cast<long>(paths_.size()); }
    double framesPerSecond() const override { return kStillsPerSecond; }
    std::string describe() const override { return what_; }
    const char* kind() const override { return "images"; }
    long skippedImages() const override { return skipped_; }

private:
    cv::Mat readImage(const std::string& path) const {
        cv::Mat image;
        // The exception is caught inside the lambda, so it does not pass through captureStderr; an
        // empty image is the one sign of failure for the callers.
        const auto decode = [&] {
            try {
                // IMREAD_COLOR converts to three channels, so grey images and those with alpha
                // arrive in the same layout as the others.
                image = cv::imread(path, cv::IMREAD_COLOR);
            } catch (const cv::Exception&) {
                image = cv::Mat();
            }
        };
        if (messages_) messages_->captureStderr(decode);
        else decode();
        return image;
    }
    void skip(const std::string& path, const std::string& why) {
        // The count goes up for each skip, but only the first ten are named. The tenth also brings
        // the closing note, and from the eleventh on only the count changes.
        if (++skipped_ <= kSkipWarnings) warn("image " + path + " " + why + "; skipped");
        if (skipped_ == kSkipWarnings) warn("further skipped images are only counted");
    }
    std::vector<std::string> paths_;
    std::string what_;
    // Not owned and may be null; it has to outlive this source, as later reads use it too.
    DecoderMessages* messages_;
    cv::Mat first_;
    cv::Size size_;
    size_t index_ = 0;
    long skipped_ = 0;
};

// Judges by the extension alone, ignoring case: A.PNG counts. Whether the content can be decoded
// shows only when the file is read.
bool looksLikeImage(const fs::path& path) {
    static const std::vector<std::string> extensions = {".png", ".jpg", ".jpeg", ".bmp", ".tif", ".tiff",
                                                        ".webp", ".ppm", ".pgm", ".pnm", ".pbm", ".jp2"};
    std::string ext = path.extension().string();
    // tolower is undefined for negative char values, hence the unsigned char parameter.
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return std::find(extensions.begin(), extensions.end(), ext) != extensions.end();
}

// Lists only the folder itself, not its subfolders, and in no particular order; usable() sorts the
// result.
std::vector<std::string> imagesInFolder(const std::string& folder) {
    std::vector<std::string> paths;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error))
        if (entry.is_regular_file() && looksLikeImage(entry.path())) paths.push_back(entry.path().string());
    // If the folder cannot be opened, the iterator equals the end and the loop does not run, so
    // the error is checked afterwards.
    if (error) throw HostError("cannot list folder " + folder + ": " + error.message());
    return paths;
}

// No match and a failed glob both give an empty list. The matches are not filtered by extension;
// what cannot be decoded is skipped later.
std::vector<std::string> globMatches(const std::string& pattern) {
    glob_t found{};
    std::vector<std::string> paths;
    if (glob(pattern.c_str(), 0, nullptr, &found) == 0)
        for (size_t i = 0; i < found.gl_pathc; ++i) paths.emplace_back(found.gl_pathv[i]);
    // Frees the strings in gl_pathv, so they must have been copied into paths before.
    globfree(&found);
    return paths;
}

bool isGlob(const std::string& input) { return input.find_first_of("*?[") != std::string::npos; }

// Drops the paths the request excludes, if it has such a test, and puts the rest in natural order,
// which becomes the frame order.
std::vector<std::string> usable(std::vector<std::string> paths, const SourceRequest& request) {
    if (request.excluded)
        paths.erase(std::remove_if(paths.begin(), paths.end(), [&](const std::string& p) { return request.excluded(p); }), paths.end());
    std::sort(paths.begin(), paths.end(), naturalLess);
    return paths;
}

// A run of digits at text[i]: its end, and where its value starts without leading zeros.
size_t digitsEnd(const std::string& text, size_t i) {
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
    return i;
}

}  // namespace

// Compares digit runs as numbers and other characters as bytes, so frame2 comes before frame10. It
// serves std::sort and therefore has to stay a strict ordering.
bool naturalLess(const std::string& a, const std::string& b) {
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        const bool digitA = std::isdigit(static_cast<unsigned char>(a[i])), digitB = std::isdigit(static_cast<unsigned char>(b[j]));
        if (digitA && digitB) {
            const size_t endA = digitsEnd(a, i), endB = digitsEnd(b, j);
            size_t valueA = i, valueB = j;
            while (valueA + 1 < endA && a[valueA] == '0') ++valueA;
            while (valueB + 1 < endB && b[valueB] == '0') ++valueB;
            // Without leading zeros, the run with fewer digits is the smaller number, and runs of
            // equal length compare as text. No run is converted to an integer, so long ones cannot
            // overflow.
            if (endA - valueA != endB - valueB) return endA - valueA < endB - valueB;
            const int order = a.compare(valueA, endA - valueA, b, valueB, endB - valueB);
            if (order != 0) return order < 0;
            i = endA;
            j = endB;
            continue;
        }
        if (a[i] != b[j]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
        ++i;
        ++j;
    }
    // One name has ended and is the beginning of the other, apart from leading zeros; the shorter
    // comes first.
    if ((i < a.size()) != (j < b.size())) return j < b.size();
    return a < b;  // equal but for leading zeros: any fixed order
}

// The order of the tests matters: a folder also exists, so it is tested first, and a pattern is
// considered only if no file has that exact name. A file called shot[1].png is thus opened as
// itself.
std::unique_ptr<FrameSource> openFrameSource(const SourceRequest& request) {
    const std::string& input = request.input;
    if (input.empty()) return std::make_unique<SceneSource>(request.sceneFrames);
    std::error_code error;
    if (fs::is_directory(input, error)) {
        auto paths = usable(imagesInFolder(input), request);
        if (paths.empty()) throw HostError("no images in folder " + input);
        return std::make_unique<ImageListSource>(std::move(paths), "images in " + input, request.messages);
    }
    if (!fs::exists(input, error)) {
        if (!isGlob(input)) throw HostError("input not found: " + input);
        auto paths = usable(globMatches(input), request);
        if (paths.empty()) throw HostError("no files match " + input);
        return std::make_unique<ImageListSource>(std::move(paths), "images matching " + input, request.messages);
    }
    // OpenCV looks at the file's signature here, not its extension. A single image becomes a list
    // of one; any other file is tried as a video.
    if (cv::haveImageReader(input))
        return std::make_unique<ImageListSource>(std::vector<std::string>{input}, "image " + input, request.messages);
    auto video = std::make_unique<VideoSource>(input);
    if (request.messages) request.messages->takeFFmpegLog();
    return video;
}

}  // namespace vhost
