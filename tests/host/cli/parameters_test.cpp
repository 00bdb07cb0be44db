// --set takes every float literal the plugin could be sent, and warns where a value will not do what
// it seems to; the manifest records what the plugin holds.
#include "host_support.h"

#include <gtest/gtest.h>

namespace {

using namespace hosttest;

TEST(HostParameters, EveryFloatLiteralIsTakenAndTheUnusualOnesAreExplained) {
    TempFolder folder;
    const fs::path out = folder / "out";
    // Each setting with the words its warning must hold; none for plain values.
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"Threshold=1e40", {"\"Threshold\"=1e40 is beyond the range of a float; it is set as inf"}},
        {"Threshold=0.3", {}},
        {"Thickness=nan", {"\"Thickness\"=nan is outside the useful range"}},
        {"Cleanse=-inf", {"\"Cleanse\"=-inf is read as off"}},
        {"Max Countours=0", {"\"Max Countours\"=0 is outside the useful range"}},
        {"Max Countours=64.75", {"\"Max Countours\"=64.75 is read as 64"}},
        {"Show Contours=0.5", {"\"Show Contours\"=0.5 is read as on (on when > 0)"}},
        {"Unique ID=0.5", {"\"Unique ID\"=0.5 is read as off (on when truncated toward zero it is not 0)"}},
        {"Scaled Values=-1", {"\"Scaled Values\"=-1 is read as on (on when not 0)"}},
        {"Invert=0", {}},
    };
    std::vector<std::string> args = {"--limit", "1", "--frames", "none", "--out", out.string()};
    size_t expectedWarnings = 0;
    for (const auto& [setting, words] : cases) {
        args.insert(args.end(), {"--set", setting});
        expectedWarnings += words.size();
    }
    const Result run = runHost(folder, args);
    ASSERT_EQ(run.status, 0) << run.err;
    for (const auto& [setting, words] : cases)
        for (const auto& w : words) EXPECT_NE(run.err.find("velsark-host: warning: " + w), std::string::npos) << w << " in\n" << run.err;
    // Threshold's inf was replaced by 0.3, which needs no word; inf is outside 0 to 1 and says so too.
    // The cap of 64 drops outlines of the scene's specks, which the summary says as well.
    size_t warnings = 0;
    for (const auto& line : lines(run.err)) warnings += line.find("warning:") != std::string::npos;
    EXPECT_EQ(warnings, expectedWarnings + 2) << run.err;
    EXPECT_NE(run.err.find("had outlines dropped by \"Max Countours\" (64)"), std::string::npos) << run.err;

    const auto manifest = nlohmann::json::parse(readFile(out / "run.json"));
    const auto& parameters = manifest.at("parameters");
    EXPECT_EQ(parameters.at("Threshold").at("value").get<float>(), 0.3f) << "the float's shortest text";
    EXPECT_TRUE(parameters.at("Thickness").at("value").is_null()) << "nan is null in JSON";
    EXPECT_NE(parameters.at("Thickness").at("display").get<std::string>().find("nan"), std::string::npos);
    EXPECT_EQ(parameters.at("Max Countours").at("value").get<double>(), 64.75);
}

TEST(HostParameters, AValueThatIsNoNumberIsRefused) {
    TempFolder folder;
    for (const char* text : {"Threshold=", "Threshold=0.5x", "Threshold= 0.5", "Threshold=one"}) {
        const Result run = runHost(folder, {"--limit", "1", "--set", text, "--out", (folder / "out").string()});
        EXPECT_EQ(run.status, 2) << text;
        EXPECT_NE(run.err.find("is not a number"), std::string::npos) << run.err;
    }
}

}  // namespace
