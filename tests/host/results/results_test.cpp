// The results folder: one complete run's files or nothing, whatever happens to the run. Runs into the
// same folder side by side, earlier results, foreign folders, a full disk, interrupts and kills.
#include "host_support.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <csignal>
#include <functional>
#include <map>

namespace {

using namespace hosttest;

using JsonDoc = nlohmann::json;

JsonDoc readManifest(const fs::path& out) { return JsonDoc::parse(readFile(out / "run.json")); }

// The run's temporary folders beside `out`.
std::vector<std::string> temporaryFolders(const fs::path& out) {
    std::vector<std::string> found;
    // Searching with rfind from position 0 can match at the start alone, which makes this a prefix
    // test: for an output folder "out" the prefix is ".out.tmp-", so the lock file ".out.lock" is
    // not counted.
    for (const auto& name : folderNames(out.parent_path()))
        if (name.rfind("." + out.filename().string() + ".tmp-", 0) == 0) found.push_back(name);
    return found;
}

// The log name sets apart the logs of runs that share one temporary folder: the test with two runs
// alive at once gives them "first-" and "second-".
Launch launchIn(const TempFolder& folder, const std::string& logName = "") {
    Launch launch;
    launch.logs = folder.path();
    launch.logName = logName;
    return launch;
}

// A run of the built-in scene long enough to be caught while it runs.
std::vector<std::string> longRun(const fs::path& out, const std::string& frames = "none") {
    // A million frames is far more than a test waits for, so the caller has to end the run itself;
    // the tests that use this send a signal from their whileRunning callback.
    return {"--limit", "1000000", "--frames", frames, "--out", out.string()};
}

// A failed ASSERT returns from this helper alone, which is also why it returns void. The caller
// carries on after a timeout, so the signal that ends the long run is still sent.
void waitForTemporaryFolder(const fs::path& out) {
    ASSERT_TRUE(waitFor([&] { return !temporaryFolders(out).empty(); })) << "the run never started writing";
}

// Once the run has written frames into its temporary folder (the spreads are written 64 KiB at a time).
void waitForFrames(const fs::path& out) {
    // The file may not exist yet, or the folder may vanish between listing and asking. On failure
    // file_size returns the largest unsigned value, which also passes "> 0", so the error code has
    // to be tested after the call.
    ASSERT_TRUE(waitFor([&] {
        for (const auto& name : temporaryFolders(out)) {
            std::error_code error;
            if (fs::file_size(out.parent_path() / name / "spreads.jsonl", error) > 0 && !error) return true;
        }
        return false;
    })) << "the run never wrote a frame";
}

// Every regular file below a folder, relative, sorted.
std::vector<std::string> filesBelow(const fs::path& folder) {
    std::vector<std::string> files;
    // Folders are left out and paths are written with forward slashes, such as
    // "frames/000005.png", because the result is compared with the list in the manifest, which
    // names files that way.
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file()) files.push_back(entry.path().lexically_relative(folder).generic_string());
    // Directory iteration has no defined order, so the list is sorted here and callers sort the
    // manifest's list before they compare the two.
    std::sort(files.begin(), files.end());
    return files;
}

TEST(HostResults, AFinishedRunLeavesOneCompleteSetWithItsManifest) {
    TempFolder folder;
    const fs::path out = folder / "out";
    // 0.25 has an exact binary value, so the manifest's number can be compared with EXPECT_EQ
    // below even if it has passed through a float on its way.
    const Result run = runHost(folder, {"--limit", "5", "--frames", "none", "--set", "Threshold=0.25", "--out", out.string()});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(folderNames(out), (std::vector<std::string>{"blobs.csv", "run.json", "spreads.jsonl", "tracks.png"}));
    EXPECT_EQ(folderNames(folder.path()), (std::vector<std::string>{".out.lock", "out"})) << "only the lock stays beside it";

    const JsonDoc m = readManifest(out);
    // The program's own --version text is the reference for the manifest's tool version and format
    // number, so a release that raises either needs no change here.
    const Result version = runProgram({kHost, "--version"}, folder.path());
    EXPECT_NE(version.out.find(m.at("tool").at("version").get<std::string>()), std::string::npos) << version.out;
    EXPECT_NE(version.out.find("results format " + std::to_string(m.at("format_version").get<int>())), std::string::npos);
    EXPECT_EQ(m.at("input").at("kind"), "scene");
    EXPECT_EQ(m.at("frame").at("width"), 640);
    EXPECT_EQ(m.at("frame").at("height"), 480);
    EXPECT_EQ(m.at("frame").at("bits"), 24);
    EXPECT_EQ(m.at("plugin").at("name"), "Velsark_Fill");
    EXPECT_EQ(m.at("plugin").at("version"), "1.10");
    EXPECT_EQ(m.at("frames").at("read"), 5);
    // A run that reaches its limit has null here; the HostInterrupts tests expect the signal's
    // name in the same field.
    EXPECT_TRUE(m.at("frames").at("interrupted_by").is_null());
    const auto& parameters = m.at("parameters");
    // One parameter was set on the command line, yet eight are expected: the manifest also records
    // the values of those left alone, as the check on "Max Countours" shows.
    EXPECT_EQ(parameters.size(), 8u);
    EXPECT_EQ(parameters.at("Threshold").at("value").get<double>(), 0.25);
    EXPECT_EQ(parameters.at("Max Countours").at("value").get<double>(), 100000.0) << "velsark-host's own cap for real footage";
    // The manifest's order is the run's own, so it is sorted before the comparison. As run.json is
    // itself in the folder, the manifest has to list itself too.
    std::vector<std::string> files = m.at("files").get<std::vector<std::string>>();
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, folderNames(out));
}

