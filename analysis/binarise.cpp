// Frame binarisation: the host's colour frame to the black-and-white work image and back.
#include "cvmod_errors.h"
#include "stages.h"

#include <cmath>
#include <cstdint>

namespace velsark {
namespace {

bool isOn(const PluginInstance& instance, ParameterIndex index) { return instance.params[index].value.load() > 0.0f; }

int toGrayCode(const IplImage& frame) { return frame.nChannels == 4 ? CV_BGRA2GRAY : CV_BGR2GRAY; }
int fromGrayCode(const IplImage& frame) { return frame.nChannels == 4 ? CV_GRAY2BGRA : CV_GRAY2BGR; }

void invertImage(IplImage& image) {
    for (int y = 0; y < image.height; ++y) {
        auto* row = reinterpret_cast<uint8_t*>(image.imageData + static_cast<ptrdiff_t>(y) * image.widthStep);
        for (int x = 0; x < image.width; ++x) row[x] = row[x] == 0 ? 255 : 0;
    }
}

}  // namespace

int32_t truncateSetting(double value) {
    if (std::isnan(value)) return 0;
    if (value >= 2147483647.0) return INT32_MAX;
    if (value <= -2147483648.0) return INT32_MIN;
    return static_cast<int32_t>(value);
}

FrameGeometry wrapHostFrame(PluginInstance& instance, void* frame) {
    IplImage& header = *instance.frameImage;
    header.origin = IPL_ORIGIN_BL;
    header.imageData = static_cast<char*>(frame);
    return {static_cast<float>(header.width), static_cast<float>(header.height)};
}

void binariseFrame(PluginInstance& instance) {
    IplImage* frame = instance.frameImage.get();
    IplImage* gray = instance.grayImage.get();
    cvmod::guarded([&] { cvCvtColor(frame, gray, toGrayCode(*frame)); });

    // 255 times the float setting is exact in double, so 0.5 gives the level 127.5.
    const double level = 255.0 * static_cast<double>(instance.params[kThreshold].value.load());
    cvmod::guarded([&] { cvThreshold(gray, gray, level, 255.0, CV_THRESH_BINARY); });

    if (isOn(instance, kInvert)) invertImage(*gray);
    if (isOn(instance, kCleanse)) {
        IplImage* scratch = instance.scratchImage.get();
        cvmod::guarded([&] { cvSmooth(gray, scratch, CV_MEDIAN, 9, 9, 0.0, 0.0); });
        cvmod::guarded([&] { cvCopy(scratch, gray, nullptr); });
    }
    // Before the contour finder, which alters the work image it is given.
    cvmod::guarded([&] { cvCvtColor(gray, frame, fromGrayCode(*frame)); });
}

}  // namespace velsark
