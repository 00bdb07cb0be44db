// The buffers one instance's frames work in. Each keeps its room from frame to frame, so a steady
// stream of frames allocates nothing here after its first frame.
#pragma once

#include "binary_picture.h"
#include "contour_drawing.h"
#include "contour_finder.h"
#include "velsark_analysis.h"

#include <cstdint>
#include <vector>

namespace velsark {

// One stripe's cleaning rows: the 0 / 255 masks of the rows around the current one, and the window's
// column counts with 4 columns of margin either side.
struct CleanseRows {
    std::vector<uint8_t> masks;
    std::vector<uint8_t> counts;
    std::vector<uint8_t> zeros;  // a black row, for filling the first window
};

struct FrameWork {
    BinaryPicture picture;           // binarise -> contour finder
    ContourFinder finder;
    ContourList contours;            // this frame's contours, capped by the contour stage
    std::vector<CleanseRows> cleanse;  // one per stripe of the cleaning pass
    std::vector<uint8_t> edgeMasks;  // the masks of the rows where the stripes meet
    std::vector<uint8_t> edgesWhite; // whether each of those rows has a white pixel
    std::vector<uint8_t> drawing;    // bottom-first copy of the picture for drawing on a negative stride
    ContourPainter painter;          // "Show Contours", with the edges it has learned
};

}  // namespace velsark