TEST(HostResults, EarlierResultsAreReplacedOnlyWithForceAndThenAsAWhole) {
    TempFolder folder;
    const fs::path out = folder / "out";
    // Six frames are numbered from 000000 to 000005, so the last picture's presence tells further
    // down that a refused run took nothing away.
    ASSERT_EQ(runHost(folder, {"--limit", "6", "--frames", "png", "--out", out.string()}).status, 0);
    std::vector<std::string> listed = readManifest(out).at("files").get<std::vector<std::string>>();
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, filesBelow(out)) << "the manifest lists every file the run wrote, each frame's among them";

    // A live run needs --force as any run does.
    for (const char* live : {"--no-realtime", "--realtime"}) {
        const Result refused = runHost(folder, {"--limit", "3", "--frames", "none", live, "--out", out.string()});
        EXPECT_EQ(refused.status, 2) << live;
        EXPECT_NE(refused.err.find("holds the results of an earlier run; add --force"), std::string::npos) << refused.err;
        EXPECT_TRUE(fs::exists(out / "frames" / "000005.png"));
    }

    // The new run is shorter and writes no pictures, so a merge of the two sets would show up as a
    // leftover frames folder or as more than three lines of spreads.
    const Result replaced = runHost(folder, {"--limit", "3", "--frames", "none", "--force", "--out", out.string()});
    ASSERT_EQ(replaced.status, 0) << replaced.err;
    // Nothing of the earlier run stays: no frames, three lines of spreads.
    EXPECT_EQ(folderNames(out), (std::vector<std::string>{"blobs.csv", "run.json", "spreads.jsonl", "tracks.png"}));
    EXPECT_EQ(readJsonLines(out / "spreads.jsonl").size(), 3u);
    EXPECT_TRUE(temporaryFolders(out).empty());
    EXPECT_EQ(folderNames(folder.path()), (std::vector<std::string>{".out.lock", "out"})) << "the earlier set is gone, nothing kept beside";
}

// The files of an earlier run as formats 1 and 2 wrote them: their manifest listed the frames folder,
// not each frame.
void writeOlderFormat(const fs::path& out, int version, const std::string& frames) {
    fs::create_directories(out);
    std::vector<std::string> files = {"spreads.jsonl", "blobs.csv", "tracks.png", "run.json"};
    // The frames entry depends on the mode: a video file, a folder of pictures, or no entry for
    // "none". It must match what is created further down, or the folder would no longer hold
    // exactly what its manifest says.
    if (frames == "video") files.insert(files.begin(), "frames.mp4");
    if (frames == "png") files.insert(files.begin(), "frames");
    nlohmann::json manifest = {{"format_version", version}, {"tool", {{"name", "velsark-host"}, {"version", "1.0.0"}}}, {"files", files}};
    // The temporary stream is closed at the end of the statement, so the file is complete on disk
    // before the next line runs. The other one-line writes in these tests rely on the same rule.
    std::ofstream(out / "run.json") << manifest.dump(2);
    // Each file holds just its own name as text, so spreads.jsonl is not valid JSON. The
    // replacement expected of these folders therefore has to rest on the manifest and the file
    // names, not on readable contents.
    for (const char* name : {"spreads.jsonl", "blobs.csv", "tracks.png"}) std::ofstream(out / name) << name;
    if (frames == "video") std::ofstream(out / "frames.mp4") << "video";
    if (frames == "png") {
        fs::create_directories(out / "frames");
        for (const char* name : {"000000.png", "000001.png"}) std::ofstream(out / "frames" / name) << name;
    }
}

TEST(HostResults, AnOlderFormatsResultsAreReplacedWhenTheyHoldExactlyWhatItWrote) {
    // Two formats times three frame modes make six cases, each in a fresh temporary folder, so no
    // lock or result carries over from one to the next.
    for (const int version : {1, 2})
        for (const char* frames : {"video", "png", "none"}) {
            SCOPED_TRACE("format " + std::to_string(version) + ", frames " + std::string(frames));
            TempFolder folder;
            const fs::path out = folder / "out";
            writeOlderFormat(out, version, frames);
            const Result run = runHost(folder, {"--limit", "2", "--frames", "none", "--force", "--out", out.string()});
            ASSERT_EQ(run.status, 0) << run.err;
            EXPECT_EQ(folderNames(out), (std::vector<std::string>{"blobs.csv", "run.json", "spreads.jsonl", "tracks.png"}));
            EXPECT_EQ(readManifest(out).at("format_version"), 3);
            EXPECT_EQ(folderNames(folder.path()), (std::vector<std::string>{".out.lock", "out"}));
        }
}

