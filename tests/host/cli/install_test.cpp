// An install into a fresh prefix: the installed velsark-host finds the installed plugin by itself,
// and a plugin file next to the program comes first.
#include "host_support.h"

#include <gtest/gtest.h>

#ifndef VELSARK_CMAKE_COMMAND
#error "VELSARK_CMAKE_COMMAND and VELSARK_BUILD_DIR name cmake and this build"
#endif

namespace {

using namespace hosttest;

// Lines are compared whole and without patterns, so the column padding in the expected text must
// match the host's exactly.
bool printsLine(const std::string& text, const std::string& line) {
    for (const auto& l : lines(text))
        if (l == line) return true;
    return false;
}

TEST(HostInstall, TheInstalledHostFindsTheInstalledPluginAndPrefersOneBesideIt) {
    TempFolder folder;
    const fs::path prefix = folder / "prefix";
    // cmake --install copies what is already built and builds nothing, so the build folder must be
    // complete before this test runs. The prefix replaces the configured one and keeps the install
    // inside the test's folder.
    const Result install = runProgram({VELSARK_CMAKE_COMMAND, "--install", VELSARK_BUILD_DIR, "--prefix", prefix.string()},
                                      folder.path());
    ASSERT_EQ(install.status, 0) << install.out << install.err;
    const fs::path host = prefix / "bin" / "velsark-host", installed = prefix / "lib" / "freeframe" / "velsark_fill.so";
    ASSERT_TRUE(fs::is_regular_file(host));
    ASSERT_TRUE(fs::is_regular_file(installed));

    // No plugin is named, so the host has to find one itself.
    const Result info = runProgram({host.string(), "info"}, folder.path());
    ASSERT_EQ(info.status, 0) << info.err;
    // The expected path has its symbolic links resolved, as a temporary folder may be reached
    // through one.
    EXPECT_TRUE(printsLine(info.out, "plugin file:       " + fs::canonical(installed).string())) << info.out;
    EXPECT_TRUE(printsLine(info.out, "name:              Velsark_Fill")) << info.out;

    const fs::path beside = prefix / "bin" / "velsark_fill.so";
    // The probe takes the plugin's file name, while the installed plugin stays in lib/freeframe.
    // Both can now be found, and the reported name tells which one was chosen.
    fs::copy_file(kProbePlugin, beside);
    const Result probe = runProgram({host.string(), "info"}, folder.path());
    ASSERT_EQ(probe.status, 0) << probe.err;
    EXPECT_TRUE(printsLine(probe.out, "plugin file:       " + fs::canonical(beside).string())) << probe.out;
    EXPECT_TRUE(printsLine(probe.out, "name:              Host Probe")) << probe.out;
}

}  // namespace
