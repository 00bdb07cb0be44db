// The sizing stage and the blob loop: each blob drawn on request, then measured into the spreads.
//
// Every value that is a float in the measure's definition is rounded to float where it is formed and
// used as that float afterwards; everything else is a double. The roundings are part of the results.
#include "frame_work.h"
#include "stages.h"

#include <cmath>

namespace velsark {
namespace {

// Turns contour moments into each blob's centre, size, area and raw orientation, and writes them
// with the contour points into the output spreads. sizeOutputs must run first, because the later
// writes index raw pointers without a bounds check. drawAndMeasureBlobs then walks the contours,
// and measureBlob passes each blob through publishPoints and measureMoments. Raw orientations stay
// in the instance, where continueOrientations reads them.
constexpr double kHalfPi = 1.5707963267948966;
constexpr double kTwoPi = 6.283185307179586;

void resizeSpread(OutputSpread& spread, int32_t count) {
    spread.values.resize(static_cast<size_t>(count));
    spread.count = count;
}

float* spreadAt(PluginInstance& instance, OutputIndex output) { return instance.outputs[output].values.data(); }

// The contour's points, x_k / W - 0.5 and y_k / H - 0.5, from the running index j on.
void publishPoints(PluginInstance& instance, const CvPoint* points, int n, int32_t& j, FrameGeometry geometry) {
    float* xs = spreadAt(instance, kContoursX);
    float* ys = spreadAt(instance, kContoursY);
    // Doubles, so that integer coordinates divide without truncation: x = 480 in a width of 640
    // gives 0.75 - 0.5 = 0.25.
    const double W = geometry.W, H = geometry.H;
    for (int k = 0; k < n; ++k, ++j) {
        xs[j] = static_cast<float>(points[k].x / W - 0.5);
        ys[j] = static_cast<float>(points[k].y / H - 0.5);
    }
}

// j comes by reference because publishPoints moves it on by n, so the blobs' points lie end to end
// in one run; the bin size n lets a reader cut that run up again.
void measureBlob(PluginInstance& instance, const CvPoint* points, int n, const CvMoments& moments, int32_t d,
                 int32_t& j, FrameGeometry geometry, float aspect, bool scaled) {
    publishPoints(instance, points, n, j, geometry);
    const BlobMeasure blob = measureMoments(moments, geometry, aspect, scaled);
    spreadAt(instance, kContoursBinSize)[d] = static_cast<float>(n);
    spreadAt(instance, kCentreX)[d] = blob.x;
    spreadAt(instance, kCentreY)[d] = blob.y;
    instance.currCentroids[static_cast<size_t>(d)] = BlobPoint{blob.x, blob.y};
    spreadAt(instance, kWidth)[d] = blob.width;
    spreadAt(instance, kHeight)[d] = blob.height;
    spreadAt(instance, kArea)[d] = blob.area;
    instance.rawOrientation[static_cast<size_t>(d)] = blob.rawOrientation;
}

}  // namespace

// blobCount and totalPoints must cover the contours with nonzero m00 and their points, or the
// writes of drawAndMeasureBlobs run past the end.
void sizeOutputs(PluginInstance& instance) {
    resizeSpread(instance.outputs[kContoursX], instance.totalPoints);
    resizeSpread(instance.outputs[kContoursY], instance.totalPoints);
    for (uint32_t k = kContoursBinSize; k < kOutputCount; ++k) resizeSpread(instance.outputs[k], instance.blobCount);
    const size_t blobs = static_cast<size_t>(instance.blobCount);
    instance.currCentroids.resize(blobs);
    instance.currIds.resize(blobs);
    instance.matchIndex.resize(blobs);
    instance.orientationValue.resize(blobs);
    instance.rawOrientation.resize(blobs);
    instance.turns.resize(blobs);
}

BlobMeasure measureMoments(const CvMoments& M, FrameGeometry geometry, float aspect, bool scaled) {
    const double W = geometry.W, H = geometry.H, A = aspect;
    BlobMeasure blob{};
    const float inv = static_cast<float>(1.0 / M.m00);

    // Centre.
    if (!scaled) {
        // The aspect W / H puts x in the same unit as y, the frame height: in 640 x 480 a centre
        // at (480, 120) gives x = 0.25 * 1.3333 = 0.3333 and y = -0.25.
        blob.x = static_cast<float>(((inv * M.m10) / W - 0.5) * A);
        blob.y = static_cast<float>((inv * M.m01) / H - 0.5);
    } else {
        blob.x = static_cast<float>(inv * M.m10);
        blob.y = static_cast<float>(inv * M.m01);
    }

    // Normalized central moments, and the major axis direction from them.
    const float u20 = static_cast<float>(inv * M.mu20);
    const float u11 = static_cast<float>(inv * M.mu11);
    const float u02 = static_cast<float>(inv * M.mu02);
    const double u20MinusU02 = static_cast<double>(u20) - static_cast<double>(u02);
    const float s = static_cast<float>(std::sqrt(4.0 * u11 * u11 + u20MinusU02 * u20MinusU02));
    // Apart from rounding, s is at least |u20 - u02|, so the second argument is not negative and
    // theta lies between -pi/2 and pi/2.
    float theta = static_cast<float>(std::atan2(2.0 * u11, s + u20MinusU02));
    const double c = static_cast<float>(std::cos(static_cast<double>(theta)));
    const double sn = static_cast<float>(std::sin(static_cast<double>(theta)));

    // Variances along and across theta, from the raw central moments.
    const float Va = static_cast<float>(c * c * M.mu20 + 2.0 * c * sn * M.mu11 + sn * sn * M.mu02);
    const float Vb = static_cast<float>(sn * sn * M.mu20 - 2.0 * c * sn * M.mu11 + c * c * M.mu02);
    // An ellipse with semi-axis a has variance a * a / 4 along it, so four standard deviations
    // give the full axis.
    const float L2 = static_cast<float>(4.0 * std::sqrt(static_cast<double>(Vb) * inv));
    const float L1 = static_cast<float>(4.0 * std::sqrt(static_cast<double>(Va) * inv));

    float minor = L2, major = L1;
    // Needed for an upright blob: with u20 = 1, u02 = 4 and u11 = 0, s is 3 and atan2(0, 0) gives
    // theta 0, the minor axis. L1 = 4 and L2 = 8 then swap, and theta becomes pi/2, or 0.25 turns.
    if (L2 > L1) {
        minor = L1;
        major = L2;
        theta = static_cast<float>(kHalfPi - theta);
    }

    if (!scaled) {
        blob.width = static_cast<float>((minor / W) * A);
        blob.height = static_cast<float>(major / H);
        blob.area = static_cast<float>(M.m00 / (W * H));
    } else {
        blob.width = minor;
        blob.height = major;
        blob.area = static_cast<float>(M.m00);
    }
    blob.rawOrientation = static_cast<float>(theta / kTwoPi);
    return blob;
}

void drawAndMeasureBlobs(PluginInstance& instance, const FrameSettings& settings, FrameGeometry geometry,
                         const FrameRows& rows) {
    FrameWork& work = frameWork(instance);
    const ContourList& contours = work.contours;
    if (settings.showContours) work.painter.newFrame();
    const float aspect = static_cast<float>(static_cast<double>(geometry.W) / geometry.H);
    int32_t j = 0;
    int32_t d = 0;
    for (int32_t i = 0; i < instance.contourCount; ++i) {
        const CvMoments& moments = instance.moments[static_cast<size_t>(i)];
        // measureMoments divides by m00, so zero must not reach it. A skipped contour is not drawn
        // and takes no slot: if the second of three is skipped, the third becomes blob 1.
        if (moments.m00 == 0.0) continue;
        const ContourSpan& contour = contours.contours[static_cast<size_t>(i)];
        const CvPoint* points = contours.pointsOf(contour);
        if (settings.showContours) drawBlobContour(work, rows, points, contour.count, contour.hole, settings.thickness);
        measureBlob(instance, points, contour.count, moments, d, j, geometry, aspect, settings.scaledValues);
        d += 1;
    }
}

}  // namespace velsark
