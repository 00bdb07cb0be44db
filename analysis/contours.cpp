// The contour stage (find, cap, moments, blob count) and the drawing of one blob's contour.
#include "cvmod_errors.h"
#include "cvmoments_mod.h"
#include "frame_work.h"
#include "stages.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cstring>

namespace velsark {
namespace {

// Outer borders red, hole borders green, in blue-green-red(-alpha) order; the alpha of a 32-bit
// frame is opaque, a 24-bit frame has no fourth channel.
const CvScalar kOuterColour = cvScalar(0, 0, 255, 255);
const CvScalar kHoleColour = cvScalar(0, 255, 0, 255);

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
    instance.contourCount = std::min(found, settings.maxContours);
    replaceMoments(instance);
    instance.totalPoints = 0;
    instance.blobCount = 0;
    takeMomentsAndCountBlobs(instance, work.contours, settings.scaledValues, geometry);
}

void drawBlobContour(const FrameRows& rows, const CvPoint* points, int count, bool hole, int32_t thickness) {
    // The contour's own colour as both colours: a filled contour takes the external colour whatever
    // its kind, so a hole border would otherwise be filled red. The sequence is a header over the
    // points, as cv::drawContours makes it, with the hole flag that decides nothing else.
    const CvScalar colour = hole ? kHoleColour : kOuterColour;
    cvmod::guarded([&] {
        CvMat frame = cvMat(rows.height, rows.width, rows.channels == 4 ? CV_8UC4 : CV_8UC3, rows.target);
        frame.step = static_cast<int>(rows.targetStride);
        CvContour header;
        CvSeqBlock block;
        CvSeq* contour = cvMakeSeqHeaderForArray(CV_SEQ_POLYGON, sizeof(CvContour), sizeof(CvPoint),
                                                 const_cast<CvPoint*>(points), count, reinterpret_cast<CvSeq*>(&header),
                                                 &block);
        if (hole) contour->flags |= CV_SEQ_FLAG_HOLE;
        cvDrawContours(&frame, contour, colour, colour, 0, thickness, CV_AA, cvPoint(0, 0));
    });
}

}  // namespace velsark
