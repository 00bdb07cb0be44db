// The frame as OpenCV's own calls made it before the pipeline had kernels of its own: cvCvtColor,
// cvThreshold, the inversion, cvSmooth's 9 x 9 median, cvCvtColor back, cvFindContours (list, simple
// chains) into a memory storage, cvMoments or cvMomentsScaled on the sequences, cvDrawContours on the
// frame, cvCvtSeqToArray for the points, and the literal nearest-first matching. The reference that a
// whole frame of the plugin must equal bit for bit. The blob measures from a moment record and the
// settings' reading are the library's own (they are the same for both).
#pragma once

#include "cvmoments_mod.h"
#include "literal_matching.h"
#include "stages.h"

#include <opencv2/imgproc.hpp>
#include <opencv2/imgproc/imgproc_c.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <vector>

namespace reference {

using velsark::BlobPoint;
using Spreads = std::array<std::vector<float>, velsark::kOutputCount>;

class Chain {
public:
    Chain(int width, int height, int channels) : width_(width), height_(height) {
        const CvSize size = cvSize(width, height);
        frame_ = cvCreateImageHeader(size, IPL_DEPTH_8U, channels);
        gray_ = cvCreateImage(size, IPL_DEPTH_8U, 1);
        scratch_ = cvCreateImage(size, IPL_DEPTH_8U, 1);
        storage_ = cvCreateMemStorage(0);
    }
    ~Chain() {
        cvReleaseImageHeader(&frame_);
        cvReleaseImage(&gray_);
        cvReleaseImage(&scratch_);
        cvReleaseMemStorage(&storage_);
    }
    Chain(const Chain&) = delete;
    Chain& operator=(const Chain&) = delete;

