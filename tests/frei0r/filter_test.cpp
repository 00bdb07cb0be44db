// The built frei0r filter loaded with dlopen and driven through its f0r_ functions as a host drives
// them: its description, its parameters and their one mapping (observed in the blobs the plugin
// sends), its pictures against the plugin file's, and the OSC side channel on a plain UDP socket.
#include "media_support.h"

#include "built_plugin.h"

extern "C" {
#include <frei0r.h>
}

#include <dlfcn.h>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <limits>

using namespace velsark;  // hostkit::

namespace {

using namespace mediatest;
using testsupport::builtPlugin;

// The filter's functions, from the built file.
struct Frei0rFile {
    // RTLD_NOW resolves the plugin's undefined functions at load, so a missing library function
    // fails here and not in the middle of a test. The entry points are looked up before init()
    // runs, and init() must answer 1 before an instance is made.
    Frei0rFile() : handle(dlopen(VELSARK_FREI0R_DIR "/velsark_fill.so", RTLD_NOW | RTLD_LOCAL)) {
        if (handle == nullptr) throw std::runtime_error(dlerror());
        load(init, "f0r_init");
        load(info, "f0r_get_plugin_info");
        load(paramInfo, "f0r_get_param_info");
        load(construct, "f0r_construct");
        load(destruct, "f0r_destruct");
        load(setParam, "f0r_set_param_value");
        load(getParam, "f0r_get_param_value");
        load(update, "f0r_update");
        if (init() != 1) throw std::runtime_error("f0r_init failed");
    }
    // F is deduced from the member passed in, so the symbol is cast to that member's declared
    // type. dlsym knows no types: a signature below that departs from frei0r.h would still load
    // and then go wrong when called.
    template <class F>
    void load(F& f, const char* name) {
        f = reinterpret_cast<F>(dlsym(handle, name));
        if (f == nullptr) throw std::runtime_error(std::string("no ") + name);
    }
    void* handle;
    int (*init)();
    void (*info)(f0r_plugin_info_t*);
    void (*paramInfo)(f0r_param_info_t*, int);
    f0r_instance_t (*construct)(unsigned, unsigned);
    void (*destruct)(f0r_instance_t);
    void (*setParam)(f0r_instance_t, f0r_param_t, int);
    void (*getParam)(f0r_instance_t, f0r_param_t, int);
    void (*update)(f0r_instance_t, double, const uint32_t*, uint32_t*);
};

// The file is loaded on first use and then shared by every Filter. If loading throws, the static
// stays unset and the next caller tries again.
const Frei0rFile& filterFile() {
    static const Frei0rFile file;
    return file;
}

// Parameters are found by the name the plugin reports, so the tests don't depend on their order.
// An unknown name throws instead of setting the wrong parameter.
int parameterIndex(const std::string& name) {
    f0r_plugin_info_t info{};
    filterFile().info(&info);
    for (int i = 0; i < info.num_params; ++i) {
        f0r_param_info_t p{};
        filterFile().paramInfo(&p, i);
        if (name == p.name) return i;
    }
    throw std::runtime_error("no parameter " + name);
}

// One filter instance, as a host holds it.
class Filter {
public:
    Filter(int width, int height) : width_(width), height_(height), instance_(filterFile().construct(unsigned(width), unsigned(height))) {
        if (instance_ == nullptr) throw std::runtime_error("f0r_construct failed");
    }
    ~Filter() { filterFile().destruct(instance_); }
    // A copy would hold the same instance and destruct it a second time.
    Filter(const Filter&) = delete;
    Filter& operator=(const Filter&) = delete;

