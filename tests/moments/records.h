// Moments records for the moments tests: fields by position, all-zero and filled records, field names.
#pragma once

#include <opencv2/imgproc/types_c.h>

#include <cstring>

namespace momtest {

// Copying bytes avoids a double* cast and its aliasing trouble. Nothing checks index, so it must
// stay within 0 to 17; index 3 reads from byte 24, m20.
inline double field(const CvMoments& m, int index) {
    double v;
    std::memcpy(&v, reinterpret_cast<const unsigned char*>(&m) + index * sizeof(double), sizeof v);
    return v;
}

// Negative zero counts as zero, while a NaN in a field makes the answer false.
inline bool allZero(const CvMoments& m) {
    for (int i = 0; i < 18; ++i)
        if (field(m, i) != 0.0) return false;
    return true;
}

inline CvMoments filledWith(double value) {
    CvMoments m;
    for (int i = 0; i < 18; ++i)
        std::memcpy(reinterpret_cast<unsigned char*>(&m) + i * sizeof(double), &value, sizeof value);
    return m;
}

// Order must follow the struct's layout, since field() uses the same index.
inline const char* const kFieldNames[18] = {"m00",  "m10",  "m01",  "m20",  "m11",  "m02",
                                            "m30",  "m21",  "m12",  "m03",  "mu20", "mu11",
                                            "mu02", "mu30", "mu21", "mu12", "mu03", "inv_sqrt_m00"};

}  // namespace momtest
