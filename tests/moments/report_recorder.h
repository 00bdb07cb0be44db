// Test fixture for the moments module: silent mode, a clean status, and every report collected.
#pragma once

#include "cvmod_errors.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc/types_c.h>

#include <cstring>
#include <string>
#include <vector>

namespace momtest {

// Owns copies of the texts, so a report stays readable after the callback's pointers are gone.
struct Report {
    int status;
    std::string func, msg, file;
    int line;
};

// userdata must be the vector SetUp registered. The three texts must not be null, because each one
// constructs a std::string.
inline int collectReport(int status, const char* func, const char* msg, const char* file, int line, void* userdata) {
    static_cast<std::vector<Report>*>(userdata)->push_back({status, func, msg, file, line});
    return 0;
}

class ReportingTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Keeps the mode it replaces so that TearDown can put it back for later tests.
        previousMode_ = cvmod::cvSetErrMode(cvmod::ErrModeSilent);
        cvmod::cvSetErrStatus(0);
        cvmod::cvRedirectError(collectReport, &reports);
    }
    void TearDown() override {
        // Unhooks the callback while reports still exists; gtest destroys the fixture after
        // TearDown, and a later error would write into a dead vector.
        cvmod::cvRedirectError(nullptr);
        cvmod::cvSetErrMode(previousMode_);
        cvmod::cvSetErrStatus(0);
    }
    // The module's own reports (inner OpenCV failures reach the callback too, under OpenCV's names).
    std::vector<Report> moduleReports() const {
        std::vector<Report> own;
        // Matches the whole path text, so a report under any other spelling is left out.
        for (const Report& r : reports)
            if (r.file == "moments/cvmoments_mod.cpp") own.push_back(r);
        return own;
    }
    void expectOneReport(int status, const char* func, const char* msg, int line) const {
        const std::vector<Report> own = moduleReports();
        // Guards the own[0] reads below. A failure leaves only this helper, and the calling test
        // carries on.
        ASSERT_EQ(own.size(), 1u);
        EXPECT_EQ(own[0].status, status);
        EXPECT_EQ(own[0].func, func);
        EXPECT_EQ(own[0].msg, msg);
        EXPECT_EQ(own[0].line, line);
        // The status must also persist after the call, so check before anything resets it.
        EXPECT_EQ(cvmod::cvGetErrStatus(), status);
    }
    std::vector<Report> reports;

private:
    int previousMode_ = 0;
};

inline double field(const CvMoments& m, int index) {
    double v;
    std::memcpy(&v, reinterpret_cast<const unsigned char*>(&m) + index * sizeof(double), sizeof v);
    return v;
}

// Compares values, not bytes: -0.0 passes and NaN fails.
inline bool allZero(const CvMoments& m) {
    for (int i = 0; i < 18; ++i)
        if (field(m, i) != 0.0) return false;
    return true;
}

inline CvMoments filledWith(double value) {
    CvMoments m;
    // Fills 18 doubles, 144 bytes, by position, so a field left unwritten by the code under test
    // still shows value.
    for (int i = 0; i < 18; ++i)
        std::memcpy(reinterpret_cast<unsigned char*>(&m) + i * sizeof(double), &value, sizeof value);
    return m;
}

// Entry i names what field(m, i) reads, for example 10 is mu20.
inline const char* const kFieldNames[18] = {"m00",  "m10",  "m01",  "m20",  "m11",  "m02",
                                            "m30",  "m21",  "m12",  "m03",  "mu20", "mu11",
                                            "mu02", "mu30", "mu21", "mu12", "mu03", "inv_sqrt_m00"};

}  // namespace momtest
