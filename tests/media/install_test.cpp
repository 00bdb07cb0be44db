// cmake --install puts the element in lib/gstreamer-1.0/ and the filter in lib/frei0r-1/, and each
// host finds them where docs/media-hosts.md says: GST_PLUGIN_PATH or ~/.local/share/gstreamer-1.0/plugins
// for GStreamer, FREI0R_PATH or ~/.frei0r-1/lib/ for ffmpeg, GStreamer's frei0r elements and MLT.
#include "media_support.h"

namespace {

using namespace mediatest;
using hosttest::Result;
using hosttest::TempFolder;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Looks one element up by name. program() throws when gst-inspect-1.0 is not on PATH, and the
// child inherits whatever environment the caller has in scope, so that alone decides which folders
// are searched.
Result inspect(const TempFolder& folder, const std::string& element) {
    return hosttest::runProgram({program("gst-inspect-1.0"), element}, folder.path());
}

// ffmpeg runs the filter on two generated frames.
Result ffmpegFilter(const TempFolder& folder) {
    // The null muxer discards the frames, so the exit status carries the verdict: ffmpeg fails
    // when it cannot load velsark_fill. At log level error, err holds just the reason.
    return hosttest::runProgram({program("ffmpeg"), "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc2=size=320x240",
                                 "-frames:v", "2", "-vf", "format=bgra,frei0r=velsark_fill", "-f", "null", "-"},
                                folder.path());
}

TEST(MediaInstall, TheHostsFindTheInstalledElementAndFilter) {
    TempFolder folder;
    const fs::path prefix = folder / "prefix";
    const Result install =
        hosttest::runProgram({VELSARK_CMAKE_COMMAND, "--install", VELSARK_BUILD_DIR, "--prefix", prefix.string()}, folder.path());
    // Fatal, as are the two file checks below: every later step loads or copies these files.
    ASSERT_EQ(install.status, 0) << install.out << install.err;
    const fs::path element = prefix / "lib" / "gstreamer-1.0" / "libgstvelsarkfill.so",
                   filter = prefix / "lib" / "frei0r-1" / "velsark_fill.so";
    ASSERT_TRUE(fs::is_regular_file(element));
    ASSERT_TRUE(fs::is_regular_file(filter));

    {
        SCOPED_TRACE("GST_PLUGIN_PATH");
        // Overrides the build folders that media_support.h puts in the environment at startup;
        // without this the lookup could succeed on the built element. The new registry file makes
        // GStreamer scan the folder instead of reading a cached list.
        const ScopedEnvironment env{{"GST_PLUGIN_PATH", (prefix / "lib" / "gstreamer-1.0").string()},
                                    {"GST_REGISTRY", (folder / "registry-path.bin").string()}};
        const Result found = inspect(folder, "velsarkfill");
        EXPECT_EQ(found.status, 0) << found.err;
        // A zero status would also come from a copy elsewhere, so the printed path has to be that
        // of the installed file.
        EXPECT_TRUE(contains(found.out, fs::canonical(element).string())) << found.out;
    }
    {
        SCOPED_TRACE("FREI0R_PATH");
        const ScopedEnvironment env{{"FREI0R_PATH", (prefix / "lib" / "frei0r-1").string()}};
        const Result ran = ffmpegFilter(folder);
        EXPECT_EQ(ran.status, 0) << ran.err;
    }

    // The per-user folders, with nothing in the environment: a copy of each file there.
    const fs::path home = folder / "home";
    const fs::path userElements = home / ".local" / "share" / "gstreamer-1.0" / "plugins", userFilters = home / ".frei0r-1" / "lib";
    fs::create_directories(userElements);
    fs::create_directories(userFilters);
    fs::copy_file(element, userElements / element.filename());
    fs::copy_file(filter, userFilters / filter.filename());
    // Stays in force to the end of the test, for all four programs run below. XDG_DATA_HOME has to
    // go because GStreamer prefers it to ~/.local/share, and the second registry keeps the first
    // scan's results out.
    const ScopedEnvironment env{{"HOME", home.string()},
                                {"XDG_DATA_HOME", std::nullopt},
                                {"GST_PLUGIN_PATH", std::nullopt},
                                {"FREI0R_PATH", std::nullopt},
                                {"GST_REGISTRY", (folder / "registry-home.bin").string()}};
    const Result user = inspect(folder, "velsarkfill");
    EXPECT_EQ(user.status, 0) << user.err;
    EXPECT_TRUE(contains(user.out, (userElements / element.filename()).string())) << user.out;
    const Result ffmpeg = ffmpegFilter(folder);
    EXPECT_EQ(ffmpeg.status, 0) << ffmpeg.err;
    // Here GStreamer's own frei0r plugin wraps the filter as an element, so this tests the copy in
    // ~/.frei0r-1/lib, not velsarkfill.
    const Result gstFrei0r = inspect(folder, "frei0r-filter-velsark-fill");
    EXPECT_EQ(gstFrei0r.status, 0) << gstFrei0r.err;
    const Result melt = hosttest::runProgram({program("melt"), "-query", "filter=frei0r.velsark_fill"}, folder.path());
    EXPECT_EQ(melt.status, 0) << melt.err;
    EXPECT_TRUE(contains(melt.out, "identifier: frei0r.velsark_fill")) << melt.out;
}

}  // namespace