    // Switches go through here as well: frei0r passes a bool as a double, so 1 turns one on.
    void set(const std::string& name, double value) { filterFile().setParam(instance_, &value, parameterIndex(name)); }
    // A frei0r string parameter is passed as the address of a char pointer, one level more than
    // the characters themselves.
    void setText(const std::string& name, const char* value) {
        const char* text = value;
        filterFile().setParam(instance_, &text, parameterIndex(name));
    }
    double get(const std::string& name) const {
        // NaN equals nothing, so a plugin that leaves the value unwritten fails every equality
        // check on it.
        double value = std::nan("");
        filterFile().getParam(instance_, &value, parameterIndex(name));
        return value;
    }
    std::string getText(const std::string& name) const {
        const char* text = nullptr;
        filterFile().getParam(instance_, &text, parameterIndex(name));
        // A std::string must not be built from a null pointer, and "(null)" also keeps a missing
        // text apart from an empty one.
        return text != nullptr ? text : "(null)";
    }
    // A top-down BGRA picture through f0r_update; the returned picture.
    cv::Mat update(const cv::Mat& bgra, double time) {
        // f0r_update is told neither size nor row length, so the picture must have the size given
        // to the constructor and rows without gaps. The output starts as all 7s, so that pixels
        // the plugin leaves unwritten don't pass for a copied or black picture.
        cv::Mat out(bgra.size(), CV_8UC4, cv::Scalar::all(7));
        filterFile().update(instance_, time, reinterpret_cast<const uint32_t*>(bgra.data), reinterpret_cast<uint32_t*>(out.data));
        return out;
    }
    int width() const { return width_; }
    int height() const { return height_; }

private:
    int width_, height_;
    f0r_instance_t instance_;
};

cv::Mat bgra(const cv::Mat& bgr) {
    cv::Mat out;
    cv::cvtColor(bgr, out, cv::COLOR_BGR2BGRA);
    return out;
}

// The OSC frames that arrived on a plain socket (every datagram one bundle).
std::vector<OscFrame> received(const livetest::Socket& socket, std::chrono::milliseconds quiet = std::chrono::milliseconds(60)) {
    std::string messages;
    for (const auto& d : socket.receive(quiet)) {
        if (!livetest::immediateBundle(d)) throw std::runtime_error("a datagram that is not one bundle");
        // A bundle starts with 16 bytes, the "#bundle" string and its time tag. Each element is
        // then a 4-byte big-endian size and that many bytes: a first message of 20 bytes moves
        // `at` from 16 to 40.
        for (size_t at = 16; at + 4 <= d.size();) {
            const uint32_t size = livetest::bigEndian(d.data() + at);
            messages.append(reinterpret_cast<const char*>(d.data() + at + 4), size);
            at += 4 + size;
        }
    }
    return readRawOsc(messages);
}

TEST(Frei0rFilter, DescribesItselfWithThePluginsParametersAndOsc) {
    f0r_plugin_info_t info{};
    filterFile().info(&info);
    EXPECT_STREQ(info.name, "Velsark_Fill");
    EXPECT_EQ(info.plugin_type, F0R_PLUGIN_TYPE_FILTER);
    EXPECT_EQ(info.color_model, F0R_COLOR_MODEL_BGRA8888);
    EXPECT_EQ(info.frei0r_version, FREI0R_MAJOR_VERSION);
    const auto table = builtPlugin().parameters();
    // The extra parameter is "osc", which follows the table's own as the last index.
    ASSERT_EQ(info.num_params, int(table.size()) + 1);
    Filter filter(64, 48);
    for (size_t i = 0; i < table.size(); ++i) {
        SCOPED_TRACE(table[i].name);
        f0r_param_info_t p{};
        filterFile().paramInfo(&p, int(i));
        EXPECT_EQ(p.name, table[i].name);
        EXPECT_EQ(p.type, table[i].type == 0 ? F0R_PARAM_BOOL : F0R_PARAM_DOUBLE);
        ASSERT_NE(p.explanation, nullptr);
        EXPECT_GT(std::strlen(p.explanation), 20u);
        // Defaults: the plugin's, but "Max Countours" the media hosts' 100000, which is 0.1.
        const double expected = table[i].name == "Max Countours" ? 0.1 : double(table[i].defaultValue);
        EXPECT_EQ(filter.get(table[i].name), expected);
    }
    f0r_param_info_t osc{};
    filterFile().paramInfo(&osc, int(table.size()));
    EXPECT_STREQ(osc.name, "osc");
    EXPECT_EQ(osc.type, F0R_PARAM_STRING);
    EXPECT_EQ(filter.getText("osc"), "");
}

TEST(Frei0rFilter, PicturesAreThePluginFilesOnTheSameRows) {
    const int width = 320, height = 240;
    const hostkit::Instance reference(builtPlugin(), width, height, FF_DEPTH_32);
    ASSERT_TRUE(reference.setParameter("Show Contours", 1));
    ASSERT_TRUE(reference.setParameter("Max Countours", 4));
    Filter filter(width, height);
    filter.set("Show Contours", 1);
    // 4e-6 of a million is the 4 given to the reference. Nine separate rectangles are drawn below,
    // more than this cap lets through.
    filter.set("Max Countours", 4e-6);
    // Both instances live through all three frames while the rectangles move 2 pixels a frame, so
    // anything they carry from one frame to the next has to agree too.
    for (int f = 0; f < 3; ++f) {
        cv::Mat picture(height, width, CV_8UC3, cv::Scalar(30, 40, 50));
        for (int k = 0; k < 9; ++k)
            cv::rectangle(picture, cv::Rect(10 + 33 * k + 2 * f, 15 + 22 * k, 12 + k, 10 + k), cv::Scalar::all(240), cv::FILLED);
        const cv::Mat in = bgra(picture);
        std::vector<uint8_t> frame = hostkit::toHostFrame(in);
        // The reference writes its answer over `frame`, which is a copy, so `in` still holds the
        // source picture for the filter.
        ASSERT_EQ(testsupport::processAnswer(reference, frame.data()), 0u);
        const cv::Mat expected = hostkit::fromHostFrame(frame.data(), width, height, FF_DEPTH_32);
        const cv::Mat out = filter.update(in, f / 25.0);
        const cv::Mat differs = out != expected;
        // countNonZero takes a single channel, so the four are laid out as separate elements; the
        // count is of differing bytes, alpha included.
        EXPECT_EQ(cv::countNonZero(differs.reshape(1)), 0) << "frame " << f;
    }
}

TEST(Frei0rFilter, MaxCountoursIsMillionthsAndSwitchesAreOnFromAHalf) {
    // 30 squares; the blob count each frame sends over OSC shows the cap the plugin applied.
    cv::Mat squares(200, 400, CV_8UC3, cv::Scalar::all(0));
    // Ten columns 38 pixels apart and three rows 60 apart leave gaps around the 20-pixel squares,
    // so none of them merge.
    for (int k = 0; k < 30; ++k)
        cv::rectangle(squares, cv::Rect(10 + 38 * (k % 10), 15 + 60 * (k / 10), 20, 20), cv::Scalar::all(255), cv::FILLED);
    const cv::Mat in = bgra(squares);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Values are scaled by a million and rounded to nearest: 0.0000249 gives 24.9 and so 25,
    // 0.0000244 gives 24.4 and so 24, and 0.0000004 gives 0. Negative values and NaN count as 0.
    // From 0.1 up the cap exceeds the 30 squares, so all of them are sent.
    const std::pair<double, int> caps[] = {{0.00001, 10}, {0.000025, 25}, {0.0000249, 25}, {0.0000244, 24}, {0.1, 30}, {1.0, 30},
                                           {0.0, 0},      {0.0000004, 0}, {-0.5, 0},       {2.0, 30},       {nan, 0}};
    livetest::Socket socket;
    Filter filter(in.cols, in.rows);
    filter.setText("osc", ("127.0.0.1:" + std::to_string(socket.port())).c_str());
    for (const auto& [value, blobs] : caps) {
        SCOPED_TRACE("Max Countours " + std::to_string(value));
        filter.set("Max Countours", value);
        // NaN is unequal even to itself, so it can't be compared after reading back. The others
        // must come back unchanged, even -0.5 and 2.0, which lie outside frei0r's range of 0 to 1.
        if (!std::isnan(value)) {
            EXPECT_EQ(filter.get("Max Countours"), value) << "the value as set";
        }
        filter.update(in, 0);
        const auto frames = received(socket);
        // A frame is sent even when the cap leaves no blobs; it then carries a count of 0.
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0].blobs, blobs);
    }
    // Invert on a black frame makes one blob when it is on: frei0r's bools are true from 0.5.
    const cv::Mat black = bgra(cv::Mat(60, 80, CV_8UC3, cv::Scalar::all(0)));
    Filter inverting(black.cols, black.rows);
    inverting.setText("osc", ("127.0.0.1:" + std::to_string(socket.port())).c_str());
    for (const auto& [value, on] : {std::pair{0.0, false}, {0.49, false}, {0.5, true}, {1.0, true}}) {
        SCOPED_TRACE("Invert " + std::to_string(value));
        inverting.set("Invert", value);
        inverting.update(black, 0);
        const auto frames = received(socket);
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0].blobs, on ? 1 : 0);
    }
}