// Every file below a folder with its contents, to tell that nothing in it changed.
std::map<std::string, std::string> snapshot(const fs::path& folder) {
    std::map<std::string, std::string> files;
    // Folders are entered with a marker in place of contents, so that an empty folder added or
    // removed also makes two snapshots differ.
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        files[entry.path().lexically_relative(folder).string()] = entry.is_regular_file() ? readFile(entry.path()) : "<folder>";
    return files;
}

// One kind of folder that a run must refuse. The reason is the text expected right after "output
// folder <path> " in the error, so it has to follow the program's wording exactly.
struct ForeignFolderCase {
    const char* name;
    std::function<void(const TempFolder&, const fs::path&)> make;  // fills the output folder
    std::vector<std::string> args;
    const char* reason;
};

class HostForeignFolders : public ::testing::TestWithParam<ForeignFolderCase> {};

TEST_P(HostForeignFolders, AreLeftAsTheyAreWithOrWithoutForce) {
    TempFolder folder;
    const fs::path out = folder / "proj";
    GetParam().make(folder, out);
    // Taken after the folder is filled and before the first run. Both passes of the loop are
    // compared with this one state, so a change made without --force would still show in the pass
    // with it.
    const auto before = snapshot(out);
    for (const bool force : {false, true}) {
        std::vector<std::string> args = GetParam().args;
        args.insert(args.end(), {"--frames", "none", "--out", out.string()});
        if (force) args.push_back("--force");
        const Result run = runHost(folder, args);
        EXPECT_EQ(run.status, 2) << "force " << force << "\n" << run.err;
        EXPECT_NE(run.err.find(std::string("output folder ") + out.string() + " " + GetParam().reason), std::string::npos) << run.err;
        EXPECT_NE(run.err.find("it is left as it is, with or without --force"), std::string::npos) << run.err;
        EXPECT_EQ(snapshot(out), before);
        // The lock is expected even where no run succeeded: in the project case nothing but the
        // refused runs could have made it, so a refusal leaves its lock file behind.
        EXPECT_EQ(folderNames(folder.path()), (std::vector<std::string>{".proj.lock", "proj"})) << "no temporary or kept folder beside it";
    }
}

// Three frames give the pictures 000000.png to 000002.png. Cases that start from this folder hold
// genuine results, so the one thing they change afterwards is what has to cause the refusal.
void finishedRun(const TempFolder& folder, const fs::path& out) {
    ASSERT_EQ(runHost(folder, {"--limit", "3", "--frames", "png", "--out", out.string()}).status, 0);
}

const ForeignFolderCase kForeignFolders[] = {
    // A project folder with a run.json of its own: a live run used to take it for results and replace it.
    {"AProjectWithARunJsonOfItsOwn",
     [](const TempFolder&, const fs::path& out) {
         fs::create_directories(out / "src");
         // Valid JSON under the expected name, but without the entries a run writes: finding and
         // parsing a run.json must not be enough to claim a folder.
         std::ofstream(out / "run.json") << R"({"name":"cfg"})";
         std::ofstream(out / "src" / "notes.txt") << "precious";
     },
     {"--realtime", "--limit", "5"},
     "is not empty and holds no velsark-host results (its run.json is not one velsark-host wrote)"},
    {"ResultsWithAFileAdded",
     [](const TempFolder& f, const fs::path& out) {
         finishedRun(f, out);
         std::ofstream(out / "notes.txt") << "added by the user";
     },
     {"--limit", "2"},
     "holds notes.txt, which no velsark-host run wrote there"},
    {"ResultsWithAFolderAdded",
     [](const TempFolder& f, const fs::path& out) {
         finishedRun(f, out);
         // The extra file sits two levels down, inside a folder that the run did make, so a check
         // of the top level alone would miss it. The reason has to give its whole relative path.
         fs::create_directories(out / "frames" / "keep");
         std::ofstream(out / "frames" / "keep" / "a.png") << "a picture of the user's";
     },
     {"--limit", "2"},
     "holds frames/keep/a.png, which no velsark-host run wrote there"},
    {"ResultsWithAFileTheirManifestLacks",
     [](const TempFolder& f, const fs::path& out) {
         finishedRun(f, out);
         // The name has the form of a frame's picture, but the run had three frames and its
         // manifest does not list number 99. Matching the name's pattern must not be enough to
         // count the file as the run's.
         std::ofstream(out / "frames" / "000099.png") << "not of that run";
     },
     {"--limit", "2"},
     "holds frames/000099.png, which no velsark-host run wrote there"},
    {"AManifestThatListsAFileNoRunWrites",
     [](const TempFolder& f, const fs::path& out) {
         finishedRun(f, out);
         // After this edit the manifest and the folder agree with each other, so comparing the two
         // finds nothing odd. The refusal has to come from knowing which names a run can write at
         // all.
         nlohmann::json m = readManifest(out);
         m["files"].push_back("notes.txt");
         std::ofstream(out / "run.json") << m.dump(2);
         std::ofstream(out / "notes.txt") << "precious";
     },
     {"--limit", "2"},
     "holds a run.json that lists files no run writes"},
    {"AnOlderFormatWithAFileAdded",
     [](const TempFolder&, const fs::path& out) {
         // A format 2 manifest lists the frames folder and not its pictures, so such folders need
         // a looser match; the added README shows that the looser match still refuses strangers.
         writeOlderFormat(out, 2, "png");
         std::ofstream(out / "README") << "mine";
     },
     {"--limit", "2"},
     "holds README, which no velsark-host run wrote there"},
    {"ANewerFormat",
     [](const TempFolder& f, const fs::path& out) {
         finishedRun(f, out);
         nlohmann::json m = readManifest(out);
         // Everything else in the folder stays as a real run left it, so the format number alone
         // must cause the refusal: 99 is above the 3 that current results carry.
         m["format_version"] = 99;
         std::ofstream(out / "run.json") << m.dump(2);
     },
     {"--limit", "2"},
     "holds results of format 99, newer than this velsark-host writes"},
};

