// The frame sources, and the choice among them from what --input names.
#include "frame_source.h"

#include "host_error.h"
#include "scene.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>

#include <glob.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <system_error>
#include <vector>

namespace vhost {
namespace {

namespace fs = std::filesystem;

constexpr double kStillsPerSecond = 30.0;  // the timestamp rate of image sequences

std::string sizeText(const cv::Size& s) { return std::to_string(s.width) + "x" + std::to_string(s.height); }

class SceneSource : public FrameSource {
public:
    explicit SceneSource(long frames) : frames_(frames) {}
    bool next(cv::Mat& frame) override {
        if (n_ >= frames_) return false;
        scene::render(n_++, frame);
        return true;
    }
    cv::Size size() const override { return {scene::kWidth, scene::kHeight}; }
    std::optional<long> total() const override { return frames_; }
    double framesPerSecond() const override { return scene::kFramesPerSecond; }
    std::string describe() const override { return "built-in scene"; }

private:
    long frames_;
    long n_ = 0;
};

class VideoSource : public FrameSource {
public:
    explicit VideoSource(const std::string& path) : path_(path) {
        // The first frame is read here, so that an unreadable file fails before anything is made.
        if (!capture_.open(path) || !capture_.read(first_) || first_.empty())
            throw HostError("cannot read input " + path + " as a video or an image");
        size_ = first_.size();
        const double count = capture_.get(cv::CAP_PROP_FRAME_COUNT);
        if (count >= 1.0) total_ = static_cast<long>(count);
        const double fps = capture_.get(cv::CAP_PROP_FPS);
        fps_ = std::isfinite(fps) && fps > 0.0 ? fps : kStillsPerSecond;
    }
    bool next(cv::Mat& frame) override {
        if (!first_.empty()) {
            frame = first_;
            first_ = cv::Mat();
            return true;
        }
        if (!capture_.read(frame) || frame.empty()) return false;
        if (frame.size() != size_) throw HostError("video " + path_ + " changes its frame size");
        return true;
    }
    cv::Size size() const override { return size_; }
    std::optional<long> total() const override { return total_; }
    double framesPerSecond() const override { return fps_; }
    std::string describe() const override { return "video " + path_; }

private:
    std::string path_;
    cv::VideoCapture capture_;
    cv::Mat first_;
    cv::Size size_;
    std::optional<long> total_;
    double fps_ = kStillsPerSecond;
};

class ImageListSource : public FrameSource {
public:
    ImageListSource(std::vector<std::string> paths, std::string what) : paths_(std::move(paths)), what_(std::move(what)) {
        first_ = readImage(paths_.front());
        size_ = first_.size();
    }
    bool next(cv::Mat& frame) override {
        if (index_ >= paths_.size()) return false;
        frame = index_ == 0 ? first_ : readImage(paths_[index_]);
        if (frame.size() != size_)
            throw HostError("image " + paths_[index_] + " is " + sizeText(frame.size()) + ", the first image is " + sizeText(size_));
        ++index_;
        return true;
    }
    cv::Size size() const override { return size_; }
    std::optional<long> total() const override { return static_cast<long>(paths_.size()); }
    double framesPerSecond() const override { return kStillsPerSecond; }
    std::string describe() const override { return what_; }

private:
    static cv::Mat readImage(const std::string& path) {
        cv::Mat image = cv::imread(path, cv::IMREAD_COLOR);
        if (image.empty()) throw HostError("cannot read image " + path);
        return image;
    }
    std::vector<std::string> paths_;
    std::string what_;
    cv::Mat first_;
    cv::Size size_;
    size_t index_ = 0;
};

bool looksLikeImage(const fs::path& path) {
    static const std::vector<std::string> extensions = {".png", ".jpg", ".jpeg", ".bmp", ".tif", ".tiff",
                                                        ".webp", ".ppm", ".pgm", ".pnm", ".pbm", ".jp2"};
    std::string ext = path.extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return std::find(extensions.begin(), extensions.end(), ext) != extensions.end();
}

std::vector<std::string> imagesInFolder(const std::string& folder) {
    std::vector<std::string> paths;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error))
        if (entry.is_regular_file() && looksLikeImage(entry.path())) paths.push_back(entry.path().string());
    if (error) throw HostError("cannot list folder " + folder + ": " + error.message());
    std::sort(paths.begin(), paths.end());
    return paths;
}

std::vector<std::string> globMatches(const std::string& pattern) {
    glob_t found{};
    std::vector<std::string> paths;
    if (glob(pattern.c_str(), 0, nullptr, &found) == 0)
        for (size_t i = 0; i < found.gl_pathc; ++i) paths.emplace_back(found.gl_pathv[i]);
    globfree(&found);
    return paths;  // glob sorts them
}

bool isGlob(const std::string& input) { return input.find_first_of("*?[") != std::string::npos; }

}  // namespace

std::unique_ptr<FrameSource> openFrameSource(const std::string& input, long sceneFrames) {
    if (input.empty()) return std::make_unique<SceneSource>(sceneFrames);
    std::error_code error;
    if (fs::is_directory(input, error)) {
        auto paths = imagesInFolder(input);
        if (paths.empty()) throw HostError("no images in folder " + input);
        return std::make_unique<ImageListSource>(std::move(paths), "images in " + input);
    }
    if (!fs::exists(input, error)) {
        if (!isGlob(input)) throw HostError("input not found: " + input);
        auto paths = globMatches(input);
        if (paths.empty()) throw HostError("no files match " + input);
        return std::make_unique<ImageListSource>(std::move(paths), "images matching " + input);
    }
    if (cv::haveImageReader(input)) return std::make_unique<ImageListSource>(std::vector<std::string>{input}, "image " + input);
    return std::make_unique<VideoSource>(input);
}

}  // namespace vhost
