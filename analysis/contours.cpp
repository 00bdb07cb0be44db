// The contour stage (find, cap, moments, blob count) and the drawing of one blob's contour.
#include "cvmod_errors.h"
#include "cvmoments_mod.h"
#include "stages.h"

#include <algorithm>
#include <cstring>

namespace velsark {
namespace {

// Outer borders red, hole borders green, in blue-green-red(-alpha) order; the alpha of a 32-bit
// frame is opaque, a 24-bit frame has no fourth channel.
const CvScalar kOuterColour = cvScalar(0, 0, 255, 255);
const CvScalar kHoleColour = cvScalar(0, 255, 0, 255);

CvSeq* nextContour(CvSeq* contour) { return contour == nullptr ? nullptr : contour->h_next; }

void clearStorage(PluginInstance& instance) {
    CvMemStorage* storage = instance.storage.get();
    cvmod::guarded([&] { cvClearMemStorage(storage); });
}

// The finder fails on an image without pixels, and a failing finder leaks what it had begun.
bool hasPixels(const IplImage* image) { return image != nullptr && image->width > 0 && image->height > 0; }

int32_t findContourList(PluginInstance& instance) {
    CvMemStorage* storage = instance.storage.get();
    // A failing finder leaves no list and no count.
    instance.contourCursor = nullptr;
    int found = 0;
    if (!hasPixels(instance.grayImage.get())) return found;
    cvmod::guarded([&] {
        found = cvFindContours(instance.grayImage.get(), storage, &instance.contourCursor, sizeof(CvContour),
                               CV_RETR_LIST, CV_CHAIN_APPROX_SIMPLE, cvPoint(0, 0));
    });
    if (found < 1) instance.contourCursor = nullptr;
    return found;
}

// Zeroed records: a record whose moments call fails stays "no blob".
void replaceMoments(PluginInstance& instance) {
    const size_t records = instance.contourCount > 0 ? static_cast<size_t>(instance.contourCount) : 0;
    instance.moments.resize(records);
    if (records != 0) std::memset(instance.moments.data(), 0, records * sizeof(CvMoments));
}

void contourMoments(CvSeq* contour, CvMoments& record, bool scaled, FrameGeometry geometry) {
    if (!scaled)
        cvmod::guarded([&] { cvMoments(contour, &record, 0); });
    else
        cvmod::guarded([&] { cvmod::cvMomentsScaled(contour, &record, geometry.W, geometry.H, 0); });
}

// The counting pass: every taken contour's moments, and the blobs among them with their points.
void takeMomentsAndCountBlobs(PluginInstance& instance, bool scaled, FrameGeometry geometry) {
    CvSeq* contour = instance.contourListHead;
    for (int32_t i = 0; i < instance.contourCount && contour != nullptr; ++i, contour = nextContour(contour)) {
        CvMoments& record = instance.moments[static_cast<size_t>(i)];
        contourMoments(contour, record, scaled, geometry);
        if (record.m00 != 0.0) {
            instance.blobCount += 1;
            instance.totalPoints += contour->total;
        }
    }
}

}  // namespace

void extractContours(PluginInstance& instance, const FrameSettings& settings, FrameGeometry geometry) {
    clearStorage(instance);
    const int32_t found = findContourList(instance);
    instance.contourCount = std::min(found, settings.maxContours);
    replaceMoments(instance);
    instance.contourListHead = instance.contourCursor;
    instance.totalPoints = 0;
    instance.blobCount = 0;
    takeMomentsAndCountBlobs(instance, settings.scaledValues, geometry);
}

void drawBlobContour(PluginInstance& instance, CvSeq* contour, int32_t thickness) {
    // The contour's own colour as both colours: a filled contour takes the external colour whatever
    // its kind, so a hole border would otherwise be filled red.
    const CvScalar colour = CV_IS_SEQ_HOLE(contour) ? kHoleColour : kOuterColour;
    IplImage* frame = instance.frameImage.get();
    cvmod::guarded([&] { cvDrawContours(frame, contour, colour, colour, 0, thickness, CV_AA, cvPoint(0, 0)); });
}

}  // namespace velsark