// The case's name becomes the last part of the test's name. GoogleTest accepts letters and digits
// there and needs each name to be unique within the suite, which new entries in the table must
// respect.
INSTANTIATE_TEST_SUITE_P(EachKind, HostForeignFolders, ::testing::ValuesIn(kForeignFolders),
                         [](const auto& info) { return std::string(info.param.name); });

// The folder changes while the run writes: the results go to a folder of their own beside it, which
// the message names, the exit status is 1 and nothing is deleted; a later run leaves that folder be.
struct ChangeCase {
    const char* name;
    std::function<void(const fs::path&)> before;  // the output folder at the start
    // Called once frames are on disk and before the run is told to stop, so the change falls
    // between the run's start and the moment it puts its results in place.
    std::function<void(const fs::path&)> during;
    const char* reason;
};

class HostFolderChanges : public ::testing::TestWithParam<ChangeCase> {};

// The kept folders beside `out`.
std::vector<std::string> keptFolders(const fs::path& out) {
    std::vector<std::string> found;
    // Kept folders have no leading dot, unlike the temporary ones, so this prefix and the one in
    // temporaryFolders cannot match the same name. For "out" it is "out.kept-", which also passes
    // over the "out-moved" folder of one case.
    for (const auto& name : folderNames(out.parent_path()))
        if (name.rfind(out.filename().string() + ".kept-", 0) == 0) found.push_back(name);
    return found;
}

TEST_P(HostFolderChanges, KeepTheResultsBesideAndDeleteNothing) {
    TempFolder folder;
    const fs::path out = folder / "out";
    GetParam().before(out);
    Launch launch = launchIn(folder);
    launch.whileRunning = [&](pid_t pid) {
        // The order matters: with frames already written there are results worth keeping, the
        // change then comes in mid-run, and the signal last makes the run finish and meet the
        // changed folder.
        waitForFrames(out);
        GetParam().during(out);
        kill(pid, SIGINT);
    };
    const Result run = runHost(longRun(out), launch);
    // An interrupted run that can place its results exits with 130. Here the status is 1, so the
    // failure to put them in place outranks the interrupt.
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.err.find("output folder " + out.string() + " " + GetParam().reason), std::string::npos) << run.err;
    const auto kept = keptFolders(out);
    // This has to be an ASSERT, as the next line reads the first element.
    ASSERT_EQ(kept.size(), 1u) << run.err;
    const fs::path keptPath = folder / kept[0];
    EXPECT_NE(run.err.find("the results were kept in " + keptPath.string() + " instead, and nothing was deleted"), std::string::npos) << run.err;
    const JsonDoc m = readManifest(keptPath);
    // One line of spreads for each frame the manifest counts shows that the kept folder holds a
    // whole set, not what was left of a broken one.
    EXPECT_EQ(static_cast<long>(readJsonLines(keptPath / "spreads.jsonl").size()), m.at("frames").at("read").get<long>());
    EXPECT_EQ(readFile(out / "notes.txt"), "the user's");
    EXPECT_TRUE(temporaryFolders(out).empty());

    // No later run removes the kept results.
    fs::remove(out / "notes.txt");
    const Result later = runHost(folder, {"--limit", "2", "--frames", "none", "--force", "--out", out.string()});
    EXPECT_EQ(later.status, 0) << later.err;
    EXPECT_EQ(keptFolders(out), kept);
    EXPECT_TRUE(fs::exists(keptPath / "run.json"));
}

