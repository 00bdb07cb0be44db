// tracks.png: the last returned frame with each identifier's path of centres in its own colour.
#pragma once

#include "blobs_writer.h"
#include "frame_record.h"

#include <opencv2/core.hpp>

#include <filesystem>
#include <map>
#include <vector>

namespace vhost {

class Tracks {
public:
    Tracks(const BlobColumns& columns, cv::Size frameSize);
    // scaledCentres: the centres are in the frame-scaled unit square (x / W - 0.5, y / H - 0.5)
    // rather than measured from the frame centre in frame heights.
    void add(const FrameRecord& record, bool scaledCentres);
    void write(const std::filesystem::path& folder, const cv::Mat& lastFrame) const;

private:
    struct Stop {
        long frame;
        cv::Point2d at;  // top-down pixels
    };
    cv::Point2d toPixels(float x, float y, bool scaled) const;
    BlobColumns columns_;
    cv::Size size_;
    std::map<long, std::vector<Stop>> paths_;  // by identifier
};

}  // namespace vhost
