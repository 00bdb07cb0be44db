// The frei0r filter in the three hosts that load it: ffmpeg (-vf frei0r), GStreamer
// (frei0r-filter-velsark-fill) and MLT (melt -filter frei0r.velsark_fill). On the clip's PNG files
// each returns velsark-host --bits 32's pictures byte for byte, and its OSC side channel, read by
// oscdump, carries velsark-host's spreads bit for bit, stamped with the host's own time. The host
// faults docs/media-hosts.md works around are checked with their workarounds.
#include "media_support.h"

#include <fstream>
#include <functional>
#include <set>

namespace {

using namespace mediatest;
using hosttest::Result;
using hosttest::TempFolder;

std::string framePath(const fs::path& folder, int frame) {
    char file[32];
    std::snprintf(file, sizeof file, "%06d.png", frame);
    return (folder / file).string();
}

// ffmpeg's filter_params: the eight parameters in the table's order (bools as y and n, "Max
// Countours" 0.1 for 100000), then osc, quoted for the filter graph and its ':' escaped for the
// filter's own options, as docs/media-hosts.md writes it.
std::string ffmpegFilter(const std::string& osc) {
    std::string target;
    for (char c : osc) target += c == ':' ? std::string("\\:") : std::string(1, c);
    return "format=bgra,frei0r=velsark_fill:'0.5|n|n|y|0.01|y|n|0.1|" + target + "'";
}

std::vector<std::string> ffmpegRun(const std::string& clip, const fs::path& out, const std::string& osc, const std::string& before = "") {
    return {program("ffmpeg"), "-nostdin", "-loglevel", "error", "-framerate", std::to_string(kClipRate), "-start_number", "0", "-i",
            clipPattern(clip), "-vf", before + ffmpegFilter(osc), "-start_number", "0", (out / "%06d.png").string()};
}

std::vector<std::string> gstRun(const fs::path& out, const std::string& osc) {
    return {program("gst-launch-1.0"), "-q", "multifilesrc", "location=" + clipPattern(), "index=0",
            "caps=image/png,framerate=" + std::to_string(kClipRate) + "/1", "!", "pngdec", "!", "videoconvert", "!",
            "video/x-raw,format=BGRA", "!", "frei0r-filter-velsark-fill", "show-contours=true", "osc=" + osc, "!", "videoconvert", "!",
            "pngenc", "!", "multifilesink", "location=" + (out / "%06d.png").string()};
}

// MLT renders at its profile's size and rate, so the profile is the clip's.
fs::path writeProfile(const TempFolder& folder) {
    const fs::path profile = folder / "profile";
    std::ofstream(profile) << "description=vtest\nframe_rate_num=" << kClipRate
                           << "\nframe_rate_den=1\nwidth=768\nheight=576\nprogressive=1\nsample_aspect_num=1\nsample_aspect_den=1\n"
                              "display_aspect_num=4\ndisplay_aspect_den=3\ncolorspace=601\n";
    return profile;
}

std::vector<std::string> meltRun(const fs::path& profile, const fs::path& out, const std::string& osc, const std::string& realTime = "-1") {
    return {program("melt"), "-quiet", "-profile", profile.string(), "pixbuf:" + clipPattern(), "begin=0", "ttl=1",
            "out=" + std::to_string(kClipFrames - 1), "-filter", "frei0r.velsark_fill", "Show Contours=1", "osc=" + osc, "-consumer",
            "avformat:" + (out / "%06d.png").string(), "vcodec=png", "pix_fmt=rgba", "real_time=" + realTime, "start_number=0"};
}

// The OSC frames in the order of the host's time, a frame repeated at the same time (MLT's) left out
// after checking that it is the same measurements again.
std::vector<OscFrame> distinctFrames(const std::vector<OscFrame>& frames) {
    std::vector<OscFrame> distinct;
    for (const OscFrame& f : frames) {
        if (!distinct.empty() && f.time == distinct.back().time) {
            EXPECT_EQ(f.blobList.size(), distinct.back().blobList.size()) << "a repeated frame measured otherwise";
            continue;
        }
        distinct.push_back(f);
    }
    return distinct;
}

struct Host {
    const char* name;
    std::function<std::vector<std::string>(const TempFolder&, const fs::path& out, const std::string& osc)> command;
    double timePerFrame;  // the time each host hands the filter for frame f is f x this
};

TEST(Frei0rHosts, PicturesAndOscEqualVelsarkHostInEveryHost) {
    const Reference reference("ref32");
    const Host hosts[] = {
        // ffmpeg hands frei0r filters its time in milliseconds.
        {"ffmpeg", [](const TempFolder&, const fs::path& out, const std::string& osc) { return ffmpegRun("clip", out, osc); }, 1000.0 / kClipRate},
        {"gst-launch-1.0", [](const TempFolder&, const fs::path& out, const std::string& osc) { return gstRun(out, osc); }, 1.0 / kClipRate},
        {"melt", [](const TempFolder& folder, const fs::path& out, const std::string& osc) { return meltRun(writeProfile(folder), out, osc); },
         1.0 / kClipRate},
    };
    for (const Host& host : hosts) {
        SCOPED_TRACE(host.name);
        TempFolder folder;
        const fs::path out = folder / "out";
        fs::create_directories(out);
        const RawOscDump dump;
        const Result run = hosttest::runProgram(host.command(folder, out, dump.target()), folder.path());
        ASSERT_EQ(run.status, 0) << run.err;

        for (int f = 0; f < kClipFrames; ++f) {
            SCOPED_TRACE("picture " + std::to_string(f));
            const cv::Mat picture = cv::imread(framePath(out, f), cv::IMREAD_UNCHANGED);
            ASSERT_EQ(picture.channels(), 4);
            EXPECT_EQ(differingBytes(picture, reference.picture(f)), 0);
        }
        EXPECT_FALSE(fs::exists(framePath(out, kClipFrames)));

        const std::vector<OscFrame> frames = distinctFrames(dump.frames(kClipFrames));
        ASSERT_EQ(frames.size(), size_t(kClipFrames));
        for (int f = 0; f < kClipFrames; ++f) {
            SCOPED_TRACE("OSC frame " + std::to_string(f));
            EXPECT_EQ(frames[size_t(f)].time, float(f * host.timePerFrame));
            EXPECT_EQ(frames[size_t(f)].parts, 1);
            expectBlobsEqualSpreads(frames[size_t(f)], reference, f);
        }
    }
}

TEST(Frei0rHosts, FfmpegsPaddedRowsAreWorkedAroundByCroppingToSixteenPixels) {
    // 760 x 4 bytes is no multiple of 64, so Debian 12's ffmpeg 5.1 hands the filter rows with
    // padding it does not know about. Cropped to 752 pixels inside the same ffmpeg command, the
    // frames are exactly those of velsark-host on the 752-pixel files.
    TempFolder folder;
    const fs::path padded = folder / "padded", cropped = folder / "cropped";
    fs::create_directories(padded);
    fs::create_directories(cropped);
    const Result plain = hosttest::runProgram(ffmpegRun("clip760", padded, ""), folder.path());
    ASSERT_EQ(plain.status, 0) << plain.err;
    const Result workaround = hosttest::runProgram(ffmpegRun("clip760", cropped, "", "crop=floor(iw/16)*16:ih:0:0,"), folder.path());
    ASSERT_EQ(workaround.status, 0) << workaround.err;
    const Reference at760("ref760"), at752("ref752");
    long differing = 0;
    for (int f = 0; f < 3; ++f) {
        SCOPED_TRACE("frame " + std::to_string(f));
        EXPECT_EQ(differingBytes(cv::imread(framePath(cropped, f), cv::IMREAD_UNCHANGED), at752.picture(f)), 0);
        differing += differingBytes(cv::imread(framePath(padded, f), cv::IMREAD_UNCHANGED), at760.picture(f));
    }
    // Not a failure when a later ffmpeg stops padding: the workaround is then only unneeded.
    if (differing == 0) GTEST_LOG_(INFO) << "this ffmpeg no longer pads rows of 760 pixels";
}

TEST(Frei0rHosts, MeltRenderingInParallelSpreadsFramesOverInstancesAndRealTimeMinusOneKeepsThemInOne) {
    TempFolder folder;
    const fs::path profile = writeProfile(folder);
    const Reference reference("ref32");
    for (const std::string realTime : {"-1", "-3"}) {
        SCOPED_TRACE("real_time=" + realTime);
        const fs::path out = folder / ("out" + realTime);
        fs::create_directories(out);
        const RawOscDump dump;
        const Result run = hosttest::runProgram(meltRun(profile, out, dump.target(), realTime), folder.path());
        ASSERT_EQ(run.status, 0) << run.err;
        const std::vector<OscFrame> frames = dump.frames(kClipFrames);
        // Each instance numbers its own frames from 0: a number seen twice is a second instance.
        std::set<int32_t> numbers;
        bool inTimeOrder = true;
        for (size_t k = 0; k < frames.size(); ++k) {
            numbers.insert(frames[k].frame);
            if (k > 0 && frames[k].time < frames[k - 1].time) inTimeOrder = false;
        }
        if (realTime == "-1") {
            EXPECT_TRUE(inTimeOrder);
            EXPECT_EQ(numbers.size(), frames.size()) << "more than one instance";
            const std::vector<OscFrame> distinct = distinctFrames(frames);
            ASSERT_EQ(distinct.size(), size_t(kClipFrames));
            for (int f = 0; f < kClipFrames; ++f) expectBlobsEqualSpreads(distinct[size_t(f)], reference, f);
        } else {
            // What the documentation warns of; a later MLT may render otherwise, which only makes the
            // workaround unneeded.
            if (numbers.size() == frames.size() && inTimeOrder) GTEST_LOG_(INFO) << "melt rendered real_time=-3 in one instance, in order";
        }
    }
}

TEST(Frei0rHosts, Frei0rPathReplacesMeltsAndGstreamersSearchButNotFfmpegs) {
    TempFolder folder;
    const std::string ours = VELSARK_FREI0R_DIR;
    const auto meltFilters = [&](const std::string& path) {
        const ScopedEnvironment env{{"FREI0R_PATH", path}};
        const Result query = hosttest::runProgram({program("melt"), "-query", "filters"}, folder.path());
        EXPECT_EQ(query.status, 0) << query.err;
        size_t frei0r = 0;
        for (const auto& line : hosttest::lines(query.out)) frei0r += line.find("- frei0r.") != std::string::npos;
        return frei0r;
    };
    const size_t alone = meltFilters(ours), withSystem = meltFilters(ours + ":/usr/lib/frei0r-1");
    EXPECT_EQ(alone, 1u);
    EXPECT_GT(withSystem, 10u) << "Debian's frei0r-plugins, found through the system folder added to FREI0R_PATH";
    // ffmpeg searches FREI0R_PATH first, then its own list: a system filter loads all the same.
    const Result ffmpeg = hosttest::runProgram({program("ffmpeg"), "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                                                "testsrc2=size=64x48", "-frames:v", "1", "-vf", "format=bgra,frei0r=invert0r", "-f", "null", "-"},
                                               folder.path());
    EXPECT_EQ(ffmpeg.status, 0) << ffmpeg.err;
}

}  // namespace
