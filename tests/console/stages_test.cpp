// What the console shows of the host's stages, through real HTTP: the blobs in the order a user
// reads them with the host's verdicts, the host settings beside the plugin's parameters with their
// refusals, relearning, and the second picture each viewer asks for.
#include "console_pictures.h"
#include "console_test_support.h"

#include <opencv2/imgcodecs.hpp>

namespace {

using namespace console_test;
using console::BlobState;
using console::FrameState;

// A base64 JPEG of an event back to a picture.
cv::Mat decoded(const std::string& text) { return testsupport::decodeConsolePicture(text); }

// A blob with the given identity, area and verdict; the rest is fixed and finite, so the order can
// depend on nothing but these arguments and the place in the list. A track of 0 stands for none.
BlobState blob(int32_t id, float area, bool selected, long track) {
    BlobState b;
    b.id = id;
    b.area = area;
    b.selected = selected;
    b.track = track;
    b.screenX = 0.5;
    b.screenY = 0.5;
    b.screenMajor = 10;
    b.screenMinor = 5;
    b.screenFinite = true;
    return b;
}

// The selected blobs first, each part largest first, an area that is not a number last, equal areas
// in the plugin's order; each with its place in the plugin's list, its track (null: none) and
// whether it is selected, in the frame and in the overlay of its pictures alike.
TEST(ConsoleStages, BlobsComeSelectedFirstLargestFirstWithTheirTracks) {
    FakeRun run;
    Console console(optionsFor("127.0.0.1"), parameterTable(), run.hook());
    Stream viewer(console.port());
    ASSERT_EQ(viewer.status(), 200);
    // Reading the first event before publishing makes sure the stream is delivering by the time
    // the frame and pictures come.
    ASSERT_TRUE(viewer.nextEvent("parameters").is_array());
    FrameState frame{3, 0.1, 1.0, {}};
    // IDs are 10 plus the place in the list, which makes a mix-up of the two visible. Blobs 11 and
    // 15 tie at 0.30 and keep the order of places 1 and 5. Blob 12 has no valid area, so it ends
    // the selected part, yet still comes before the unselected 13 with its 0.50.
    frame.blobs = {blob(10, 0.01f, false, 0), blob(11, 0.30f, true, 7), blob(12, NAN, true, 0), blob(13, 0.50f, false, 0),
                   blob(14, 0.02f, true, 0), blob(15, 0.30f, true, 9), blob(16, 0.90f, true, 2)};
    // index, ID, track (0: none), selected
    const std::vector<std::array<long, 4>> expected = {{6, 16, 2, 1}, {1, 11, 7, 1}, {5, 15, 9, 1}, {4, 14, 0, 1},
                                                       {2, 12, 0, 1}, {3, 13, 0, 0}, {0, 10, 0, 0}};
    const cv::Mat picture(24, 32, CV_8UC3, cv::Scalar::all(90));
    // The pictures go out ahead of the frame, yet the overlay checked below must list the blobs of
    // that frame.
    console.publishPictures(picture, picture);
    console.publishFrame(frame);
    const Json shown = viewer.nextEvent("frame"), pictures = viewer.nextEvent("pictures");
    const Json state = Json::parse(send("127.0.0.1", console.port(), "GET", "/api/state")->body);
    // The pushed event and the polled state must agree, so one set of checks runs over both.
    for (const Json* blobs : {&shown["blobs"], &state["frame"]["blobs"]}) {
        ASSERT_EQ(blobs->size(), expected.size());
        for (size_t r = 0; r < expected.size(); ++r) {
            const Json& b = (*blobs)[r];
            EXPECT_EQ(b["index"], expected[r][0]) << "row " << r;
            EXPECT_EQ(b["id"], expected[r][1]) << "row " << r;
            // The table writes 0 for a blob without a track, but the JSON must hold null there, so
            // that a page cannot show a track 0.
            EXPECT_EQ(b["track"], expected[r][2] == 0 ? Json(nullptr) : Json(expected[r][2])) << "row " << r;
            EXPECT_EQ(b["selected"], expected[r][3] == 1) << "row " << r;
        }
    }
    ASSERT_EQ(pictures["blobs"].size(), expected.size());
    for (size_t r = 0; r < expected.size(); ++r) {
        // An overlay row is an array, not an object: position 0 holds the ID, 6 the track and 7
        // the verdict. Moving an element breaks whoever reads it by position.
        const Json& b = pictures["blobs"][r];
        EXPECT_EQ(b[0], expected[r][1]) << "overlay row " << r;
        EXPECT_EQ(b[6], expected[r][2] == 0 ? Json(nullptr) : Json(expected[r][2])) << "overlay row " << r;
        EXPECT_EQ(b[7], expected[r][3] == 1) << "overlay row " << r;
    }
}

// A run whose host stages have a blur from 0 to 50 and a background to learn again.
class StagedRun {
public:
    static std::vector<ParameterState> table() {
        std::vector<ParameterState> t = parameterTable();
        t.push_back({"velsark-host/blur", 0.0f, "off", "", "continuous", 0, 50, 0, "Gaussian sigma", "host", ""});
        // Must stay the last entry, since relearn() changes the background through values_.back().
        t.push_back({"velsark-host/background", 0.0f, "ready", "", "state", 0, 0, 0, "state", "host", "relearn"});
        return t;
    }
    console::ChangeHook hook() {
        // Captures `this`, so the run must outlive the console that holds the hook; the test
        // declares the run first for that reason.
        return [this](console::ParameterChanges changes) {
            std::lock_guard<std::mutex> lock(mutex_);
            // Every value is checked before the first is written. With Threshold 0.2 and a blur of
            // 99 in one batch the throw comes here, so Threshold keeps its old value.
            for (const auto& [name, value] : changes)
                if (name == "velsark-host/blur" && !(value >= 0 && value <= 50))
                    throw std::invalid_argument("velsark-host/blur: expects 0 to 50, got " + std::to_string(static_cast<int>(value)));
            for (const auto& [name, value] : changes)
                for (ParameterState& p : values_)
                    if (p.name == name) p.value = value;
            return answer();
        };
    }
    console::RelearnHook relearn() {
        return [this] {
            std::lock_guard<std::mutex> lock(mutex_);
            // The same exception type as for a refused blur, but the test expects 409 for it on
            // /api/relearn and 400 on /api/params: the status depends on the request, not on the
            // exception.
            if (!background_) throw std::invalid_argument("the run has no background to learn again (it runs with --background none)");
            // Counts the relearns, so the test can tell one from none: the value goes from 0 to 1.
            values_.back().value += 1;
            values_.back().display = "learning";
            return answer();
        };
    }
    // Set by the test before the console exists, so no hook can be running at that moment.
    bool background_ = true;

private:
    // Callers must hold `mutex_`, because the values are copied here without locking; the mutex is
    // not recursive, so locking again would be an error. The future is ready at once and stays
    // valid after the local promise is gone.
    std::future<std::vector<ParameterState>> answer() {
        std::promise<std::vector<ParameterState>> done;
        done.set_value(values_);
        return done.get_future();
    }
    std::mutex mutex_;
    std::vector<ParameterState> values_ = table();
};

TEST(ConsoleStages, HostSettingsChangeBesideTheParametersAndRefusalsSayWhy) {
    for (const bool background : {true, false}) {
        SCOPED_TRACE(background ? "a run with a background" : "a run without one");
        // A new run and console for each pass, so that the blur and the relearn of the first pass
        // do not show in the second.
        StagedRun run;
        run.background_ = background;
        Console console(optionsFor("127.0.0.1"), StagedRun::table(), run.hook(), run.relearn());
        const int port = console.port();
        const httplib::Headers sameOrigin = {{"Origin", "http://" + hostHeader("127.0.0.1", port)}};
        const Json listed = parametersByName(Json::parse(send("127.0.0.1", port, "GET", "/api/state")->body)["parameters"]);
        EXPECT_EQ(listed["Threshold"]["group"], "plugin");
        EXPECT_EQ(listed["velsark-host/blur"]["group"], "host");
        EXPECT_EQ(listed["velsark-host/background"]["action"], "relearn");
        // The blur's action is the empty string in the table, and the console then leaves the key
        // out instead of sending it empty.
        EXPECT_FALSE(listed["velsark-host/blur"].contains("action"));

        // The cases run in this order against one console, and the state read afterwards is the
        // sum of them. The "read only" text appears nowhere in StagedRun, so that refusal comes
        // from the console itself, whereas the blur's text is the run's own, passed on.
        const struct {
            const char* what;
            std::string path, body;
            int status;
            std::string answerHolds;
        } cases[] = {
            {"a blur the run refuses", "/api/params", R"({"Threshold":0.2,"velsark-host/blur":99})", 400,
             "velsark-host/blur: expects 0 to 50, got 99"},
            {"a change of the background's state", "/api/params", R"({"velsark-host/background":1})", 400,
             "\"velsark-host/background\" is read only"},
            {"a blur it takes", "/api/params", R"({"velsark-host/blur":2.5})", 200, R"("value":2.5)"},
            {"a relearn", "/api/relearn", "{}", background ? 200 : 409, background ? "learning" : "--background none"},
        };
        for (const auto& c : cases) {
            const auto res = send("127.0.0.1", port, "POST", c.path, sameOrigin, c.body, "application/json");
            ASSERT_TRUE(res) << c.what;
            EXPECT_EQ(res->status, c.status) << c.what << ": " << res->body;
            EXPECT_NE(res->body.find(c.answerHolds), std::string::npos) << c.what << ": " << res->body;
            if (c.status >= 400) {
                // Exactly one newline, so the run's message is passed on as a single line of text.
                EXPECT_EQ(std::count(res->body.begin(), res->body.end(), '\n'), 1) << c.what << ": one line";
            }
        }
        const Json after = parametersByName(Json::parse(send("127.0.0.1", port, "GET", "/api/state")->body)["parameters"]);
        EXPECT_EQ(after["Threshold"]["value"], 0.5) << "a refused batch changes nothing";
        // 2.5, like the 0.5 above, is exact in a float, so comparing for equality survives the way
        // through JSON.
        EXPECT_EQ(after["velsark-host/blur"]["value"], 2.5);
        EXPECT_EQ(after["velsark-host/background"]["display"], background ? "learning" : "ready");
        EXPECT_EQ(after["velsark-host/background"]["value"], background ? 1 : 0);
    }
}

// Each viewer gets the input with the second picture it asked for; the console encodes the prepared
// one only while someone watches it, and one who asks for it when the run gives none gets the
// returned picture, named so.
TEST(ConsoleStages, EachViewerGetsTheSecondPictureItAskedFor) {
    FakeRun run;
    Console::Options options = optionsFor("127.0.0.1");
    options.serveFps = 60;
    Console console(options, parameterTable(), run.hook());
    Stream returnedViewer(console.port());
    ASSERT_EQ(returnedViewer.status(), 200);
    EXPECT_FALSE(console.wantsPrepared()) << "nobody watches the prepared picture";
    Stream preparedViewer(console.port(), "", "/api/events?picture=prepared");
    ASSERT_EQ(preparedViewer.status(), 200);
    // Asked as soon as the stream's status has come, so the viewer's choice must already count by
    // then and not first at the next picture.
    EXPECT_TRUE(console.wantsPrepared());

    // Flat pictures far apart in value: prepared and returned differ by 155 and the input differs
    // from either by at least 90 in some channel. The tolerance of 16 below absorbs the loss of
    // JPEG but can never let one picture pass for another.
    const cv::Mat input(48, 64, CV_8UC3, cv::Scalar(200, 40, 10)), returned(48, 64, CV_8UC3, cv::Scalar::all(255)),
        prepared(48, 64, CV_8UC3, cv::Scalar::all(100));
    // The pass without a prepared picture comes second, so one kept from the first pass would be
    // noticed.
    for (const bool withPrepared : {true, false}) {
        SCOPED_TRACE(withPrepared ? "a prepared picture given" : "none given");
        console.publishPictures(input, returned, withPrepared ? &prepared : nullptr);
        console.publishFrame({withPrepared ? 1 : 2, 0, 0, {}});
        const Json mine = preparedViewer.nextEvent("pictures"), theirs = returnedViewer.nextEvent("pictures");
        // Serves twice: as the expected value of "shows" and as the key under which the event
        // carries that picture.
        const std::string shows = withPrepared ? "prepared" : "returned";
        EXPECT_EQ(mine["shows"], shows);
        EXPECT_LT(cv::norm(decoded(mine[shows].get<std::string>()), withPrepared ? prepared : returned, cv::NORM_INF), 16);
        EXPECT_LT(cv::norm(decoded(mine["input"].get<std::string>()), input, cv::NORM_INF), 16);
        EXPECT_EQ(theirs["shows"], "returned");
        // In the first pass the console does have a prepared picture, and this viewer must still
        // not be sent it.
        EXPECT_FALSE(theirs.contains("prepared"));
        EXPECT_LT(cv::norm(decoded(theirs["returned"].get<std::string>()), returned, cv::NORM_INF), 16);
    }
}

}  // namespace
