// A small run loop for the browser test: the built plugin on drawn, moving shapes, 30 frames a second,
// feeding a Console, with parameter changes applied between frames as the host's loop applies them.
// Prints the console's URL on the first line; writes "frame blobs" per frame to --frames-log; ends
// on SIGTERM, SIGINT or when its standard input closes.
#include "built_plugin.h"
#include "velsark_console.h"

#include <opencv2/imgproc.hpp>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <deque>
#include <iostream>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kWidth = 640, kHeight = 480;
// Paces the loop in run and also turns a frame number into scene time, so changing it changes how
// far the shapes move from one frame to the next.
constexpr double kFramesPerSecond = 30;
constexpr double kPi = 3.14159265358979323846;

// Written by the signal handler and by the thread that watches standard input, and read once per
// frame by the loop in run, so a stop takes effect after the current frame.
std::atomic<bool> stopRequested{false};
void onSignal(int) { stopRequested = true; }

struct Settings {
    console::Console::Options options;
    std::string framesLog;
};

// Options come in flag and value pairs. A repeated --allow-host adds to the list, while for the
// others the last value wins. Every error, including a number that std::stoi or std::stod cannot
// read, is thrown and ends up in main's catch.
Settings parseArguments(int argc, char** argv) {
    Settings settings;
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        if (i + 1 >= argc) throw std::runtime_error(flag + " needs a value");
        const std::string value = argv[++i];
        if (flag == "--host")
            settings.options.host = value;
        else if (flag == "--port")
            settings.options.port = std::stoi(value);
        else if (flag == "--max-viewers")
            settings.options.maxViewers = std::stoi(value);
        else if (flag == "--serve-fps")
            settings.options.serveFps = std::stod(value);
        else if (flag == "--token-file")
            settings.options.tokenFile = value;
        else if (flag == "--allow-host")
            settings.options.allowHosts.push_back(value);
        else if (flag == "--frames-log")
            settings.framesLog = value;
        else
            throw std::runtime_error("unknown option " + flag);
    }
    return settings;
}

// The controls for the plugin's parameters, in the order of its table.
std::vector<console::ParameterState> parameterTable(const hostkit::Plugin& plugin) {
    struct Row {
        const char* name;
        const char* kind;
        double min, max, step;
        const char* reading;
        const char* hint;
    };
    // The order of these rows does not matter: they are looked up by name, and the result follows
    // the plugin's own parameter order.
    const Row rows[] = {
        {"Threshold", "continuous", 0, 1, 1.0 / 255, "", "brightness level, as a fraction of 255"},
        {"Invert", "switch", 0, 1, 1, "positive", "on above 0"},
        {"Cleanse", "switch", 0, 1, 1, "positive", "median-cleans the black-and-white picture; on above 0"},
        {"Show Contours", "switch", 0, 1, 1, "positive", "on above 0"},
        {"Thickness", "continuous", 0, 0.1, 0.001, "", "line thickness as a fraction of 255; 0 fills the contours"},
        {"Scaled Values", "switch", 0, 1, 1, "nonzero", "on unless 0: -1 is on"},
        {"Unique ID", "switch", 0, 1, 1, "truncated", "on when its whole part is not 0: 0.5 is off"},
        {"Max Countours", "whole", 0, 10000, 1, "", "the most contours taken from a frame"},
    };
    std::vector<console::ParameterState> table;
    for (const hostkit::ParameterInfo& parameter : plugin.parameters()) {
        const auto named = [&](const Row& r) { return parameter.name == r.name; };
        const Row* row = std::find_if(std::begin(rows), std::end(rows), named);
        // A parameter added to the plugin needs a row above, or the driver stops here at startup.
        // A row whose parameter the plugin lacks is simply not used.
        if (row == std::end(rows)) throw std::runtime_error("no control for parameter \"" + parameter.name + "\"");
        console::ParameterState p;
        p.name = parameter.name;
        p.kind = row->kind;
        p.min = row->min;
        p.max = row->max;
        p.step = row->step;
        p.reading = row->reading;
        p.hint = row->hint;
        table.push_back(p);
    }
    return table;
}

// Parameter changes on their way from the console's threads to the analysis loop.
class ChangeQueue {
public:
    // The future is taken while the lock is still held, since the loop could otherwise take the
    // request away first. It becomes ready when applyChanges answers, so a caller that waits on it
    // waits for the next frame's start.
    std::future<std::vector<console::ParameterState>> push(console::ParameterChanges changes) {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back({std::move(changes), {}});
        return requests_.back().done.get_future();
    }
    struct Request {
        console::ParameterChanges changes;
        std::promise<std::vector<console::ParameterState>> done;
    };
    // Swapping empties the queue in one short step, so the changes are applied without holding the
    // lock. Requests pushed meanwhile wait for the next frame.
    std::deque<Request> take() {
        std::lock_guard<std::mutex> lock(mutex_);
        std::deque<Request> taken;
        taken.swap(requests_);
        return taken;
    }

private:
    std::mutex mutex_;
    std::deque<Request> requests_;
};

