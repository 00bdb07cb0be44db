// The frame sources, and the choice among them from what --input names.
#include "frame_source.h"

#include "decoder_messages.h"
#include "report/report.h"
#include "scene.h"
#include "walkers_scene.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>

#include <fcntl.h>
#include <glob.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <system_error>
#include <vector>

namespace velsark::host {
namespace {

namespace fs = std::filesystem;

// Also the fallback pace for a video whose container gives no usable frame rate.
constexpr double kStillsPerSecond = 30.0;  // the frame rate of image sequences
// Caps the retries of a single next() call in VideoSource, however many frames the file still
// claims to hold.
constexpr long kMaxRetries = 1 << 16;      // failed reads in a row, at most
constexpr long kSkipWarnings = 10;         // skipped images named one by one; the rest are counted
constexpr double kLiveFramesPerSecond = 30.0;  // a camera or a stream that announces no rate

std::string sizeText(const cv::Size& s) { return std::to_string(s.width) + "x" + std::to_string(s.height); }

// A built-in scene: frame n drawn by its renderer, the same picture for the same n.
struct SceneKind {
    void (*render)(long n, cv::Mat& frame);
    cv::Size size;
    double framesPerSecond;
    const char* description;
};
// SceneSource keeps a reference to its kind, so both kinds are constants at namespace scope and
// outlive the sources built on them.
const SceneKind kBuiltInScene{scene::render, {scene::kWidth, scene::kHeight}, scene::kFramesPerSecond, "built-in scene"};
// The walkers scene (walkers_scene.h), a camera's view with known truth.
const SceneKind kWalkers{walkers::render, {walkers::kWidth, walkers::kHeight}, walkers::kFramesPerSecond, "scene walkers"};

class SceneSource : public FrameSource {
public:
    SceneSource(const SceneKind& kind, long frames) : kind_(kind), frames_(frames) {}
    // Writes the picture alone; the time and source fields of the caller's frame stay as they
    // were. A length of zero or less ends the scene at the first call.
    bool next(SourceFrame& frame) override {
        if (n_ >= frames_) return false;
        kind_.render(n_++, frame.picture);
        return true;
    }
    cv::Size size() const override { return kind_.size; }
    std::optional<long> announced() const override { return frames_; }
    double framesPerSecond() const override { return kind_.framesPerSecond; }
    std::string describe() const override { return kind_.description; }
    const char* kind() const override { return "scene"; }
    bool rewind() override {
        n_ = 0;
        return true;
    }

private:
    const SceneKind& kind_;
    long frames_;
    long n_ = 0;
};

class VideoSource : public FrameSource {
public:
    // Opening and reading share one condition: a file that opens but yields no first frame is
    // refused with the same message as one that does not open.
    explicit VideoSource(const std::string& path) : path_(path) {
        // The first frame is read here, so that an unreadable file fails before anything is made.
        if (!capture_.open(path, cv::CAP_FFMPEG) || !readOnce(first_))
            throw HostError("cannot read input " + path + " as a video or an image");
        // The position belongs to the frame read last, so it is taken now, before another read
        // moves it on, and kept beside the held frame.
        firstSeconds_ = ownSeconds();
        size_ = first_.size();
        const double count = capture_.get(cv::CAP_PROP_FRAME_COUNT);
        // A count that is not finite or is below 1 leaves announced_ empty. next() then takes the
        // first failed read for the end, since it has no remaining frames to justify a retry.
        if (std::isfinite(count) && count >= 1.0) announced_ = static_cast<long>(count);
        const double fps = capture_.get(cv::CAP_PROP_FPS);
        fps_ = std::isfinite(fps) && fps > 0.0 ? fps : kStillsPerSecond;
        // The frame held in first_ already counts as read, so that next() can subtract read_ from
        // the announced count.
        read_ = 1;
    }
    // Hands out the frame held since construction first, then decodes. After rewind() nothing is
    // held, so the first frame of a new pass comes through the retry loop like the others.
    bool next(SourceFrame& frame) override {
        frame.source.clear();
        if (!first_.empty()) {
            frame.picture = first_;
            frame.ownSeconds = firstSeconds_;
            first_ = cv::Mat();
            return true;
        }
        // A damaged stretch makes reads fail one after another until the decoder finds its feet
        // again; past the announced end no frame can come, so retrying stops there.
        // A frame of another size than the first is handed on: the run loop scales it to the run's size.
        for (long failures = 0;;) {
            if (readOnce(frame.picture)) break;
            // With 100 frames announced and 97 read, three failures are counted and retried and
            // the fourth ends the input. With none remaining, or no count announced, the first
            // failure ends it and is not added to failedReads_, so a normal end leaves that
            // counter alone.
            const long remaining = announced_ ? *announced_ - read_ : 0;
            if (failures >= std::min(remaining, kMaxRetries)) return false;
            ++failures;
            ++failedReads_;
        }
        ++read_;
        frame.ownSeconds = ownSeconds();
        return true;
    }
    // The first frame's size, which stays the same even when later frames arrive in another one.
    cv::Size size() const override { return size_; }
    std::optional<long> announced() const override { return announced_; }
    double framesPerSecond() const override { return fps_; }
    bool hasOwnClock() const override { return true; }
    std::string describe() const override { return "video " + path_; }
    const char* kind() const override { return "video"; }
    std::string path() const override { return path_; }
    long failedReads() const override { return failedReads_; }
    // Opened afresh: seeking back is not exact in every container.
    bool rewind() override {
        capture_.release();
        first_ = cv::Mat();
        // Counting restarts with the pass, or the retry limit in next() would be worked out from
        // the frames of the pass before. failedReads_ is kept and adds up over the passes.
        read_ = 0;
        try {
            return capture_.open(path_, cv::CAP_FFMPEG);
        } catch (const cv::Exception&) {
            return false;
        }
    }

private:
    // OpenCV may report a bad read by returning false, by an empty picture or by an exception; all
    // three become false, so the retry loop has one case to handle.
    bool readOnce(cv::Mat& frame) {
        try {
            return capture_.read(frame) && !frame.empty();
        } catch (const cv::Exception&) {
            return false;
        }
    }
    // OpenCV gives the position in milliseconds: 40 becomes 0.04 s. A value that is not finite
    // means the frame carries no time of its own.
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
    long read_ = 0;
    long failedReads_ = 0;
};

class ImageListSource : public FrameSource {
public:
    // The paths are played in the order given; sorting and leaving out files is the caller's part.
    // The messages pointer may be null.
    ImageListSource(std::vector<std::string> paths, std::string what, DecoderMessages* messages)
        : paths_(std::move(paths)), what_(std::move(what)), messages_(messages) {
        // The first image that can be read sets the size of the run.
        while (index_ < paths_.size()) {
            // index_ stays on the image that was read, and next() takes the picture from first_
            // instead of decoding it again. With a broken a.png before a good b.png, index_ ends
            // at 1 and skipped_ at 1.
            first_ = readImage(paths_[index_]);
            if (!first_.empty()) break;
            skip(paths_[index_++], "cannot be read");
        }
        if (first_.empty()) {
            if (paths_.size() == 1) throw HostError("cannot read image " + paths_.front());
            throw HostError("none of the " + std::to_string(paths_.size()) + " " + what_ + " can be read");
        }
        size_ = first_.size();
    }
    bool next(SourceFrame& frame) override {
        for (; index_ < paths_.size(); ++index_) {
            const std::string& path = paths_[index_];
            // first_ can be filled only for the image at index_, which is where the constructor
            // stopped; clearing it right after makes the following images come from disk.
            frame.picture = first_.empty() ? readImage(path) : first_;
            first_ = cv::Mat();
            if (frame.picture.empty()) {
                skip(path, "cannot be read");
                continue;
            }
            // Unlike a video, a list does not hand on a frame of another size: the image is
            // skipped and counted.
            if (frame.picture.size() != size_) {
                skip(path, "is " + sizeText(frame.picture.size()) + ", the first image is " + sizeText(size_));
                continue;
            }
            frame.source = path;
            frame.ownSeconds.reset();
            // The return bypasses the loop's own increment, so without this step the next call
            // would deliver the same image again.
            ++index_;
            return true;
        }
        return false;
    }
    cv::Size size() const override { return size_; }
    // Counts paths, not usable images: five files of which one is broken announce 5 and deliver 4.
    std::optional<long> announced() const override { return static_cast<long>(paths_.size()); }
    double framesPerSecond() const override { return kStillsPerSecond; }
    std::string describe() const override { return what_; }
    const char* kind() const override { return "images"; }
    long skippedImages() const override { return skipped_; }
    // size_ is kept, so each pass measures images against the same first image. Files that cannot
    // be used are tried again and add to skipped_ once more.
    bool rewind() override {
        index_ = 0;
        first_ = cv::Mat();
        return true;
    }

private:
    // Returns an empty picture when decoding fails, whether imread reports that by its result or
    // by an exception. IMREAD_COLOR turns gray, 16-bit and transparent images into the 8-bit BGR
    // that SourceFrame promises.
    cv::Mat readImage(const std::string& path) const {
        cv::Mat image;
        const auto decode = [&] {
            try {
                image = cv::imread(path, cv::IMREAD_COLOR);
            } catch (const cv::Exception&) {
                image = cv::Mat();
            }
        };
        if (messages_) messages_->captureStderr(decode);
        else decode();
        return image;
    }
    // With 12 skipped images, ten are named, the tenth is followed by the closing line, and the
    // last two only raise skipped_.
    void skip(const std::string& path, const std::string& why) {
        if (++skipped_ <= kSkipWarnings) warn("image " + path + " " + why + "; skipped");
        if (skipped_ == kSkipWarnings) warn("further skipped images are only counted");
    }
    std::vector<std::string> paths_;
    std::string what_;
    // Not owned; null means that images are decoded without capturing what the decoders print.
    DecoderMessages* messages_;
    cv::Mat first_;
    cv::Size size_;
    size_t index_ = 0;
    long skipped_ = 0;
};

using SteadyClock = std::chrono::steady_clock;

double secondsSince(SteadyClock::time_point start) { return std::chrono::duration<double>(SteadyClock::now() - start).count(); }

// The %g format drops trailing zeros: 5.0 gives "5 s" and 2.5 gives "2.5 s".
std::string secondsText(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%g s", seconds);
    return text;
}

// The device a camera input names: /dev/videoN for "camera:N", else the path itself.
std::string cameraDevice(const std::string& input) {
    if (input.rfind("camera:", 0) != 0) return input;
    const std::string number = input.substr(7);
    // One to three digits pass, so camera:0 becomes /dev/video0, while "camera:", "camera:-1" and
    // "camera:1234" are usage errors.
    if (number.empty() || number.size() > 3 || number.find_first_not_of("0123456789") != std::string::npos)
        throw HostError("input " + input + ": camera:N expects a camera number, such as camera:0", kExitUsage);
    return "/dev/video" + number;
}

// FFmpeg's line without the "[tcp @ 0x55d0c0a0] " that names its context.
std::string withoutContext(std::string line) {
    if (!line.empty() && line[0] == '[') {
        const size_t close = line.find("] ");
        // The " @ " must stand inside the brackets: "[tcp @ 0x55d0c0a0] Connection refused"
        // becomes "Connection refused", but "[note] text" stays whole. When " @ " is absent,
        // find() returns npos, which is not below close.
        if (close != std::string::npos && line.find(" @ ") < close) line.erase(0, close + 2);
    }
    return line;
}

// A V4L2 device that captures video, or one line saying why the device is not one.
void checkCamera(const std::string& input, const std::string& device) {
    // Runs before OpenCV touches the device, because a failed open there gives no reason. Each
    // test narrows the cause: the path exists, is a character device, can be opened, answers as
    // V4L2 and captures video.
    struct stat status {};
    if (::stat(device.c_str(), &status) != 0) {
        if (errno == ENOENT) throw HostError("no camera " + input + ": " + (input == device ? "it" : device) + " does not exist");
        throw HostError(withReason("cannot use camera " + device, errno));
    }
    if (!S_ISCHR(status.st_mode)) throw HostError("input " + device + " is not a camera: it is not a device");
    // Opened only to ask for its capabilities, and closed again before any error is thrown, so the
    // descriptor does not leak and is gone when OpenCV opens the device.
    const int fd = ::open(device.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) throw HostError(withReason("cannot open camera " + device, errno));
    v4l2_capability caps{};
    const bool answered = ::ioctl(fd, VIDIOC_QUERYCAP, &caps) == 0;
    // Saved at once, since close() may overwrite errno before the message is built.
    const int error = errno;
    ::close(fd);
    if (!answered) {
        if (error == ENOTTY || error == EINVAL) throw HostError("input " + device + " is not a camera: it is a device but not a V4L2 video device");
        throw HostError(withReason("cannot query camera " + device, error));
    }
    // capabilities describes the whole physical device, device_caps just this node, and the flag
    // says whether the driver filled the latter. A webcam's metadata node can list capture in the
    // first and lack it in the second, so the node's own set decides when there is one.
    const uint32_t own = caps.capabilities & V4L2_CAP_DEVICE_CAPS ? caps.device_caps : caps.capabilities;
    if (!(own & (V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_VIDEO_CAPTURE_MPLANE)))
        throw HostError("input " + device + " is not a camera: the V4L2 device " + reinterpret_cast<const char*>(caps.card) +
                        " does not capture video (a metadata or output node?)");
}

// A camera (V4L2) or a stream (FFmpeg): frames stamped with their capture time, a stream's also with
// its presentation time; a read that takes longer than the read timeout ends the input as stopped.
class CaptureSource : public FrameSource {
public:
    CaptureSource(const std::string& input, bool camera, const SourceRequest& request)
        : input_(input), camera_(camera), readTimeout_(request.readTimeout) {
        // The clock starts before opening, so the time in the error below covers connecting as
        // well as waiting for the first frame.
        const SteadyClock::time_point start = SteadyClock::now();
        if (camera) {
            device_ = cameraDevice(input);
            checkCamera(input, device_);
            openCamera(request);
        } else {
            device_ = input;
            openStream(request);
        }
        // The first frame is read here, so that a source that sends nothing fails before anything is made.
        const bool first = readOnce(first_);
        if (!first) {
            const std::string why = request.messages ? withoutContext(request.messages->latest()) : std::string();
            throw HostError(describe() + " opened but gave no frame within " + secondsText(std::max(request.openTimeout, secondsSince(start))) +
                            (why.empty() ? "" : " (" + why + ")"));
        }
        // Stamped right after the read. next() hands out this stored time, not the time of its own
        // call, so a delay before the run begins does not shift the first frame.
        firstSeconds_ = captured();
        firstStream_ = presented();
        size_ = first_.size();
        const double fps = capture_.get(cv::CAP_PROP_FPS);
        // A rate outside 0.01 to 1000 is not believed: a stream announcing 90000 is treated as 30
        // frames per second. The comparisons also turn away zero and negative values.
        fps_ = std::isfinite(fps) && fps >= 0.01 && fps <= 1000.0 ? fps : kLiveFramesPerSecond;
    }
    bool next(SourceFrame& frame) override {
        frame.source.clear();
        if (!first_.empty()) {
            frame.picture = first_;
            first_ = cv::Mat();
            frame.ownSeconds = firstSeconds_;
            frame.streamSeconds = firstStream_;
            return true;
        }
        // A frame of another size than the first is handed on: the run loop scales it to the run's
        // size and learns the background again.
        const SteadyClock::time_point start = SteadyClock::now();
        const bool got = readOnce(frame.picture);
        // The tenth of slack counts a read as timed out even if it returns slightly early: with a
        // timeout of 5 s, from 4.5 s on.
        const bool slow = secondsSince(start) >= 0.9 * readTimeout_;
        if (!got) {
            // A stream that stops: the read is cut off by the timeout, or (FFmpeg) the read cut off
            // hands out the frame it still held and the next one fails at once.
            stalled_ = slow || lastReadSlow_;
            return false;
        }
        // Overwritten by each good read, so only the read just before a failure matters. A frame
        // after 4.8 s followed by an instant failure counts as stalled; a frame after 0.03 s
        // followed by the same failure is an ordinary end of the stream.
        lastReadSlow_ = slow;
        frame.ownSeconds = captured();
        frame.streamSeconds = presented();
        return true;
    }
    cv::Size size() const override { return size_; }
    std::optional<long> announced() const override { return std::nullopt; }
    double framesPerSecond() const override { return fps_; }
    bool hasOwnClock() const override { return true; }
    std::string describe() const override { return (camera_ ? "camera " : "stream ") + device_; }
    const char* kind() const override { return camera_ ? "camera" : "stream"; }
    std::string path() const override { return input_; }
    long failedReads() const override { return failedReads_; }
    // rewind() keeps the base class's answer, false, since live input cannot be started again.
    bool live() const override { return true; }
    bool stalled() const override { return stalled_; }

private:
    void openCamera(const SourceRequest& request) {
        // OpenCV's V4L2 reader waits this many seconds for a frame (10 unless told); it is read when
        // the first camera opens. A value the user set is left alone.
        const double wait = std::max(1.0, std::ceil(std::min(request.openTimeout, request.readTimeout)));
        // Must come before open(). The last argument, 0, is what keeps a value already in the
        // environment.
        setenv("OPENCV_VIDEOIO_V4L_SELECT_TIMEOUT", std::to_string(static_cast<long>(wait)).c_str(), 0);
        bool opened = false;
        try {
            opened = capture_.open(device_, cv::CAP_V4L2);
        } catch (const cv::Exception&) {
        }
        if (!opened) throw HostError("cannot open camera " + device_ + " (busy, or a format OpenCV cannot read?)");
    }
    void openStream(const SourceRequest& request) {
        // A flat list of property and value pairs. They go in with open() because the open timeout
        // has to hold while the connection is being made.
        const std::vector<int> timeouts = {cv::CAP_PROP_OPEN_TIMEOUT_MSEC, milliseconds(request.openTimeout), cv::CAP_PROP_READ_TIMEOUT_MSEC,
                                           milliseconds(request.readTimeout)};
        const SteadyClock::time_point start = SteadyClock::now();
        bool opened = false;
        try {
            opened = capture_.open(device_, cv::CAP_FFMPEG, timeouts);
        } catch (const cv::Exception&) {
        }
        // Done whether or not the stream opened, and before latest() is asked for the reason
        // further down.
        if (request.messages) request.messages->takeFFmpegLog();
        if (opened) return;
        const double waited = secondsSince(start);
        // Time tells the two failures apart: with a 5 s timeout, giving up after 4.5 s or more is
        // reported as no answer, while a refusal after 0.02 s gets FFmpeg's own reason.
        if (waited >= 0.9 * request.openTimeout)
            throw HostError("cannot open stream " + device_ + ": no answer within " + secondsText(request.openTimeout) + " (--open-timeout)");
        const std::string why = request.messages ? request.messages->latest() : std::string();
        throw HostError("cannot open stream " + device_ + ": " + (why.empty() ? "FFmpeg cannot open or read it" : why));
    }
    // Rounds up so that a tiny positive timeout does not become 0, and caps at the largest int,
    // because converting a larger double is undefined: 0.0004 s gives 1, and 3000000 s gives
    // 2147483647.
    static int milliseconds(double seconds) { return static_cast<int>(std::min(std::ceil(seconds * 1000.0), 2147483647.0)); }
    bool readOnce(cv::Mat& frame) {
        try {
            return capture_.read(frame) && !frame.empty();
        } catch (const cv::Exception&) {
            return false;
        }
    }
    // Seconds on the steady clock, the one the feed's arrival times use. Only differences between
    // them mean anything; they are not the time of day.
    static double captured() { return std::chrono::duration<double>(SteadyClock::now().time_since_epoch()).count(); }
    // FFmpeg's presentation time of the frame just read, from the stream's start (OpenCV answers 0
    // when the frame has none). A camera's own times are not used.
    std::optional<double> presented() const {
        if (camera_) return std::nullopt;
        const double ms = capture_.get(cv::CAP_PROP_POS_MSEC);
        if (!std::isfinite(ms)) return std::nullopt;
        return ms / 1000.0;
    }

