// The kit against the built plugin file: frames reach it upright at odd widths, names find the rows
// of its tables, instances and lock holds clean up after themselves.
#include "built_plugin.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <set>
#include <utility>

using namespace velsark;  // hostkit::

namespace {

const hostkit::PluginFile& plugin() { return testsupport::builtPlugin(); }

using Point = std::pair<int, int>;

// A filled rectangle, columns 5 to 14 and rows 3 to 8 of a top-down 37 x 21 picture (a 24-bit row
// of 111 bytes is padded to 112): the plugin must find its four corners, rows counted from the
// bottom row, where the frame starts.
TEST(KitFrames, ReachThePluginUprightAtAnOddWidthAndBothDepths) {
    constexpr int kWidth = 37, kHeight = 21;
    cv::Mat picture(kHeight, kWidth, CV_8UC3, cv::Scalar::all(0));
    cv::rectangle(picture, cv::Point(5, 3), cv::Point(14, 8), cv::Scalar::all(255), cv::FILLED);
    const std::set<Point> corners = {{5, kHeight - 1 - 3}, {14, kHeight - 1 - 3}, {5, kHeight - 1 - 8}, {14, kHeight - 1 - 8}};
    for (const hostkit::BitDepth depth : {FF_DEPTH_24, FF_DEPTH_32}) {
        const hostkit::Instance instance(plugin(), kWidth, kHeight, depth);
        hostkit::HostFrame frame(kWidth, kHeight, depth);
        frame.load(picture);
        ASSERT_TRUE(instance.processFrame(frame.pixels()));
        EXPECT_EQ(instance.spread("Contours BinSize"), std::vector<float>{4.0f}) << "depth code " << depth;
        const std::vector<float> xs = instance.spread("Contours X"), ys = instance.spread("Contours Y");
        ASSERT_EQ(xs.size(), ys.size());
        std::set<Point> found;
        for (size_t k = 0; k < xs.size(); ++k)  // x / W - 0.5 and y / H - 0.5
            found.insert({cvRound((xs[k] + 0.5) * kWidth), cvRound((ys[k] + 0.5) * kHeight)});
        EXPECT_EQ(found, corners) << "depth code " << depth;
        // The black-and-white picture the plugin wrote back is the input itself.
        EXPECT_EQ(cv::norm(frame.picture(), picture, cv::NORM_INF), 0.0) << "depth code " << depth;
    }
}

TEST(KitNames, FindTheRowsOfThePluginsTablesByTheirExactNames) {
    const std::pair<const char*, uint32_t> parameters[] = {
        {"Threshold", 0}, {"Invert", 1},        {"Cleanse", 2},   {"Show Contours", 3},
        {"Thickness", 4}, {"Scaled Values", 5}, {"Unique ID", 6}, {"Max Countours", 7}};
    for (const auto& [name, index] : parameters) EXPECT_EQ(plugin().parameterIndex(name), index) << name;
    const std::pair<const char*, uint32_t> outputs[] = {
        {"Contours X", 0}, {"Contours Y", 1}, {"Contours BinSize", 2}, {"X", 3},    {"Y", 4},
        {"Width", 5},      {"Height", 6},     {"Orientation", 7},      {"Area", 8}, {"ID", 9}};
    for (const auto& [name, index] : outputs) EXPECT_EQ(plugin().outputIndex(name), index) << name;

    for (const char* unknown : {"Max Contours", "threshold", "Threshold ", "", "Contours X"}) {
        EXPECT_FALSE(plugin().findParameter(unknown)) << unknown;
        try {
            plugin().parameterIndex(unknown);
            ADD_FAILURE() << "no error for \"" << unknown << "\"";
        } catch (const hostkit::Error& error) {
            const std::string message = error.what();
            EXPECT_NE(message.find("unknown parameter \"" + std::string(unknown) + "\""), std::string::npos) << message;
            EXPECT_NE(message.find("\"Max Countours\""), std::string::npos) << message;  // the valid names follow
        }
    }
    EXPECT_FALSE(plugin().findOutput("Threshold"));
    EXPECT_THROW(plugin().outputIndex("Blobs"), hostkit::Error);
}

TEST(KitInstances, SetAndReadParametersByName) {
    const hostkit::Instance instance(plugin(), 8, 8);
    EXPECT_EQ(instance.parameter("Threshold"), 0.5f);
    EXPECT_TRUE(instance.setParameter("Max Countours", 50.0f));
    EXPECT_EQ(hostkit::floatOf(instance.call(FF_GETPARAMETER, hostkit::numberWord(7))), 50.0f);
    EXPECT_THROW(instance.setParameter("Max Contours", 1.0f), hostkit::Error);
    for (uint32_t i = 0; i < 8; ++i)  // the unknown name changed nothing
        EXPECT_EQ(instance.parameter(i), i == 7 ? 50.0f : hostkit::floatOf(plugin().call(FF_GETPARAMETERDEFAULT, hostkit::numberWord(i))));
}

TEST(KitInstances, GoAwayWithTheirObjectAndRefusedFormatsThrow) {
    uint32_t id = 0;
    {
        const hostkit::Instance instance(plugin(), 4, 4);
        id = instance.id();
        EXPECT_NE(hostkit::numberOf(plugin().call(FF_GETPARAMETER, hostkit::numberWord(0), hostkit::numberWord(id))), FF_FAIL);
    }
    EXPECT_EQ(hostkit::numberOf(plugin().call(FF_GETPARAMETER, hostkit::numberWord(0), hostkit::numberWord(id))), FF_FAIL);
    try {
        hostkit::Instance refused(plugin(), 4, 4, static_cast<hostkit::BitDepth>(3));
        ADD_FAILURE() << "bit-depth code 3 made an instance";
    } catch (const hostkit::Error& error) {
        EXPECT_NE(std::string(error.what()).find("does not take 4x4"), std::string::npos) << error.what();
    }
}

TEST(KitInstances, LockHoldsReleaseWhatTheyTook) {
    const hostkit::Instance instance(plugin(), 16, 16);
    {
        const hostkit::Instance::Hold hold(instance);
        ASSERT_TRUE(hold.taken());
        EXPECT_TRUE(instance.unlock());  // held once, by this thread
        ASSERT_TRUE(instance.lock());    // and again, for the hold to release
    }
    EXPECT_FALSE(instance.unlock());  // released: nobody holds it now

    cv::Mat picture(16, 16, CV_8UC3, cv::Scalar::all(0));
    cv::circle(picture, cv::Point(8, 8), 4, cv::Scalar::all(255), cv::FILLED);
    hostkit::HostFrame frame(16, 16);
    frame.load(picture);
    ASSERT_TRUE(instance.processFrame(frame.pixels()));
    const auto spreads = instance.readOutputs();
    ASSERT_EQ(spreads.size(), 10u);
    for (uint32_t k = 0; k < 10; ++k) EXPECT_EQ(spreads[k], instance.spread(k)) << k;
    EXPECT_EQ(spreads[plugin().outputIndex("ID")], std::vector<float>{0.0f});
    EXPECT_FALSE(instance.unlock());  // the read let go of the lock
}

}  // namespace