// Every case must leave this note in the output folder, since the test reads its text back and
// removes it. The signature fits ChangeCase, so the function also serves directly as a "during"
// step.
void writeNote(const fs::path& folder) { std::ofstream(folder / "notes.txt") << "the user's"; }

const ChangeCase kFolderChanges[] = {
    {"AFileAddedToAnEmptyFolder", [](const fs::path& out) { fs::create_directories(out); }, writeNote,
     "changed during the run (it now holds notes.txt)"},
    {"AFolderMadeWhereNoneWas", [](const fs::path&) {},
     [](const fs::path& out) {
         fs::create_directories(out);
         writeNote(out);
     },
     "appeared during the run"},
    {"AFolderReplaced", [](const fs::path& out) { fs::create_directories(out); },
     [](const fs::path& out) {
         // The path exists before and after, but it is another directory. The new one also holds a
         // note, yet the expected reason is the replacement, so the run has to notice the folder's
         // identity and not just its contents.
         fs::rename(out, out.string() + "-moved");
         fs::create_directories(out);
         writeNote(out);
     },
     "was replaced during the run"},
};

INSTANTIATE_TEST_SUITE_P(EachChange, HostFolderChanges, ::testing::ValuesIn(kFolderChanges),
                         [](const auto& info) { return std::string(info.param.name); });

// Folders and globs leave the results out; a file named on its own is refused before anything starts.
TEST(HostResults, AnInputFileInsideTheOutputFolderIsRefused) {
    TempFolder folder;
    const fs::path out = folder / "out";
    ASSERT_EQ(runHost(folder, {"--limit", "4", "--frames", "video", "--out", out.string()}).status, 0);
    const auto before = snapshot(out);
    // The third path reaches the same video through an extra "." component, so comparing plain
    // path strings would not recognise it. With --force given, the refusal cannot come from the
    // earlier results being there.
    for (const std::string& input : {(out / "frames.mp4").string(), (out / "tracks.png").string(), (folder / "." / "out" / "frames.mp4").string()}) {
        const Result run = runHost(folder, {"--input", input, "--force", "--out", out.string()});
        EXPECT_EQ(run.status, 2) << input << "\n" << run.err;
        EXPECT_NE(run.err.find("is inside the output folder, whose contents a run replaces"), std::string::npos) << run.err;
        EXPECT_EQ(snapshot(out), before);
    }
}

TEST(HostResults, AFolderOfOtherFilesIsRefusedEvenWithForce) {
    TempFolder folder;
    const fs::path out = folder / "Videos";
    fs::create_directories(out);
    std::ofstream(out / "holiday.mp4") << "precious";
    // No run.json exists here at all, so the expected text is the plain reason without the remark
    // in brackets that the project folder with its own run.json gets.
    for (const bool force : {false, true}) {
        std::vector<std::string> args = {"--limit", "2", "--out", out.string()};
        if (force) args.push_back("--force");
        const Result run = runHost(folder, args);
        EXPECT_EQ(run.status, 2) << "force " << force;
        EXPECT_NE(run.err.find("is not empty and holds no velsark-host results"), std::string::npos) << run.err;
        EXPECT_EQ(folderNames(out), std::vector<std::string>{"holiday.mp4"});
        EXPECT_EQ(readFile(out / "holiday.mp4"), "precious");
        EXPECT_TRUE(temporaryFolders(out).empty());
    }
}

// Two runs into one folder: the second fails at once, the first completes its own set.
TEST(HostResults, ASecondRunIntoAFolderThatARunHoldsFailsAtOnce) {
    TempFolder folder;
    const fs::path out = folder / "out";
    // Declared outside the callback so that the second run's result outlives it. The checks come
    // after the first run has ended, when no long run can be left going by a failed one.
    Result second;
    Launch first = launchIn(folder, "first-");
    first.whileRunning = [&](pid_t pid) {
        waitForTemporaryFolder(out);
        // This call returns when the second run has ended, so the first one still holds the folder
        // throughout and gets its signal afterwards.
        second = runHost({"--limit", "3", "--frames", "video", "--out", out.string()}, launchIn(folder, "second-"));
        kill(pid, SIGINT);
    };
    const Result run = runHost(longRun(out), first);
    // Status 1 marks a run that failed on the state it met, while the refusals of foreign or
    // earlier results exit with 2.
    EXPECT_EQ(second.status, 1);
    EXPECT_NE(second.err.find("another velsark-host run is writing to " + out.string()), std::string::npos) << second.err;
    EXPECT_EQ(lines(second.err).size(), 1u) << second.err;

    ASSERT_EQ(run.status, 130) << run.err;
    const JsonDoc m = readManifest(out);
    const auto spreads = readJsonLines(out / "spreads.jsonl");  // every line valid JSON
    EXPECT_EQ(static_cast<long>(spreads.size()), m.at("frames").at("read").get<long>());
    // The first run was started with frames "none", so a video in the folder could have come from
    // no other run than the second.
    EXPECT_FALSE(fs::exists(out / "frames.mp4")) << "the second run's video";
}