    // input_ is what the user named and path() returns; device_ is what gets opened, such as
    // /dev/video0 for camera:0.
    std::string input_, device_;
    bool camera_;
    double readTimeout_;
    cv::VideoCapture capture_;
    cv::Mat first_;
    double firstSeconds_ = 0.0;
    std::optional<double> firstStream_;
    cv::Size size_;
    double fps_ = kLiveFramesPerSecond;
    long failedReads_ = 0;
    bool stalled_ = false;
    bool lastReadSlow_ = false;
};

// Judges by the name alone, ignoring case, so IMG.JPG passes. The file is not opened here; one
// that fails to decode is skipped later by ImageListSource.
bool looksLikeImage(const fs::path& path) {
    static const std::vector<std::string> extensions = {".png", ".jpg", ".jpeg", ".bmp", ".tif", ".tiff",
                                                        ".webp", ".ppm", ".pgm", ".pnm", ".pbm", ".jp2"};
    std::string ext = path.extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return std::find(extensions.begin(), extensions.end(), ext) != extensions.end();
}

// Looks at the folder itself, not its subfolders. Entries come in no particular order; usable()
// sorts them.
std::vector<std::string> imagesInFolder(const std::string& folder) {
    std::vector<std::string> paths;
    std::error_code error;
    // A folder that cannot be opened yields an empty range and sets error, which is why the check
    // follows the loop.
    for (const auto& entry : fs::directory_iterator(folder, error))
        if (entry.is_regular_file() && looksLikeImage(entry.path())) paths.push_back(entry.path().string());
    if (error) throw HostError("cannot list folder " + folder + ": " + error.message());
    return paths;
}

// No match and a failed search both give an empty list, which the caller reports. Matches are not
// filtered by extension, unlike a folder's files.
std::vector<std::string> globMatches(const std::string& pattern) {
    glob_t found{};
    std::vector<std::string> paths;
    if (glob(pattern.c_str(), 0, nullptr, &found) == 0)
        for (size_t i = 0; i < found.gl_pathc; ++i) paths.emplace_back(found.gl_pathv[i]);
    globfree(&found);
    return paths;
}

bool isGlob(const std::string& input) { return input.find_first_of("*?[") != std::string::npos; }

// Filters, then sorts, since playing order follows the list. An empty excluded function leaves
// every path in.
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

// Walks both names together, comparing digit runs as numbers and all else byte by byte. The runs
// are never converted to integers, so a number of any length compares without overflow.
bool naturalLess(const std::string& a, const std::string& b) {
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        const bool digitA = std::isdigit(static_cast<unsigned char>(a[i])), digitB = std::isdigit(static_cast<unsigned char>(b[j]));
        if (digitA && digitB) {
            const size_t endA = digitsEnd(a, i), endB = digitsEnd(b, j);
            size_t valueA = i, valueB = j;
            while (valueA + 1 < endA && a[valueA] == '0') ++valueA;
            while (valueB + 1 < endB && b[valueB] == '0') ++valueB;
            // Without leading zeros the longer run is the larger number: in frame002 and frame10
            // the values have one and two digits, so frame002 comes first. Runs of equal length
            // can then be compared as text.
            if (endA - valueA != endB - valueB) return endA - valueA < endB - valueB;
            const int order = a.compare(valueA, endA - valueA, b, valueB, endB - valueB);
            if (order != 0) return order < 0;
            // Equal values are passed over whole, even when their lengths differ: a007b and a7c go
            // on at b and c.
            i = endA;
            j = endB;
            continue;
        }
        if (a[i] != b[j]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
        ++i;
        ++j;
    }
    // Here one name has run out; the shorter one comes first, and if both have ended neither does.
    if ((i < a.size()) != (j < b.size())) return j < b.size();
    // Without this, f01 and f1 would count as equal and std::sort could leave them in either
    // order; plain text order puts f01 first.
    return a < b;  // equal but for leading zeros: any fixed order
}

bool namesStream(const std::string& input) {
    const size_t colon = input.find("://");
    if (colon == std::string::npos || colon == 0) return false;
    return std::all_of(input.begin(), input.begin() + static_cast<long>(colon), [](unsigned char c) {
        return std::isalnum(c) || c == '+' || c == '-' || c == '.';
    });
}

bool namesCamera(const std::string& input) {
    // Decided by the name without looking at the disk, so a missing /dev/video9 still counts as a
    // camera and gets checkCamera's message instead of "input not found".
    if (input.rfind("camera:", 0) == 0 || input.rfind("/dev/video", 0) == 0) return true;
    struct stat status {};
    // stat() follows links, so a link to a camera device works too. Any character device answers
    // true here; checkCamera then refuses those that do not capture video.
    return ::stat(input.c_str(), &status) == 0 && S_ISCHR(status.st_mode);
}

bool namesScene(const std::string& input) { return input.rfind(kScenePrefix, 0) == 0; }

long sceneLength(const std::string& input) { return input == kWalkersScene ? walkers::kFrames : scene::kDefaultFrames; }

// The order of the tests matters: scenes, streams and cameras are recognised before the path is
// looked up as a folder, file or glob, since most of them are not ordinary files.
std::unique_ptr<FrameSource> openFrameSource(const SourceRequest& request) {
    const std::string& input = request.input;
    if (input.empty()) return std::make_unique<SceneSource>(kBuiltInScene, request.sceneFrames);
    if (input == kWalkersScene) return std::make_unique<SceneSource>(kWalkers, request.sceneFrames);
    if (namesScene(input))
        throw HostError("input " + input + ": no such scene; " + kWalkersScene + " is one, and without --input the built-in scene runs", kExitUsage);
    if (namesStream(input) || namesCamera(input)) {
        auto source = std::make_unique<CaptureSource>(input, !namesStream(input), request);
        if (request.messages) request.messages->takeFFmpegLog();
        return source;
    }
    std::error_code error;
    // The error_code forms return false instead of throwing, so a path that cannot be examined
    // falls through to the "input not found" message.
    if (fs::is_directory(input, error)) {
        auto paths = usable(imagesInFolder(input), request);
        if (paths.empty()) throw HostError("no images in folder " + input);
        return std::make_unique<ImageListSource>(std::move(paths), "images in " + input, request.messages);
    }
    if (!fs::exists(input, error)) {
        // Reached only when no file has this exact name, so an existing shot[1].png is opened as
        // itself and not treated as a pattern.
        if (!isGlob(input)) throw HostError("input not found: " + input);
        auto paths = usable(globMatches(input), request);
        if (paths.empty()) throw HostError("no files match " + input);
        return std::make_unique<ImageListSource>(std::move(paths), "images matching " + input, request.messages);
    }
    // Folders and globs leave the results out; a file named on its own cannot be left out.
    if (request.excluded && request.excluded(input))
        throw HostError("input " + input + " is inside the output folder, whose contents a run replaces; move it out or name another --out",
                        kExitUsage);
    // OpenCV checks the file's content, not its extension, so a misnamed image still opens as one;
    // whatever it does not recognise is tried as a video.
    if (cv::haveImageReader(input))
        return std::make_unique<ImageListSource>(std::vector<std::string>{input}, "image " + input, request.messages);
    auto video = std::make_unique<VideoSource>(input);
    if (request.messages) request.messages->takeFFmpegLog();
    return video;
}

}  // namespace velsark::host
