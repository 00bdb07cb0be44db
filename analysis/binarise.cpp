// Frame binarisation: the host's colour frame to the black-and-white work image and back.
#include "cvmod_errors.h"
#include "stages.h"

#include <cstdint>
#include <vector>

namespace velsark {
namespace {

int toGrayCode(const IplImage& frame) { return frame.nChannels == 4 ? CV_BGRA2GRAY : CV_BGR2GRAY; }
int fromGrayCode(const IplImage& frame) { return frame.nChannels == 4 ? CV_GRAY2BGRA : CV_GRAY2BGR; }

void invertImage(IplImage& image) {
    for (int y = 0; y < image.height; ++y) {
        auto* row = reinterpret_cast<uint8_t*>(image.imageData + static_cast<ptrdiff_t>(y) * image.widthStep);
        for (int x = 0; x < image.width; ++x) row[x] = row[x] == 0 ? 255 : 0;
    }
}

constexpr int kCleanseRadius = 4;             // a 9 x 9 window
constexpr int kCleanseMajority = 41;          // of its 81 pixels

int clampIndex(int i, int size) { return i < 0 ? 0 : (i >= size ? size - 1 : i); }

const uint8_t* rowOf(const IplImage& image, int y) {
    return reinterpret_cast<const uint8_t*>(image.imageData + static_cast<ptrdiff_t>(y) * image.widthStep);
}
uint8_t* rowOf(IplImage& image, int y) {
    return reinterpret_cast<uint8_t*>(image.imageData + static_cast<ptrdiff_t>(y) * image.widthStep);
}

// The loops below are plain element-wise arithmetic, written so that the compiler turns them into
// vector code; the pointers never overlap.
void addSetPixels(const uint8_t* __restrict in, uint8_t* __restrict counts, int width) {
    for (int x = 0; x < width; ++x) counts[x] = static_cast<uint8_t>(counts[x] + (in[x] != 0));
}

void slideColumnCounts(const uint8_t* __restrict entering, const uint8_t* __restrict leaving,
                       uint8_t* __restrict counts, int width) {
    for (int x = 0; x < width; ++x)
        counts[x] = static_cast<uint8_t>(counts[x] + (entering[x] != 0) - (leaving[x] != 0));
}

// counts[-radius .. width - 1 + radius] hold the column counts, margins included.
void writeMajority(const uint8_t* __restrict counts, uint8_t* __restrict out, int width) {
    for (int x = 0; x < width; ++x) {
        const uint8_t* c = counts + x;
        // At most 81: the byte sum is exact.
        const uint8_t sum = static_cast<uint8_t>(c[-4] + c[-3] + c[-2] + c[-1] + c[0] + c[1] + c[2] + c[3] + c[4]);
        out[x] = sum >= kCleanseMajority ? 255 : 0;
    }
}

// The 9 x 9 median of a two-valued picture, replicated border: a pixel is 255 exactly when at least
// 41 of the 81 pixels of its window are. Counting gives that picture at a fraction of a median's cost.
void cleanseTwoValued(const IplImage& source, IplImage& destination, std::vector<uint8_t>& columnCounts) {
    const int width = source.width, height = source.height;
    if (width <= 0 || height <= 0) return;
    static_assert(kCleanseRadius == 4, "writeMajority sums a 9-wide window");
    // columnCounts[x + radius] counts the set pixels of column x over the window's rows; the margins
    // repeat the edge columns, which is the replicated border across x.
    columnCounts.assign(static_cast<size_t>(width) + 2 * kCleanseRadius, 0);
    uint8_t* counts = columnCounts.data() + kCleanseRadius;
    for (int dy = -kCleanseRadius; dy <= kCleanseRadius; ++dy) addSetPixels(rowOf(source, clampIndex(dy, height)), counts, width);
    for (int y = 0; y < height; ++y) {
        for (int m = 1; m <= kCleanseRadius; ++m) {
            counts[-m] = counts[0];
            counts[width - 1 + m] = counts[width - 1];
        }
        writeMajority(counts, rowOf(destination, y), width);
        if (y + 1 == height) break;
        slideColumnCounts(rowOf(source, clampIndex(y + 1 + kCleanseRadius, height)),
                          rowOf(source, clampIndex(y - kCleanseRadius, height)), counts, width);
    }
}

// cvThreshold floors the level to an int, which for NaN and beyond the int range comes out so low
// that the whole frame turns white. No gray value is greater than a level of 255 or more, or NaN, and
// every one is greater than a level below 0; 255 and -1 give OpenCV those two pictures, and the
// levels in between pass unchanged.
double levelForOpenCV(double level) {
    if (!(level < 255.0)) return 255.0;
    if (level < 0.0) return -1.0;
    return level;
}

}  // namespace

FrameGeometry wrapHostFrame(PluginInstance& instance, void* frame) {
    IplImage& header = *instance.frameImage;
    header.origin = IPL_ORIGIN_BL;
    header.imageData = static_cast<char*>(frame);
    return {static_cast<float>(header.width), static_cast<float>(header.height)};
}

void binariseFrame(PluginInstance& instance, const FrameSettings& settings) {
    IplImage* frame = instance.frameImage.get();
    IplImage* gray = instance.grayImage.get();
    cvmod::guarded([&] { cvCvtColor(frame, gray, toGrayCode(*frame)); });

    const double level = levelForOpenCV(settings.thresholdLevel);
    cvmod::guarded([&] { cvThreshold(gray, gray, level, 255.0, CV_THRESH_BINARY); });

    if (settings.invert) invertImage(*gray);
    if (settings.cleanse) {
        IplImage* scratch = instance.scratchImage.get();
        // The picture is two-valued here, so a window count gives exactly the 9 x 9 median.
        cleanseTwoValued(*gray, *scratch, instance.cleanseCounts);
        cvmod::guarded([&] { cvCopy(scratch, gray, nullptr); });
    }
    // Before the contour finder, which alters the work image it is given.
    cvmod::guarded([&] { cvCvtColor(gray, frame, fromGrayCode(*frame)); });
}

}  // namespace velsark