// The expected status is 128 plus the signal's number, as shells report it: SIGINT is 2 and gives
// 130, SIGTERM is 15 and gives 143.
struct InterruptCase {
    int signal;
    int status;
    const char* name;
};

class HostInterrupts : public ::testing::TestWithParam<InterruptCase> {};

TEST_P(HostInterrupts, TheFirstFinishesACompleteSetForTheFramesSoFar) {
    TempFolder folder;
    const fs::path out = folder / "out";
    Launch launch = launchIn(folder);
    launch.whileRunning = [&](pid_t pid) {
        waitForTemporaryFolder(out);
        // The temporary folder alone does not show that a frame has been written, and the test
        // needs at least one, so the run gets a little time before the signal.
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        kill(pid, GetParam().signal);
    };
    const Result run = runHost(longRun(out, "video"), launch);
    ASSERT_EQ(run.status, GetParam().status) << run.err;

    const JsonDoc m = readManifest(out);
    const long frames = m.at("frames").at("read").get<long>();
    EXPECT_GT(frames, 0);
    EXPECT_EQ(m.at("frames").at("interrupted_by"), GetParam().name);
    EXPECT_NE(run.out.find("interrupted after " + std::to_string(frames) + " frames"), std::string::npos) << run.out;
    EXPECT_EQ(static_cast<long>(readJsonLines(out / "spreads.jsonl").size()), frames);
    const CsvTable blobs = readCsv(out / "blobs.csv");
    ASSERT_FALSE(blobs.rows.empty());
    // The first column is the frame number counted from 0, so with 50 frames read the last row
    // must say 49. This relies on the built-in scene having a blob in its last frame.
    EXPECT_EQ(std::stol(blobs.rows.back()[0]), frames - 1);
    cv::VideoCapture video((out / "frames.mp4").string());
    long decoded = 0;
    // The frames are decoded one by one instead of asking the container for its count, so a video
    // that was cut off or not closed properly would come out short here.
    for (cv::Mat f; video.read(f);) ++decoded;
    EXPECT_EQ(decoded, frames);
    EXPECT_TRUE(temporaryFolders(out).empty());
}

INSTANTIATE_TEST_SUITE_P(BySignal, HostInterrupts,
                         ::testing::Values(InterruptCase{SIGINT, 130, "SIGINT"}, InterruptCase{SIGTERM, 143, "SIGTERM"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The input blocks in a read that never returns (a pipe nobody writes): the first Ctrl-C still
// finishes the results of the frames so far, without waiting for the read.
TEST(HostInterrupts, AnInputStuckInAReadDoesNotHoldTheStop) {
    TempFolder folder;
    const fs::path shots = folder / "shots", out = folder / "out";
    fs::create_directories(shots);
    cv::imwrite((shots / "a.png").string(), cv::Mat(24, 32, CV_8UC3, cv::Scalar(200, 200, 200)));
    // "b.png" sorts after "a.png", so the run gets one real picture first and then blocks on the
    // pipe; that is where the expected count of exactly one frame comes from.
    ASSERT_EQ(mkfifo((shots / "b.png").c_str(), 0644), 0);
    // With O_NONBLOCK, opening a pipe for writing fails while nobody has it open to read, so
    // waitFor tries again until the run is there. The -1 tells the clean-up below whether there is
    // anything to close.
    int writer = -1;
    std::chrono::steady_clock::time_point signalled;
    Launch launch = launchIn(folder);
    launch.whileRunning = [&](pid_t pid) {
        // Opening the pipe for writing succeeds once the run has opened it to read.
        ASSERT_TRUE(waitFor([&] { return (writer = open((shots / "b.png").c_str(), O_WRONLY | O_NONBLOCK)) >= 0; }));
        signalled = std::chrono::steady_clock::now();
        kill(pid, SIGINT);
    };
    const Result run = runHost({"--input", (shots / "*.png").string(), "--out", out.string()}, launch);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - signalled).count();
    // Closed after the run has ended and not earlier: without a writer the blocked read would see
    // the end of the file and return, and the test would no longer show that the stop does without
    // it.
    if (writer >= 0) close(writer);
    EXPECT_EQ(run.status, 130) << run.err;
    EXPECT_LT(seconds, 10.0) << "the stop waited for the read";
    // The line break is part of the expected text, so that the singular "frame" is checked and
    // "frames" does not match.
    EXPECT_NE(run.out.find("interrupted after 1 frame\n"), std::string::npos) << run.out;
    EXPECT_EQ(readJsonLines(out / "spreads.jsonl").size(), 1u);
    EXPECT_EQ(readManifest(out).at("frames").at("read"), 1);
    EXPECT_TRUE(temporaryFolders(out).empty());
}

// A second signal while the results are being finished changes nothing: the writer is slowed so that
// the finishing takes long enough to be interrupted again, and the results come out whole.
TEST(HostInterrupts, ASecondSignalNeverCutsTheFinishingShort) {
    for (const int second : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(second == SIGINT ? "SIGINT" : "SIGTERM");
        TempFolder folder;
        const fs::path out = folder / "out";
        Launch launch = launchIn(folder);
        launch.whileRunning = [&](pid_t pid) {
            waitForFrames(out);
            kill(pid, SIGINT);
            // The second signal must wait for this message. Sent too early, it could arrive before
            // the first one had been acted on, and the test would not reach the finishing it is
            // about.
            ASSERT_TRUE(waitFor([&] { return readFile(stderrLog(launch)).find("stopping:") != std::string::npos; }));
            kill(pid, second);
        };
        // Set in the test's own environment, which the launched run inherits, and removed right
        // after it so that later tests in this process write at full speed.
        setenv("VELSARK_HOST_WRITER_DELAY", "0.01", 1);
        const Result run = runHost(longRun(out), launch);
        unsetenv("VELSARK_HOST_WRITER_DELAY");
        // The status stays 130 even when the second signal is SIGTERM, whose own status would be
        // 143: the first signal decides how the run ends.
        EXPECT_EQ(run.status, 130) << run.err;
        EXPECT_NE(run.err.find("already stopping; a further signal does not cut the finishing short"), std::string::npos) << run.err;
        const JsonDoc m = readManifest(out);
        const long frames = m.at("frames").at("read").get<long>();
        EXPECT_GT(frames, 0);
        EXPECT_EQ(static_cast<long>(readJsonLines(out / "spreads.jsonl").size()), frames);
        EXPECT_TRUE(temporaryFolders(out).empty());
    }
}

// A UDP socket on loopback that nobody reads: somewhere for --osc to send to.
class QuietSocket {
public:
    // The address starts zeroed, so the port is 0 and the system picks a free one; getsockname
    // then reads it back, which is why it must follow bind. SOCK_CLOEXEC keeps the descriptor out
    // of the programs the tests start.
    QuietSocket() : fd_(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof a;
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length) != 0)
            throw std::runtime_error("no UDP socket on loopback");
        port_ = ntohs(a.sin_port);
    }
    ~QuietSocket() { close(fd_); }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

private:
    int fd_;
    uint16_t port_ = 0;
};