std::vector<console::ParameterState> valuesOf(const hostkit::Instance& instance,
                                              const std::vector<console::ParameterState>& table) {
    std::vector<console::ParameterState> values = table;
    for (uint32_t i = 0; i < values.size(); ++i) {
        // Position i in the table serves as the plugin's parameter index, which holds because
        // parameterTable keeps the plugin's order.
        values[i].value = instance.parameter(i);
        values[i].display = instance.parameterDisplay(i);
    }
    return values;
}

// Names the plugin does not have change nothing.
void applyChanges(ChangeQueue& queue, const hostkit::Instance& instance,
                  const std::vector<console::ParameterState>& table) {
    for (auto& request : queue.take()) {
        for (const auto& [name, value] : request.changes)
            if (const auto index = instance.plugin().findParameter(name)) instance.setParameter(*index, value);
        // Answered only after all of this request's changes are in, so the reply carries the
        // resulting values of every parameter, not just the changed ones.
        request.done.set_value(valuesOf(instance, table));
    }
}

// Five solid shapes in their own lanes: three bright (gray 250) and two dim (gray 160), so that a
// threshold of 0.9 keeps three and the default 0.5 all five.
void drawScene(long n, cv::Mat& picture) {
    picture.setTo(cv::Scalar::all(0));
    // Time comes from the frame number, not from a clock, so frame n shows the same picture in
    // every run, however late it is drawn.
    const double t = static_cast<double>(n) / kFramesPerSecond;
    const cv::Scalar bright = cv::Scalar::all(250), dim = cv::Scalar::all(160);
    // Moves smoothly to and fro, starting at `from` and reaching `to` after half a period. With
    // period 6 from 90 to 550, x is 90 at 0 s, 320 at 1.5 s, 550 at 3 s and 90 again at 6 s.
    const auto sweep = [&](double period, double from, double to) {
        return from + (to - from) * (0.5 - 0.5 * std::cos(2 * kPi * t / period));
    };
    cv::ellipse(picture, cv::Point(static_cast<int>(sweep(6, 90, 550)), 70), cv::Size(60, 22), 20, 0, 360, bright, cv::FILLED);
    cv::ellipse(picture, cv::Point(static_cast<int>(sweep(5, 550, 90)), 170), cv::Size(50, 30), -35, 0, 360, dim, cv::FILLED);
    const cv::RotatedRect bar(cv::Point2f(160, 320), cv::Size2f(180, 24), static_cast<float>(std::fmod(t * 40, 360)));
    cv::Point2f corners[4];
    bar.points(corners);
    std::vector<cv::Point> polygon(corners, corners + 4);
    cv::fillConvexPoly(picture, polygon, bright, cv::LINE_8);
    // Shares its height with the turning bar. Its left edge stays at 290 or beyond, while the
    // bar's corners reach only to about x = 251, so the two remain separate blobs.
    cv::circle(picture, cv::Point(static_cast<int>(sweep(4, 330, 450)), 320), 40, dim, cv::FILLED);
    cv::rectangle(picture, cv::Rect(static_cast<int>(sweep(7, 20, 480)), 410, 140, 40), bright, cv::FILLED);
}

// The blob's on-screen ellipse from the plugin's values: rebuild its covariance in the units the
// plugin measured in, scale to pixels, turn y down, and take the axes again.
void placeOnScreen(console::BlobState& b, bool scaled) {
    // Orientation counts whole turns, and theta is the direction of the height axis. At
    // orientation 0 theta is 90 degrees, so width lies along x and height along y.
    const double theta = 2 * kPi * (static_cast<double>(b.orientation) + 0.25);
    // Scaled values measure x in picture widths, the others measure both axes in picture heights.
    // An x of 0.1875 scaled or 0.25 unscaled both land on pixel 440 of 640.
    const double sx = scaled ? kWidth : kHeight, sy = kHeight;
    const double cx = scaled ? (b.x + 0.5) * kWidth : b.x * kHeight + kWidth / 2.0, cyUp = (b.y + 0.5) * kHeight;
    // Width and height are taken as four standard deviations, hence the division here and the
    // factor 4 when the axes are taken again below.
    const double a = b.height / 4.0, c = b.width / 4.0, co = std::cos(theta), si = std::sin(theta);
    // With scaled values x and y stretch by different amounts, which changes the ellipse's angle
    // as well as its lengths. Scaling the covariance and solving for its axes handles that;
    // scaling width and height alone would not.
    const double m00 = (co * co * a * a + si * si * c * c) * sx * sx;
    const double m11 = (si * si * a * a + co * co * c * c) * sy * sy;
    const double m01 = -(co * si * (a * a - c * c)) * sx * sy;  // y turned down
    const double mean = (m00 + m11) / 2, spread = std::sqrt((m00 - m11) * (m00 - m11) / 4 + m01 * m01);
    // The centre is stored as a fraction of the picture, but the two axes below stay in pixels.
    b.screenX = cx / kWidth;
    b.screenY = 1.0 - cyUp / kHeight;
    b.screenAngle = 0.5 * std::atan2(2 * m01, m00 - m11);
    b.screenMajor = 4 * std::sqrt(mean + spread);
    // For a very thin blob rounding can push the difference slightly below zero, and the square
    // root would then give NaN.
    b.screenMinor = 4 * std::sqrt(std::max(0.0, mean - spread));
    b.screenFinite =
        std::isfinite(b.screenX) && std::isfinite(b.screenY) && std::isfinite(b.screenAngle) && std::isfinite(b.screenMajor);
}

