// The frame writers: a video through OpenCV's videoio, or lossless numbered PNG files.
#include "frame_writer.h"

#include "host_error.h"
#include "output_files.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>

#include <cstdio>
#include <regex>
#include <system_error>
#include <vector>

namespace vhost {
namespace {

namespace fs = std::filesystem;

// Writes frames as one video, as numbered PNG files, or not at all, behind one interface whose
// implementation makeFrameWriter() picks. The video goes to a temporary path and is committed only
// by finish(), so finish() has to follow the last write(). A PNG frame is written out within its
// own write() call, under a name taken from a running count that starts at 0.
class VideoWriter : public FrameWriter {
public:
    VideoWriter(const fs::path& folder, cv::Size size, double fps) : file_(folder / "frames.mp4") {
        // H.264 plays almost everywhere but needs even sides; MPEG-4 part 2 takes any size.
        const bool even = size.width % 2 == 0 && size.height % 2 == 0;
        if (even) writer_.open(file_.temporary().string(), cv::CAP_FFMPEG, cv::VideoWriter::fourcc('a', 'v', 'c', '1'), fps, size);
        // Also reached when a side is odd: 641x480 skips the H.264 attempt, while 640x480 opens
        // here only if that attempt failed.
        if (!writer_.isOpened())
            writer_.open(file_.temporary().string(), cv::CAP_FFMPEG, cv::VideoWriter::fourcc('m', 'p', '4', 'v'), fps, size);
        if (!writer_.isOpened()) throw HostError("cannot write video " + file_.final().string() + " (no usable encoder; try --frames png)");
    }
    void write(const cv::Mat& frame) override { writer_.write(frame); }
    void finish() override {
        // Releasing the encoder writes the index that an MP4 needs to play, so it has to come
        // before the commit.
        writer_.release();
        file_.commit();
    }
    std::string describe() const override { return file_.final().string(); }

private:
    // Declared before writer_ and so destroyed after it: the encoder lets go of the temporary file
    // before PartialFile's destructor runs.
    PartialFile file_;
    cv::VideoWriter writer_;
};

class PngWriter : public FrameWriter {
public:
    explicit PngWriter(const fs::path& folder) : folder_(folder / "frames") {
        prepareOutputFolder(folder_);
        removeEarlierFrames();
    }
    void write(const cv::Mat& frame) override {
        std::vector<unsigned char> bytes;
        if (!cv::imencode(".png", frame, bytes)) throw HostError("cannot encode frame " + std::to_string(frames_) + " as PNG");
        writeWholeFile(folder_ / frameName(frames_), bytes);
        // Advances only once the file was written, so the count is also the number of the next
        // frame.
        ++frames_;
    }
    void finish() override {}
    std::string describe() const override { return (folder_ / "000000.png").string() + " ..."; }

private:
    static std::string frameName(long n) {
        char name[32];
        std::snprintf(name, sizeof name, "%06ld.png", n);
        return name;
    }
    // Frames of a longer earlier run would otherwise pass for frames of this one.
    void removeEarlierFrames() const {
        // The whole name has to match: 000042.png is removed, while frame000042.png stays.
        static const std::regex numbered("[0-9]{6}\\.png");
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(folder_, error))
            if (entry.is_regular_file() && std::regex_match(entry.path().filename().string(), numbered)) fs::remove(entry.path(), error);
    }
    fs::path folder_;
    long frames_ = 0;
};

class NoWriter : public FrameWriter {
public:
    void write(const cv::Mat&) override {}
    void finish() override {}
    std::string describe() const override { return {}; }
};

}  // namespace

std::unique_ptr<FrameWriter> makeFrameWriter(FramesOutput kind, const fs::path& folder, cv::Size size, double framesPerSecond) {
    switch (kind) {
        case FramesOutput::kVideo: return std::make_unique<VideoWriter>(folder, size, framesPerSecond);
        case FramesOutput::kPng: return std::make_unique<PngWriter>(folder);
        case FramesOutput::kNone: break;
    }
    // kNone ends up here too, so the caller gets an object rather than null and can call it like
    // the others.
    return std::make_unique<NoWriter>();
}

}  // namespace vhost