// A disk that falls behind in real time (the writer slowed to a frame a second by its test hook):
// the analysis never waits for it, the recording stops once the queue is full, every file holds the
// same frames before that one, and the live outputs go on to the end.
TEST(HostRecording, ADiskThatFallsBehindInRealTimeStopsTheRecordingNotTheRun) {
    TempFolder folder;
    const fs::path out = folder / "out";
    const QuietSocket sink;
    setenv("VELSARK_HOST_WRITER_DELAY", "1", 1);
    // 200 frames a second for 3 seconds is about 600 frames, more than the 300 of the built-in
    // scene, hence --loop. A writer that manages one frame a second falls behind almost at once.
    const Result run = runHost(folder, {"--realtime", "--loop", "--fps", "200", "--duration", "3", "--osc", sink.address(), "--out", out.string()});
    unsetenv("VELSARK_HOST_WRITER_DELAY");
    ASSERT_EQ(run.status, 0) << run.err;
    const JsonDoc m = readManifest(out);
    const long read = m.at("frames").at("read").get<long>(), recorded = m.at("frames").at("recorded").get<long>();
    ASSERT_TRUE(m.at("recording_stopped").is_object()) << m.dump(2);
    // Frames count from 0, so if 70 were recorded they are 0 to 69 and the recording stopped at
    // frame 70: the two numbers must be equal.
    EXPECT_EQ(m.at("recording_stopped").at("at_frame").get<long>(), recorded);
    EXPECT_GT(read, recorded + 100) << "the run went on after the recording stopped";
    EXPECT_GT(recorded, 0);
    EXPECT_NE(run.err.find("recording stopped at frame " + std::to_string(recorded)), std::string::npos) << run.err;
    EXPECT_NE(run.out.find("recorded:              " + std::to_string(recorded) + " frames"), std::string::npos) << run.out;

    const auto spreads = readJsonLines(out / "spreads.jsonl");
    ASSERT_EQ(static_cast<long>(spreads.size()), recorded);
    EXPECT_EQ(spreads.back().at("frame").get<long>(), recorded - 1);
    const CsvTable blobs = readCsv(out / "blobs.csv");
    ASSERT_FALSE(blobs.rows.empty());
    EXPECT_EQ(std::stol(blobs.rows.back()[0]), recorded - 1);
    cv::VideoCapture video((out / "frames.mp4").string());
    long decoded = 0;
    for (cv::Mat f; video.read(f);) ++decoded;
    EXPECT_EQ(decoded, recorded);
    // A frame that was dropped still counts as handled by the live output, so the sum must reach
    // every frame read, including those after the recording had stopped.
    EXPECT_EQ(m.at("live").at("frames_sent").get<long>() + m.at("live").at("frames_dropped").get<long>(), read) << "every frame went out live";
}

