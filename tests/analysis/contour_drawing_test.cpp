// "Show Contours" drawing against cvDrawContours itself: the contours of random pictures, drawn one
// after the other on random backgrounds (not only black and white: earlier outlines blend into later
// ones), at every thickness the learned edges cover and beyond, filled, near the frame's edges, in 3
// and 4 channels, frame after frame while the painter learns its edges.
#include "contour_drawing.h"
#include "finder_oracle.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>
#include <opencv2/imgproc/imgproc_c.h>

#include <random>
#include <string>
#include <vector>

namespace {

// The finder's contours of a blobby random picture, as point lists.
std::vector<std::vector<CvPoint>> contoursOf(int width, int height, std::mt19937& rng) {
    cv::Mat noise(height, width, CV_8UC1), blurred;
    cv::randu(noise, 0, 256);
    cv::GaussianBlur(noise, blurred, cv::Size(0, 0), 1.0 + rng() % 4);
    velsark::BinaryPicture picture = findertest::bitPicture(blurred > 120 + int(rng() % 16));
    velsark::ContourFinder finder;
    velsark::ContourList list;
    finder.find(picture, list);
    std::vector<std::vector<CvPoint>> contours;
    for (const velsark::ContourSpan& span : list.contours)
        contours.emplace_back(list.pointsOf(span), list.pointsOf(span) + span.count);
    return contours;
}

void drawWithOpenCV(cv::Mat& image, std::vector<CvPoint>& points, const uint8_t colour[4], int thickness) {
    CvMat frame = cvMat(image);
    CvContour header;
    CvSeqBlock block;
    CvSeq* contour = cvMakeSeqHeaderForArray(CV_SEQ_POLYGON, sizeof(CvContour), sizeof(CvPoint), points.data(),
                                             int(points.size()), reinterpret_cast<CvSeq*>(&header), &block);
    const CvScalar c = cvScalar(colour[0], colour[1], colour[2], colour[3]);
    cvDrawContours(&frame, contour, c, c, 0, thickness, CV_AA, cvPoint(0, 0));
}

TEST(ContourDrawing, EveryPixelIsCvDrawContours) {
    std::mt19937 rng(8);
    const uint8_t red[4] = {0, 0, 255, 255}, green[4] = {0, 255, 0, 255};
    size_t drawings = 0, differing = 0, learned = 0;
    std::string first;
    for (int channels : {3, 4}) {
        for (int thickness : {2, 1, 3, 4, 5, -1}) {
            velsark::ContourPainter painter;  // one per run of frames, as an instance has
            for (int frame = 0; frame < 12; ++frame) {
                const int width = 40 + int(rng() % 200), height = 30 + int(rng() % 150);
                std::vector<std::vector<CvPoint>> contours = contoursOf(width, height, rng);
                cv::Mat theirs(height, width, CV_8UC(channels));
                cv::randu(theirs, 0, 256);
                cv::Mat mine = theirs.clone();
                painter.newFrame();
                for (size_t k = 0; k < contours.size(); ++k) {
                    const uint8_t* colour = k % 3 == 0 ? green : red;
                    drawWithOpenCV(theirs, contours[k], colour, thickness);
                    const velsark::DrawingTarget target{mine.data, mine.step, width, height, channels};
                    painter.draw(target, contours[k].data(), int(contours[k].size()), colour, thickness);
                }
                ++drawings;
                cv::Mat difference;
                cv::absdiff(mine, theirs, difference);
                if (cv::countNonZero(difference.reshape(1)) != 0 && differing++ == 0)
                    first = std::to_string(channels) + " channels, thickness " + std::to_string(thickness) + ", frame " +
                            std::to_string(frame);
            }
            learned += painter.learnedEdges();
        }
    }
    EXPECT_EQ(differing, 0u) << "of " << drawings << " frames; first: " << first;
    EXPECT_GT(learned, 100u) << "the learned edges took part";
}

}  // namespace