    // One host frame (bottom row first, FreeFrame stride), processed in place.
    void process(uint8_t* pixels, const velsark::FrameSettings& s) {
        frame_->origin = IPL_ORIGIN_BL;
        frame_->imageData = reinterpret_cast<char*>(pixels);
        const float W = float(frame_->width), H = float(frame_->height);
        if (W > 0 && H > 0) binarise(s);

        // Contours, cap, moments, blobs.
        cvClearMemStorage(storage_);
        const int32_t previousCount = blobCount_;
        CvSeq* first = nullptr;
        int found = 0;
        if (W > 0 && H > 0)
            found = cvFindContours(gray_, storage_, &first, sizeof(CvContour), CV_RETR_LIST, CV_CHAIN_APPROX_SIMPLE,
                                   cvPoint(0, 0));
        if (found < 1) first = nullptr;
        const int32_t taken = std::min(found, s.maxContours);
        std::vector<CvSeq*> contours;
        for (CvSeq* c = first; c != nullptr && int32_t(contours.size()) < taken; c = c->h_next) contours.push_back(c);
        std::vector<CvMoments> moments(contours.size());
        size_t totalPoints = 0, blobs = 0;
        for (size_t i = 0; i < contours.size(); ++i) {
            std::memset(static_cast<void*>(&moments[i]), 0, sizeof(CvMoments));
            if (!s.scaledValues)
                cvMoments(contours[i], &moments[i], 0);
            else
                cvmod::cvMomentsScaled(contours[i], &moments[i], W, H, 0);
            if (moments[i].m00 != 0.0) ++blobs, totalPoints += size_t(contours[i]->total);
        }
        blobCount_ = int32_t(blobs);

        // The spreads and the blob loop: drawn, then measured.
        for (size_t k = 0; k < spreads.size(); ++k) spreads[k].assign(k < 2 ? totalPoints : blobs, 0.0f);
        const std::vector<BlobPoint> previousCentres = centres_;
        const std::vector<int32_t> previousIds = ids_;
        centres_.assign(blobs, BlobPoint{0, 0});
        std::vector<float> raw(blobs);
        const float aspect = float(double(W) / H);
        size_t j = 0, d = 0;
        for (size_t i = 0; i < contours.size(); ++i) {
            if (moments[i].m00 == 0.0) continue;
            CvSeq* c = contours[i];
            if (s.showContours) {
                const CvScalar colour = CV_IS_SEQ_HOLE(c) ? cvScalar(0, 255, 0, 255) : cvScalar(0, 0, 255, 255);
                cvDrawContours(frame_, c, colour, colour, 0, s.thickness, CV_AA, cvPoint(0, 0));
            }
            std::vector<CvPoint> points(size_t(c->total));
            cvCvtSeqToArray(c, points.data(), CV_WHOLE_SEQ);
            for (const CvPoint& p : points) {
                spreads[velsark::kContoursX][j] = float(p.x / double(W) - 0.5);
                spreads[velsark::kContoursY][j] = float(p.y / double(H) - 0.5);
                ++j;
            }
            const velsark::BlobMeasure m = velsark::measureMoments(moments[i], {W, H}, aspect, s.scaledValues);
            spreads[velsark::kContoursBinSize][d] = float(c->total);
            spreads[velsark::kCentreX][d] = m.x;
            spreads[velsark::kCentreY][d] = m.y;
            spreads[velsark::kWidth][d] = m.width;
            spreads[velsark::kHeight][d] = m.height;
            spreads[velsark::kArea][d] = m.area;
            centres_[d] = {m.x, m.y};
            raw[d] = m.rawOrientation;
            ++d;
        }

        // Identities, literally; orientation continuity along the matches.
        std::vector<int32_t> match(blobs, -1);
        if (first_) {
            ids_.resize(blobs);
            for (size_t k = 0; k < blobs; ++k) ids_[k] = int32_t(k);
        } else {
            const literal::LiteralResult r =
                literal::literalMatch(previousCentres, centres_, previousIds, maxId_, s.uniqueIds, true);
            ids_ = r.ids;
            match = r.match;
            maxId_ = r.maxId;
        }
        (void)previousCount;
        std::vector<float> turns(blobs, 0.0f);
        for (size_t k = 0; k < blobs; ++k) {
            if (!first_ && match[k] >= 0) {
                const size_t m = size_t(match[k]);
                turns[k] = previousTurns_[m];
                const double delta = double(raw[k]) - double(previousRaw_[m]);
                if (delta < -0.4)
                    turns[k] = float(turns[k] + 0.5);
                else if (delta > 0.4)
                    turns[k] = float(turns[k] - 0.5);
            }
            const float value = first_ ? raw[k] : float(double(raw[k]) + turns[k]);
            spreads[velsark::kOrientation][k] = float(value - 0.25);
            spreads[velsark::kId][k] = float(ids_[k]);
        }
        previousRaw_ = raw;
        previousTurns_ = turns;
        first_ = false;
    }

    Spreads spreads;

private:
    void binarise(const velsark::FrameSettings& s) {
        const bool four = frame_->nChannels == 4;
        cvCvtColor(frame_, gray_, four ? CV_BGRA2GRAY : CV_BGR2GRAY);
        // The clamp the plugin always applied: OpenCV floors the level to an int, which for NaN and
        // levels beyond the int range comes out as "everything white".
        double level = s.thresholdLevel;
        if (!(level < 255.0)) level = 255.0;
        if (level < 0.0) level = -1.0;
        cvThreshold(gray_, gray_, level, 255.0, CV_THRESH_BINARY);
        if (s.invert) {
            for (int y = 0; y < height_; ++y) {
                uint8_t* row = reinterpret_cast<uint8_t*>(gray_->imageData + size_t(y) * size_t(gray_->widthStep));
                for (int x = 0; x < width_; ++x) row[x] = row[x] == 0 ? 255 : 0;
            }
        }
        if (s.cleanse) {
            cvSmooth(gray_, scratch_, CV_MEDIAN, 9, 9, 0.0, 0.0);
            cvCopy(scratch_, gray_, nullptr);
        }
        cvCvtColor(gray_, frame_, four ? CV_GRAY2BGRA : CV_GRAY2BGR);
    }

    int width_, height_;
    IplImage* frame_;
    IplImage* gray_;
    IplImage* scratch_;
    CvMemStorage* storage_;
    bool first_ = true;
    int32_t blobCount_ = 0, maxId_ = 0;
    std::vector<BlobPoint> centres_;
    std::vector<int32_t> ids_;
    std::vector<float> previousRaw_, previousTurns_;
};

}  // namespace reference