TEST(HostResults, AKilledRunsTemporaryFolderIsRemovedByTheNextRun) {
    TempFolder folder;
    const fs::path out = folder / "out";
    Launch launch = launchIn(folder, "killed-");
    launch.whileRunning = [&](pid_t pid) {
        waitForTemporaryFolder(out);
        // SIGKILL cannot be caught, so the run has no chance to tidy up, and its temporary folder
        // is left for the next run to find.
        kill(pid, SIGKILL);
    };
    runHost(longRun(out), launch);
    ASSERT_EQ(temporaryFolders(out).size(), 1u) << "a killed run leaves its hidden folder";
    EXPECT_FALSE(fs::exists(out));

    // No --force is needed: the killed run never put anything in the output folder's place, so
    // there are no earlier results to protect.
    const Result next = runHost(folder, {"--limit", "2", "--frames", "none", "--out", out.string()});
    ASSERT_EQ(next.status, 0) << next.err;
    EXPECT_TRUE(temporaryFolders(out).empty());
    EXPECT_EQ(readJsonLines(out / "spreads.jsonl").size(), 2u);
}

// A file size limit stands in for a full disk: writes fail with EFBIG as they would with ENOSPC.
struct FullDiskCase {
    const char* name;
    std::vector<std::string> args;
    // The name within the output folder. The error must give the final path, such as
    // out/spreads.jsonl, and not the temporary folder in which the file was being written.
    const char* failedFile;
};

class HostFullDisk : public ::testing::TestWithParam<FullDiskCase> {};

TEST_P(HostFullDisk, StopsAtTheFirstFailureWithTheReasonAndPutsNothingInPlace) {
    TempFolder folder;
    const fs::path out = folder / "out";
    std::vector<std::string> args = GetParam().args;
    args.insert(args.end(), {"--out", out.string()});
    Launch launch = launchIn(folder);
    // 262144 bytes for any single file. Each case needs enough frames to push its own file past
    // this, and the other files must stay below it or the error would name the wrong one.
    launch.fileSizeLimit = 256 * 1024;
    const Result run = runHost(args, launch);
    EXPECT_EQ(run.status, 1) << run.out;
    std::vector<std::string> errorLines;
    // Warnings may appear beside the failure, so they are set aside first; what remains must be a
    // single line, which shows that one failed write is not reported again by later steps.
    for (const auto& line : lines(run.err))
        if (line.find("warning:") == std::string::npos) errorLines.push_back(line);
    ASSERT_EQ(errorLines.size(), 1u) << run.err;
    EXPECT_NE(errorLines[0].find((out / GetParam().failedFile).string()), std::string::npos) << errorLines[0];
    EXPECT_NE(errorLines[0].find("File too large"), std::string::npos) << errorLines[0];
    EXPECT_FALSE(fs::exists(out));
    EXPECT_TRUE(temporaryFolders(out).empty());
}

// As a user types it: a shell's file size limit, then a video too long for it.
TEST(HostFullDisk, AShellsFileSizeLimitIsAFailedWriteWithItsReason) {
    TempFolder folder;
    const fs::path clip = folder / "big.mkv", out = folder / "o";
    // ffv1 is lossless, so the test pattern's 400 frames make a long clip to read. At 25 frames a
    // second it lasts 16 seconds.
    const Result made = runProgram({findProgram("ffmpeg"), "-v", "error", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25", "-frames:v", "400",
                                    "-c:v", "ffv1", clip.string()},
                                   folder.path());
    ASSERT_EQ(made.status, 0) << made.err;
    // Bash counts "ulimit -f" in units of 1024 bytes, so 1024 means 1 MiB. The program and paths
    // go in as $0, $1 and $2, which avoids quoting them, and exec puts velsark-host in the shell's
    // place so that the exit status is its own.
    const Result run = runProgram({findProgram("bash"), "-c", "ulimit -f 1024; exec \"$0\" run --input \"$1\" --out \"$2\"", kHost, clip.string(), out.string()},
                                  folder.path());
    // By default a process that writes past its limit is killed by SIGXFSZ, signal 25, which a
    // shell shows as 128 + 25 = 153. Status 1 means the write came back as an error that could be
    // reported.
    EXPECT_EQ(run.status, 1) << "not killed by SIGXFSZ (153)\n" << run.err;
    EXPECT_NE(run.err.find("File too large"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(out.string() + "/"), std::string::npos) << "the error names the file: " << run.err;
    EXPECT_FALSE(fs::exists(out));
    EXPECT_TRUE(temporaryFolders(out).empty());
}

INSTANTIATE_TEST_SUITE_P(
    ByFile, HostFullDisk,
    ::testing::Values(FullDiskCase{"Spreads", {"--limit", "2000", "--frames", "none"}, "spreads.jsonl"},
                      // No blobs keep the spreads short, so the video is the first file to reach the limit.
                      FullDiskCase{"Video", {"--limit", "3000", "--frames", "video", "--set", "Max Countours=0"}, "frames.mp4"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