console::FrameState frameOf(const hostkit::Instance& instance, long n, double pluginMs, bool scaled) {
    std::vector<float> x, y, w, h, o, a, id;
    {
        const hostkit::Instance::Hold hold(instance);
        x = instance.spread("X"), y = instance.spread("Y"), w = instance.spread("Width"), h = instance.spread("Height");
        o = instance.spread("Orientation"), a = instance.spread("Area"), id = instance.spread("ID");
    }
    console::FrameState frame{n, static_cast<double>(n) / kFramesPerSecond, pluginMs, {}};
    // The spreads are parallel: entry i of each belongs to the same blob. The length of X sets the
    // count, so the others must be at least as long.
    for (size_t i = 0; i < x.size(); ++i) {
        console::BlobState b;
        b.id = static_cast<int32_t>(id[i]);
        b.x = x[i], b.y = y[i], b.width = w[i], b.height = h[i], b.orientation = o[i], b.area = a[i];
        placeOnScreen(b, scaled);
        frame.blobs.push_back(b);
    }
    return frame;
}

int run(const Settings& settings) {
    const hostkit::PluginFile& plugin = testsupport::builtPlugin();
    const hostkit::Instance instance(plugin, kWidth, kHeight);
    const auto table = parameterTable(plugin);
    // Declared before the console because the console's hook refers to it; destruction runs in
    // reverse, so the queue outlives the console.
    ChangeQueue changes;
    console::Console console(settings.options, valuesOf(instance, table),
                             [&changes](console::ParameterChanges c) { return changes.push(std::move(c)); });
    // std::endl flushes, so a process reading the URL through a pipe gets it before the loop
    // starts.
    std::cout << console.url() << std::endl;

    FILE* log = settings.framesLog.empty() ? nullptr : std::fopen(settings.framesLog.c_str(), "w");
    cv::Mat input(kHeight, kWidth, CV_8UC3);
    const Clock::time_point started = Clock::now();
    Clock::time_point lastStatus = started;
    for (long n = 0; !stopRequested; ++n) {
        // Each deadline is counted from the start, so delays do not add up: frame 90 is due at 3 s
        // whatever came before. After a slow frame the wait returns at once until the loop has
        // caught up.
        std::this_thread::sleep_until(
            started + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(n / kFramesPerSecond)));
        // Applied before the plugin runs, so this frame is already analysed with the new values,
        // and the Scaled Values setting read below matches the units of its results.
        applyChanges(changes, instance, table);
        drawScene(n, input);
        std::vector<uint8_t> frame = hostkit::toHostFrame(input);
        const Clock::time_point before = Clock::now();
        // The plugin draws into this buffer in place. The picture in `input` stays as drawn, so
        // both can be published below.
        instance.processFrame(frame.data());
        const double pluginMs = std::chrono::duration<double, std::milli>(Clock::now() - before).count();
        console::FrameState state = frameOf(instance, n, pluginMs, instance.parameter("Scaled Values") != 0.0f);
        if (log != nullptr) {
            std::fprintf(log, "%ld %zu\n", n, state.blobs.size());
            std::fflush(log);
        }
        const Clock::time_point now = Clock::now();
        // Converting the returned frame costs time, so it is done only when the console asks for
        // pictures.
        if (console.wantsPictures(now))
            console.publishPictures(input, hostkit::fromHostFrame(frame.data(), kWidth, kHeight, FF_DEPTH_24));
        console.publishFrame(std::move(state));
        if (now - lastStatus > std::chrono::milliseconds(500) || n == 0) {
            lastStatus = now;
            const double running = std::chrono::duration<double>(now - started).count();
            console.publishStatus(
                {"drawn shapes", kWidth, kHeight, running > 0 ? n / running : 0.0, n + 1, 0, {}, {}, 0, 0, running});
        }
    }
    if (log != nullptr) std::fclose(log);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    signal(SIGTERM, onSignal);
    signal(SIGINT, onSignal);
    // Without this, writing to a connection or pipe whose reader has gone could end the process;
    // the write now fails with an error instead.
    signal(SIGPIPE, SIG_IGN);
    try {
        const Settings settings = parseArguments(argc, argv);
        // Reading blocks, so it needs its own thread. What arrives is discarded, and only the end
        // of input or a read error requests the stop. The thread is detached because after a
        // signal it may still be blocked in read, and joining it would hang the exit.
        std::thread([] {
            char byte;
            while (read(STDIN_FILENO, &byte, 1) > 0) {
            }
            stopRequested = true;
        }).detach();
        return run(settings);
    } catch (const std::exception& e) {
        std::cerr << "console_driver: " << e.what() << std::endl;
        return 1;
    }
}
