// How many outlines the plugin's "Max Countours" cap dropped from a frame, known exactly without a
// second call into the instance. The plugin takes the first N outlines the finder lists, zero-area
// ones among them, and publishes those that enclose area; the host counts the outlines of the same
// black-and-white picture itself and answers max(0, found - N).
//
// The picture: the returned frame holds it when "Show Contours" is off; when it is on, the drawn
// outlines cover it, so the host makes it from the input as the plugin does (gray, "Threshold",
// "Invert", "Cleanse"'s 9 x 9 median), which needs the input copied before the plugin overwrites it.
//
// The cost: counting the outlines costs about as much as the plugin's own contour stage, so it is
// paid only on frames that could have reached the cap. Outlines without area are the outer borders
// of white regions, and every white region has a first pixel in scan order whose left and three
// upper neighbours are black; with B blobs published, outlines can have been dropped only when B
// plus the count of such pixels reaches N. The gates, cheapest first: B >= N (count at once); B plus
// the white pixels below N (nothing dropped; read off the returned frame's bytes as they are); B
// plus the first pixels below N (nothing dropped); else count. The finder clears the picture's
// outermost pixels first, and so does the host.
#pragma once

#include "hostkit.h"

#include <opencv2/core.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace velsark::host {

class OutlineCap {
public:
    // For the plugin the parameter guide describes; none when it lacks a parameter the count needs.
    static std::unique_ptr<OutlineCap> forPlugin(const std::vector<hostkit::ParameterInfo>& parameters);
    ~OutlineCap();
    OutlineCap(const OutlineCap&) = delete;
    OutlineCap& operator=(const OutlineCap&) = delete;

    // Before the plugin call: whether the count needs the input picture ("Show Contours" on).
    bool needsInput(const hostkit::Instance& instance) const;
    // After the plugin call, with the blobs it published, the input (top-down BGR, before the plugin
    // overwrote it; needed when needsInput() said so) and the frame it returned: outlines dropped.
    uint64_t dropped(const hostkit::Instance& instance, size_t blobs, const cv::Mat* input, const hostkit::HostFrame& returned);

    // Frames whose outlines were counted in full, of all frames seen.
    long counted() const { return counted_; }
    long seen() const { return seen_; }

private:
    struct Indices {
        uint32_t threshold, invert, cleanse, showContours, maxContours;
    };
    explicit OutlineCap(Indices indices);
    // The black-and-white picture, one channel, in picture_.
    cv::Mat& pictureOf(const hostkit::Instance& instance, const cv::Mat* input, const hostkit::HostFrame& returned);
    bool nothingDropped(const hostkit::Instance& instance, size_t blobs, uint64_t taken, const cv::Mat* input, const hostkit::HostFrame& returned);
    uint64_t outlinesIn(cv::Mat& picture);

    Indices indices_;
    cv::Mat gray_, picture_;
    bool pictureMade_ = false;  // picture_ holds this frame's picture
    struct Storage;
    std::unique_ptr<Storage> storage_;  // the finder's memory, kept from frame to frame
    long counted_ = 0, seen_ = 0;
};

// The pixels of a black-and-white picture (8-bit, 0 black and 255 white, one channel or three equal
// ones) that are white with a black left neighbour and three black upper neighbours, counted inside
// its outermost pixels, which count as black: at least one per 8-connected white region.
uint64_t regionStarts(const cv::Mat& picture);

}  // namespace velsark::host
