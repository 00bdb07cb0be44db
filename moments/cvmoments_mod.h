// cvmoments_mod: moments up to order three of contours (on frame-scaled coordinates) and of raster
// arrays (by 32 x 32 tiles), with the classic derived-moment accessors.
//
// Contour points (x, y) of integer contours are mapped to (x / width - 0.5, y / height - 0.5) before
// they are summed, so a blob's moments come out in frame units whatever the frame size; the mapping
// is skipped when width or height is 0, and never applies to float points or raster arrays. A one-row
// or one-column matrix of integer or float point pairs is taken as a contour. Raster arrays of 8-bit,
// 16-bit and float depths (one channel, or a channel of interest) are summed in pixel units; `binary`
// nonzero counts every nonzero pixel as 1.
//
// Failures are reported through cvmod::cvError (errors/cvmod_errors.h) with the function name
// "cvMoments" (or the accessor's own name), the file "moments/cvmoments_mod.cpp" and a fixed line,
// then the call returns (in silent mode; otherwise the report throws cv::Exception). The error status
// is per thread and sticky; the mode and the callback are process-wide. The module keeps no state of
// its own (its kernel tables are constants), so calls may run on any thread on distinct records.
#pragma once

#include <opencv2/core/types_c.h>
#include <opencv2/imgproc/types_c.h>

namespace cvmod {

void cvMomentsScaled(const CvArr* arr, CvMoments* moments, float width, float height, int binary);

// The contour path of cvMomentsScaled for a closed contour of `count` integer points held in an array
// (as a contour finder writes them): the record that cvMomentsScaled gives for a point sequence of
// the same points, bit for bit, without making one. A null record is reported as by the entry.
void cvMomentsScaledOfPoints(const CvPoint* points, int count, CvMoments* moments, float width, float height);

void cvGetHuMoments(CvMoments* moments, CvHuMoments* hu);
double cvGetSpatialMoment(CvMoments* moments, int x_order, int y_order);
double cvGetCentralMoment(CvMoments* moments, int x_order, int y_order);
double cvGetCentralNormalizedMoment(CvMoments* moments, int x_order, int y_order);

}  // namespace cvmod
