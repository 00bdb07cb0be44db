// The count uses the finder the plugin uses, OpenCV's border following in list mode, on a picture
// made by the plugin's own rules (the parameter guide's verdicts): the same picture gives the same
// outlines. Its order and its points do not matter here, only how many there are.
#include "outline_cap.h"

#include "parameter_guide.h"

#include <opencv2/core/core_c.h>
#include <opencv2/imgproc.hpp>
#include <opencv2/imgproc/imgproc_c.h>

#include <algorithm>

namespace velsark::host {
namespace {

double verdictOf(const char* name, float value) { return guide::verdict(guide::find(name)->reading, value).number; }

// The plugin's level: no gray value is greater than 255 or nan, and every one is greater than a level below 0.
double thresholdFor(double level) {
    if (!(level < 255.0)) return 255.0;
    return level < 0.0 ? -1.0 : level;
}

void clearOutermostPixels(cv::Mat& picture) {
    if (picture.empty()) return;
    picture.row(0).setTo(0);
    picture.row(picture.rows - 1).setTo(0);
    picture.col(0).setTo(0);
    picture.col(picture.cols - 1).setTo(0);
}

// Of the pixels from byte `from` to `to` of `row`, those white with a black left neighbour and three
// black upper neighbours. Pixels are `Step` equal bytes, each counted alike; values are 0 and 255,
// so the top bit tells white. Plain byte arithmetic, which the compiler turns into vector code.
template <int Step>
uint64_t innerStarts(const uint8_t* __restrict above, const uint8_t* __restrict row, int from, int to) {
    unsigned starts = 0;
    for (int x = from; x < to; ++x) starts += static_cast<uint8_t>(row[x] & ~(row[x - Step] | above[x - Step] | above[x] | above[x + Step])) >> 7;
    return starts;
}

// Row 0 and the first and last columns count as black, whatever they hold: the pixels next to them
// are looked at on their own, the inner ones against their true neighbours.
template <int Step>
uint64_t startsOf(const cv::Mat& picture) {
    const int width = picture.cols, bytes = width * Step;
    const std::vector<uint8_t> black(static_cast<size_t>(bytes), 0);
    uint64_t starts = 0;
    for (int y = 1; y + 1 < picture.rows; ++y) {
        const uint8_t* row = picture.ptr<uint8_t>(y);
        const uint8_t* above = y == 1 ? black.data() : picture.ptr<uint8_t>(y - 1);
        for (int c = 0; c < Step; ++c) {
            const int first = Step + c, last = bytes - 2 * Step + c;
            if (width == 3) {
                starts += static_cast<uint8_t>(row[first] & ~above[first]) >> 7;
                continue;
            }
            starts += static_cast<uint8_t>(row[first] & ~(above[first] | above[first + Step])) >> 7;
            starts += static_cast<uint8_t>(row[last] & ~(row[last - Step] | above[last - Step] | above[last])) >> 7;
        }
        starts += innerStarts<Step>(above, row, 2 * Step, bytes - 2 * Step);
    }
    return starts / Step;
}

// The frame the plugin returned, its bytes as they are: three equal channels in a 24-bit frame.
cv::Mat storedPixels(const hostkit::HostFrame& returned) {
    const int type = returned.depth() == FF_DEPTH_32 ? CV_8UC4 : CV_8UC3;
    return cv::Mat(static_cast<int>(returned.height()), static_cast<int>(returned.width()), type, const_cast<uint8_t*>(returned.pixels()),
                   returned.stride());
}

}  // namespace

uint64_t regionStarts(const cv::Mat& picture) {
    CV_Assert(picture.depth() == CV_8U && (picture.channels() == 1 || picture.channels() == 3));
    if (picture.rows < 3 || picture.cols < 3) return 0;
    return picture.channels() == 1 ? startsOf<1>(picture) : startsOf<3>(picture);
}

struct OutlineCap::Storage {
    CvMemStorage* memory = cvCreateMemStorage(0);
    ~Storage() { cvReleaseMemStorage(&memory); }
};

std::unique_ptr<OutlineCap> OutlineCap::forPlugin(const std::vector<hostkit::ParameterInfo>& parameters) {
    const auto find = [&](const char* name) -> std::optional<uint32_t> {
        for (const auto& p : parameters)
            if (p.name == name) return p.index;
        return std::nullopt;
    };
    const auto threshold = find("Threshold"), invert = find("Invert"), cleanse = find("Cleanse"), show = find("Show Contours"),
               cap = find("Max Countours");
    if (!threshold || !invert || !cleanse || !show || !cap) return nullptr;
    return std::unique_ptr<OutlineCap>(new OutlineCap({*threshold, *invert, *cleanse, *show, *cap}));
}

OutlineCap::OutlineCap(Indices indices) : indices_(indices), storage_(std::make_unique<Storage>()) {}

OutlineCap::~OutlineCap() = default;

bool OutlineCap::needsInput(const hostkit::Instance& instance) const {
    return verdictOf("Show Contours", instance.parameter(indices_.showContours)) != 0.0;
}

// The returned frame's first channel when nothing was drawn on it; else the input made black and
// white as the plugin makes it.
cv::Mat& OutlineCap::pictureOf(const hostkit::Instance& instance, const cv::Mat* input, const hostkit::HostFrame& returned) {
    pictureMade_ = true;
    if (!input) {
        cv::extractChannel(storedPixels(returned), picture_, 0);
        return picture_;
    }
    cv::cvtColor(*input, gray_, cv::COLOR_BGR2GRAY);
    const double level = thresholdFor(verdictOf("Threshold", instance.parameter(indices_.threshold)));
    cv::threshold(gray_, picture_, level, 255.0, cv::THRESH_BINARY);
    if (verdictOf("Invert", instance.parameter(indices_.invert)) != 0.0) cv::bitwise_not(picture_, picture_);
    if (verdictOf("Cleanse", instance.parameter(indices_.cleanse)) != 0.0) {
        cv::medianBlur(picture_, gray_, 9);
        std::swap(gray_, picture_);
    }
    return picture_;
}

// The finder clears the outermost pixels and marks the picture as it goes; the picture is the host's own.
uint64_t OutlineCap::outlinesIn(cv::Mat& picture) {
    cvClearMemStorage(storage_->memory);
    IplImage header = cvIplImage(picture);
    CvSeq* first = nullptr;
    const int found = cvFindContours(&header, storage_->memory, &first, sizeof(CvContour), CV_RETR_LIST, CV_CHAIN_CODE, cvPoint(0, 0));
    return found > 0 ? static_cast<uint64_t>(found) : 0;
}


// With fewer than N blobs published, the bounds tell most frames apart without a count; the
// returned 24-bit frame is read as it is, without taking its first channel out.
bool OutlineCap::nothingDropped(const hostkit::Instance& instance, size_t blobs, uint64_t taken, const cv::Mat* input,
                                const hostkit::HostFrame& returned) {
    const cv::Mat stored = input ? cv::Mat() : storedPixels(returned);
    const cv::Mat& picture = !input && stored.channels() == 3 ? stored : pictureOf(instance, input, returned);
    const auto white = static_cast<uint64_t>(cv::countNonZero(picture.reshape(1))) / static_cast<uint64_t>(picture.channels());
    return blobs + white < taken || blobs + regionStarts(picture) < taken;
}

uint64_t OutlineCap::dropped(const hostkit::Instance& instance, size_t blobs, const cv::Mat* input, const hostkit::HostFrame& returned) {
    ++seen_;
    const double cap = verdictOf("Max Countours", instance.parameter(indices_.maxContours));
    const uint64_t taken = cap > 0.0 ? static_cast<uint64_t>(cap) : 0;
    try {
        pictureMade_ = false;
        if (blobs < taken && nothingDropped(instance, blobs, taken, input, returned)) return 0;
        cv::Mat& picture = pictureMade_ ? picture_ : pictureOf(instance, input, returned);
        clearOutermostPixels(picture);
        ++counted_;
        const uint64_t found = outlinesIn(picture);
        return found > taken ? found - taken : 0;
    } catch (const cv::Exception&) {
        return 0;  // a picture OpenCV cannot take: nothing is known, nothing is claimed
    }
}

}  // namespace velsark::host
