// The live web console: an HTTP server that shows a run's pictures, blobs and status in a browser and
// takes parameter changes (the plugin's and the host stages' settings) and relearn requests, which
// the run loop applies between frames.
#pragma once

#include <opencv2/core.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace velsark::console {

struct ParameterState {
    std::string name;
    float value = 0.0f;   // not finite: null in the JSON, and the display text says which
    std::string display;  // the plugin's own display text
    // What the plugin makes of the value, as the host worked it out from its parameter guide: "on" or
    // "off" for a switch, the count, the level; empty when the host has no guide for the parameter.
    // The page shows it and never works it out itself.
    std::string verdict;
    // The control the page offers, from the host's guide: "continuous", "whole" or "switch"; or
    // "state", shown and never set (a change to it is refused).
    std::string kind;
    double min = 0.0, max = 1.0, step = 0.0;
    std::string hint;
    // "plugin" for the plugin's parameters, "host" for the settings of the host's own stages around
    // it (blur, areas, ...): the page shows the two apart.
    std::string group = "plugin";
    // "relearn": the page offers a button beside it that asks for POST /api/relearn; "" none.
    std::string action = "";
};

struct BlobState {
    int32_t id = 0;
    float x = 0, y = 0, width = 0, height = 0, orientation = 0, area = 0;  // the plugin's units
    // True on-screen geometry: centre normalised 0..1 from the top left, y down; major-axis angle in
    // radians, clockwise on screen; full axis lengths in pixels. Not finite: no overlay for the blob.
    double screenX = 0, screenY = 0, screenAngle = 0, screenMajor = 0, screenMinor = 0;
    bool screenFinite = false;
    // The host's verdict: whether it hands the blob on (its selection by area and holes), and the
    // track identity it continues (0: none).
    bool selected = true;
    long track = 0;
};

struct StatusState {
    std::string input;
    int width = 0, height = 0;
    double fps = 0;
    long frames = 0, dropped = 0;
    std::vector<std::string> tuioTargets, oscTargets;
    long datagramsSent = 0, sendErrors = 0;
    double runningSeconds = 0;
    // Outlines the plugin's "Max Countours" cap dropped in the latest frame (0: none); the page shows
    // a badge while it is above 0.
    uint64_t outlinesDropped = 0;
};

struct FrameState {
    long frame = 0;
    double seconds = 0;   // the run's clock
    double pluginMs = 0;  // the plugin's time for this frame
    // In the plugin's order; the console shows them selected first, each part largest first.
    std::vector<BlobState> blobs;
};

using ParameterChanges = std::vector<std::pair<std::string, float>>;
// Asks the run loop to apply changes between frames. The future is fulfilled by the analysis thread
// once they took effect, with every parameter's new value, display text and verdict (only name,
// value, display and verdict are read back). It may be called from several server threads at once.
// It throws std::invalid_argument with a one-line reason when the run refuses a value (a host
// setting out of its range): nothing is changed and the request gets 400. Any other throw, or a
// broken promise, means the run could not take it (503).
using ChangeHook = std::function<std::future<std::vector<ParameterState>>(ParameterChanges)>;
// Asks the run loop to learn the background again from the next frame on; the future as for a
// change. Throws std::invalid_argument with a one-line reason when the run cannot (it has no
// background): the request gets 409.
using RelearnHook = std::function<std::future<std::vector<ParameterState>>()>;

// The second picture a viewer watches beside the input: the frame the plugin returned, or the
// picture the host prepared for it (what "Threshold" cuts).
enum class SecondPicture { returned, prepared };

class Console {
public:
    struct Options {
        std::string host = "127.0.0.1";
        int port = 0;  // 0: any free port, see port()
        int maxViewers = 4;
        double serveFps = 15;
        std::string tokenFile;                // a token read from here is required on any binding
        std::vector<std::string> allowHosts;  // Host names accepted besides this machine's own
        // Connections one client address may hold open (an IPv6 address: its /64 network); 0: 16,
        // or maxViewers + 12 when that is more. A tunnel or a proxy is one address for all its viewers.
        int maxConnectionsPerAddress = 0;
    };

    // What the console's limits refused so far.
    struct Counts {
        uint64_t headersTooLarge = 0;     // 431 answers: too many header fields, or too large
        uint64_t targetsTooLong = 0;      // 414 answers: a request line too long
        uint64_t refusedConnections = 0;  // connections refused at once: the console had as many open as it takes
        uint64_t refusedPerAddress = 0;   // connections refused at once: their address had as many open as it may
        uint64_t requestsTimedOut = 0;    // connections closed because their request was not in within 5 seconds
    };

    // Binds and starts serving. Throws std::runtime_error with a one-line reason. Without a relearn
    // hook, POST /api/relearn gets 409 and no parameter may offer the "relearn" action.
    Console(Options options, std::vector<ParameterState> parameters, ChangeHook onChange, RelearnHook onRelearn = {});
    // Closes every connection at once, open streams and unfinished requests included; waits for no
    // client.
    ~Console();
    Console(const Console&) = delete;
    Console& operator=(const Console&) = delete;

    // The address to open, to print once. When a token is in use it ends in "#login=CODE", a new
    // one-time login code (valid once, for 5 minutes) each time it is called.
    std::string url();
    // The token this console made itself (no file, no VELSARK_SERVE_TOKEN), for the host to print
    // once, apart from any URL; empty otherwise.
    std::string madeToken() const;
    int port() const;
    Counts counts() const;

    // Called by the analysis thread after each frame; none of these waits for viewers or encodes.
    // True when a viewer is connected and a picture is due at serveFps.
    bool wantsPictures(std::chrono::steady_clock::time_point now) const;
    // True when a viewer watches the prepared picture: publishPictures should be given it.
    bool wantsPrepared() const;
    // Top-down 8-bit BGR pictures (1, 3 or 4 channels), copied; std::invalid_argument for others.
    // `prepared` may be null (none, or no viewer wants it): viewers of the prepared picture then get
    // the returned one, labelled so. Call it before publishFrame of the same frame: the overlay on
    // these pictures shows that frame's blobs.
    void publishPictures(const cv::Mat& input, const cv::Mat& returned, const cv::Mat* prepared = nullptr);
    void publishFrame(FrameState frame);
    void publishStatus(StatusState status);
    // Parameters changed by someone else (only name, value, display and verdict are read).
    void publishParameters(std::vector<ParameterState> parameters);

private:
    class Server;
    std::unique_ptr<Server> server_;
};

}  // namespace velsark::console
