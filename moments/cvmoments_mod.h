// cvmoments_mod: moments up to order three of contours (on frame-scaled coordinates) and of raster
// arrays (by 32 x 32 tiles), with the classic derived-moment accessors.
//
// Contour points (x, y) of integer contours are mapped to (x / width - 0.5, y / height - 0.5) before
// they are summed, so a blob's moments come out in frame units whatever the frame size; the mapping
// is skipped when width or height is 0, and never applies to float points or raster arrays.
//
// Failures are reported through cvmod::cvError (errors/cvmod_errors.h) with the function name
// "cvMoments" (or the accessor's own name) and the source name cvmoments_mod, then the call returns.
// The error status is per thread; the mode and the callback are process-wide. The functions keep no
// state between calls but constant kernel tables, so they may run on any thread on distinct records.
#pragma once

#include <opencv2/core/types_c.h>
#include <opencv2/imgproc/types_c.h>

namespace cvmod {

void cvMomentsScaled(const CvArr* arr, CvMoments* moments, float width, float height, int binary);

void cvGetHuMoments(CvMoments* moments, CvHuMoments* hu);
double cvGetSpatialMoment(CvMoments* moments, int x_order, int y_order);
double cvGetCentralMoment(CvMoments* moments, int x_order, int y_order);
double cvGetCentralNormalizedMoment(CvMoments* moments, int x_order, int y_order);

}  // namespace cvmod
