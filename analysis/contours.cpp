// The contour stage (find, cap, moments, blob count) and the drawing of one blob's contour.
#include "cvmod_errors.h"
#include "cvmoments_mod.h"
#include "frame_work.h"
#include "stages.h"

#include <opencv2/imgproc.hpp>
#include <opencv2/imgproc/imgproc_c.h>

#include <algorithm>
#include <cstring>

namespace velsark {
namespace {

// Outer borders red, hole borders green, in blue-green-red(-alpha) order; the alpha of a 32-bit
// frame is opaque, a 24-bit frame has no fourth channel.
constexpr uint8_t kOuterColour[4] = {0, 0, 255, 255};
constexpr uint8_t kHoleColour[4] = {0, 255, 0, 255};

// Zeroed records: a record whose moments call fails stays "no blob".
void replaceMoments(PluginInstance& instance) {
    const size_t records = instance.contourCount > 0 ? static_cast<size_t>(instance.contourCount) : 0;
    instance.moments.resize(records);
    if (records != 0) std::memset(static_cast<void*>(instance.moments.data()), 0, records * sizeof(CvMoments));
}

// cvMoments of a contour, without the sequence: OpenCV turns the sequence into a point matrix and
// takes cv::moments of it, which is what is done here on the points where they are.
void pixelMoments(const CvPoint* points, int count, CvMoments& record) {
    cvmod::guarded([&] {
        const cv::Mat matrix(count, 1, CV_32SC2, const_cast<CvPoint*>(points));
        record = cvMoments(cv::moments(matrix, false));
    });
}

// The counting pass: every taken contour's moments, and the blobs among them with their points.
void takeMomentsAndCountBlobs(PluginInstance& instance, const ContourList& contours, bool scaled,
                              FrameGeometry geometry) {
    for (int32_t i = 0; i < instance.contourCount; ++i) {
        const ContourSpan& contour = contours.contours[static_cast<size_t>(i)];
        CvMoments& record = instance.moments[static_cast<size_t>(i)];
        const CvPoint* points = contours.pointsOf(contour);
        if (!scaled)
            pixelMoments(points, contour.count, record);
        else
            cvmod::cvMomentsScaledOfPoints(points, contour.count, &record, geometry.W, geometry.H);
        if (record.m00 != 0.0) {
            instance.blobCount += 1;
            instance.totalPoints += contour.count;
        }
    }
}

}  // namespace

void extractContours(PluginInstance& instance, const FrameSettings& settings, FrameGeometry geometry) {
    FrameWork& work = frameWork(instance);
    const int32_t found = work.finder.find(work.picture, work.contours);
    instance.contoursFound = found;
    instance.contourCount = std::min(found, settings.maxContours);
    replaceMoments(instance);
    instance.totalPoints = 0;
    instance.blobCount = 0;
    takeMomentsAndCountBlobs(instance, work.contours, settings.scaledValues, geometry);
}

void drawBlobContour(FrameWork& work, const FrameRows& rows, const CvPoint* points, int count, bool hole,
                     int32_t thickness) {
    // The contour's own colour as both of cvDrawContours' colours: a filled contour takes the external
    // colour whatever its kind, so a hole border would otherwise be filled red.
    const uint8_t* colour = hole ? kHoleColour : kOuterColour;
    const DrawingTarget target{rows.target, static_cast<size_t>(rows.targetStride), rows.width, rows.height, rows.channels};
    work.painter.draw(target, points, count, colour, thickness);
}

}  // namespace velsark