// stderr of this process while `work` runs.
std::string stderrOf(const std::function<void()>& work) {
    fflush(stderr);
    const std::string path = livetest::tempPath("stderr");
    const int saved = dup(STDERR_FILENO), file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(file, STDERR_FILENO);
    work();
    // Flushed while the descriptor still leads to the file; otherwise buffered text would come out
    // on the real stderr after the swap back.
    fflush(stderr);
    dup2(saved, STDERR_FILENO);
    close(saved);
    close(file);
    const std::string text = livetest::readFile(path);
    std::remove(path.c_str());
    return text;
}

TEST(Frei0rFilter, OscSendsEachFrameWithTheHostsTimeAndNothingWhenEmptyOrRefused) {
    cv::Mat picture(120, 160, CV_8UC3, cv::Scalar::all(0));
    cv::rectangle(picture, cv::Rect(20, 30, 40, 20), cv::Scalar::all(255), cv::FILLED);
    cv::circle(picture, {110, 70}, 25, cv::Scalar::all(255), cv::FILLED);
    const cv::Mat in = bgra(picture);
    livetest::Socket socket;
    const std::string target = "127.0.0.1:" + std::to_string(socket.port());
    Filter filter(in.cols, in.rows);

    filter.update(in, 0.5);
    EXPECT_TRUE(received(socket).empty()) << "sent without an address";

    filter.setText("osc", target.c_str());
    EXPECT_EQ(filter.getText("osc"), target);
    // These times are exact in binary, so they survive the change to float and can be compared for
    // equality. Their uneven steps show that the host's time is sent, not one worked out from a
    // frame rate.
    for (double time : {1.25, 1.5, 7.0}) filter.update(in, time);
    const auto frames = received(socket);
    ASSERT_EQ(frames.size(), 3u);
    const float times[] = {1.25f, 1.5f, 7.0f};
    for (size_t k = 0; k < frames.size(); ++k) {
        // The update made before an address was set was frame 0: it sent nothing but was counted,
        // so the first frame to arrive is 1.
        EXPECT_EQ(frames[k].frame, int32_t(k + 1)) << "frames counted from the instance's first";
        EXPECT_EQ(frames[k].time, times[k]);
        EXPECT_EQ(frames[k].blobs, 2);
        EXPECT_EQ(frames[k].blobList.size(), 2u);
    }

    filter.setText("osc", "");
    filter.update(in, 8);
    EXPECT_TRUE(received(socket).empty()) << "sent after the address was emptied";

    struct Refused {
        const char* value;
        const char* reason;
    };
    for (const Refused& r : {Refused{"127.0.0.1", "no port"}, Refused{"127.0.0.1:99999", "the port must be a number from 1 to 65535"},
                             Refused{"[::1:9000", "no ']'"}, Refused{":9000", "no host"}}) {
        SCOPED_TRACE(r.value);
        const std::string err = stderrOf([&] {
            filter.setText("osc", r.value);
            filter.setText("osc", r.value);  // MLT sets every parameter before every frame: one line
            filter.update(in, 9);
        });
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        // rfind from position 0 can match only at the very start, so this checks the line's
        // prefix.
        EXPECT_EQ(err.rfind("velsark_fill: osc: ", 0), 0u) << err;
        EXPECT_NE(err.find(r.reason), std::string::npos) << err;
        // A refused address is still returned as the host set it.
        EXPECT_EQ(filter.getText("osc"), r.value);
        EXPECT_TRUE(received(socket).empty());
    }
    filter.setText("osc", target.c_str());
    filter.update(in, 10);
    EXPECT_EQ(received(socket).size(), 1u) << "a good address after a refused one";
}

}  // namespace
