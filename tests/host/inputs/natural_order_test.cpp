// Images of a folder or a glob are read in natural order: runs of digits compare by their value.
#include "inputs/inputs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using namespace velsark::host;

TEST(NaturalOrder, NumbersInNamesCompareByValue) {
    std::vector<std::string> names = {"frame10.png", "frame2.png", "frame1.png", "a/frame3.png", "frame02.png", "frame.png", "Frame9.png",
                                      "frame2b.png", "frame99999999999999999999.png", "frame100000000000000000000.png"};
    std::sort(names.begin(), names.end(), naturalLess);
    EXPECT_EQ(names, (std::vector<std::string>{"Frame9.png", "a/frame3.png", "frame.png", "frame1.png", "frame02.png", "frame2.png",
                                               "frame2b.png", "frame10.png", "frame99999999999999999999.png",
                                               "frame100000000000000000000.png"}));
}

}  // namespace
