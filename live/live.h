// live: a run's measurements sent as they happen (TUIO 1.1 blobs and raw OSC over UDP), and its
// parameters changed over OSC while it runs. Encoders, sender and publisher never allocate per frame
// once warmed up; everything that can fail on bad settings fails at construction with one line.
#pragma once

#include "hostkit.h"

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velsark::live {

using Clock = std::chrono::steady_clock;

// The plugin's spreads of one frame, as read under its lock (one element per blob, outline points
// of all blobs in "Contours X" / "Contours Y", "Contours BinSize" points per blob).
struct Spreads {
    std::vector<float> x, y, width, height, orientation, area, id;
    std::vector<float> contoursX, contoursY, binSize;
    size_t blobs() const { return x.size(); }
};

// One processed frame, as the run loop hands it over.
struct Frame {
    int64_t number = 0;      // TUIO's fseq, OSC's frame
    double seconds = 0;      // the run's clock; later frames have later times
    int frameWidth = 0, frameHeight = 0;
    bool scaledValues = false;
    Clock::time_point arrival{};  // when the source delivered the frame
    Spreads spreads;
};

// One frame's datagrams, in buffers kept from frame to frame.
class Datagrams {
public:
    void clear() { used_ = 0; }
    // A new datagram of up to `capacity` bytes; its size is set with `finish`.
    uint8_t* add(size_t capacity);
    void finish(size_t size) { sizes_[used_ - 1] = size; }
    size_t count() const { return used_; }
    const uint8_t* data(size_t i) const { return buffers_[i].data(); }
    uint8_t* data(size_t i) { return buffers_[i].data(); }
    size_t size(size_t i) const { return sizes_[i]; }

private:
    std::vector<std::vector<uint8_t>> buffers_;
    std::vector<size_t> sizes_;
    size_t used_ = 0;
};

constexpr size_t kDefaultMtu = 1472;
constexpr size_t kMinMtu = 256;
constexpr size_t kTuioMaxDatagram = 4096;  // the reference TUIO client's receive buffer is 4098 bytes
constexpr size_t kOscMaxDatagram = 65507;  // the largest UDP payload over IPv4
// The blobs a TUIO frame carries at most unless told otherwise: the largest by area.
constexpr size_t kDefaultTuioMax = 200;

struct TuioOptions {
    std::string source;                 // TUIO's source NAME; runs that feed one client need distinct ones
    size_t mtu = kDefaultMtu;           // cap of each datagram; TUIO's never exceed kTuioMaxDatagram
    size_t maxBlobs = kDefaultTuioMax;  // the largest blobs by area, ties to the earlier blob of the frame
    double maxJump = 0;                 // > 0: a centre moving farther (fraction of the frame diagonal) starts a new session
};

// TUIO 1.1 /tuio/2Dblb: one frame as one or more bundles of source, alive, set per blob and fseq.
class TuioEncoder {
public:
    // Throws std::invalid_argument when the options cannot work (mtu, an alive list that cannot fit).
    explicit TuioEncoder(TuioOptions options);
    ~TuioEncoder();
    TuioEncoder(TuioEncoder&&) noexcept;
    TuioEncoder& operator=(TuioEncoder&&) noexcept;
    void encode(const Frame& frame, Datagrams& out);

private:
    struct State;
    std::unique_ptr<State> state_;
};

// The largest tuio max that fits a datagram of `mtu` bytes with this source name.
size_t tuioBlobsFitting(size_t mtu, const std::string& source);

struct OscOptions {
    size_t mtu = kDefaultMtu;  // up to kOscMaxDatagram
    bool contours = false;     // also /velsark/contour with every blob's outline points
};

// Raw OSC: every datagram a bundle opening with /velsark/frame, then the blobs' own values.
class OscEncoder {
public:
    explicit OscEncoder(OscOptions options);  // throws std::invalid_argument for an mtu out of range
    void encode(const Frame& frame, Datagrams& out) const;

private:
    OscOptions options_;
    std::string contourTypes_;  // ",ii" and a pair of 'f' per point; a prefix serves every message
};

// A UDP destination, "HOST[:PORT]" or "[IPV6]:PORT".
struct Target {
    std::string text;
    sockaddr_storage address{};
    socklen_t length = 0;
};
// Throws std::invalid_argument with one line; `defaultPort` 0 makes the port required.
Target resolveTarget(const std::string& text, uint16_t defaultPort);
constexpr uint16_t kTuioPort = 3333;

// "velsark@" and this machine's first non-loopback IPv4 address (127.0.0.1 when it has none).
std::string defaultTuioSource();

// Sends every datagram of a frame to every target with sendmmsg, never blocking.
class UdpSender {
public:
    explicit UdpSender(std::vector<Target> targets);  // throws std::runtime_error when no socket opens
    ~UdpSender();
    UdpSender(const UdpSender&) = delete;
    UdpSender& operator=(const UdpSender&) = delete;
    void send(const Datagrams& datagrams);
    uint64_t sent() const { return sent_.load(std::memory_order_relaxed); }
    uint64_t errors() const { return errors_.load(std::memory_order_relaxed); }

private:
    struct State;
    std::unique_ptr<State> state_;
    std::atomic<uint64_t> sent_{0}, errors_{0};
};

// Delays from a frame's arrival to its datagrams leaving, to within 1.6 %.
struct DelayStats {
    uint64_t frames = 0;
    double median = 0, p95 = 0, max = 0;  // seconds
};

struct PublisherSetup {
    std::vector<Target> tuioTargets;
    TuioOptions tuio;
    std::vector<Target> oscTargets;
    OscOptions osc;
    size_t queueLength = 2;  // frames waiting; when full, the oldest waiting one is dropped
};

struct PublisherStats {
    uint64_t framesSent = 0, framesDropped = 0, datagramsSent = 0, sendErrors = 0;
    DelayStats delay;
};

// Encoders and senders on their own thread, fed by the analysis thread through a small queue.
class Publisher {
public:
    explicit Publisher(PublisherSetup setup);  // throws as the encoders and senders do
    ~Publisher();                             // finish()
    Publisher(const Publisher&) = delete;
    Publisher& operator=(const Publisher&) = delete;
    // Copies the frame in and returns; never waits for the sending.
    void publish(const Frame& frame);
    // Sends the frames still waiting, then stops the thread. publish() afterwards drops the frame.
    void finish();
    PublisherStats stats() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// ---- Control over OSC ----

enum class Request { Set, Get, Params };

struct ControlMessage {
    Request request = Request::Params;
    std::string name;  // Set, Get
    double value = 0;  // Set: i, f and d as they are, T 1, F 0
};

struct ControlRules {
    std::vector<std::string> names;  // the parameters that exist
    std::string token;               // when not empty, every message's first argument, as a string
};

// What one datagram (a message, or a bundle of them) asks; every message that fails is one reason.
// A datagram in which any message lacks the token is refused whole: nothing of it is accepted.
struct ControlParse {
    std::vector<ControlMessage> accepted;
    std::vector<std::string> rejected;
    bool refused = false;
};
ControlParse parseControl(const uint8_t* data, size_t size, const ControlRules& rules);

// A parameter's value and the plugin's display text for it, as a host read them.
using ParameterValue = hostkit::ParameterValue;

// Called on the server's thread.
struct ControlHandlers {
    // Answers a line to log about the change (a value the plugin reads otherwise than it looks), or
    // nothing; the line goes out under the same limit as the lines about bad input.
    std::function<std::string(const std::string& name, double value)> set;
    std::function<std::optional<ParameterValue>(const std::string& name)> get;
    std::function<std::vector<ParameterValue>()> params;
    std::function<void(const std::string& line)> log;  // empty: stderr
};

struct ControlOptions {
    std::string bind;                // "[HOST:]PORT"; the host defaults to 127.0.0.1; port 0 picks one
    std::string token;               // required of every message when not empty
    std::vector<std::string> allow;  // source addresses accepted; empty: any
    std::vector<std::string> names;  // the parameters that exist
    double repliesPerSecond = 100;   // reply datagrams, all senders together
    double replyBurst = 50;
    double logInterval = 1.0;        // seconds between two log lines about bad input
};

struct ControlStats {
    uint64_t accepted = 0, rejected = 0, refused = 0, replies = 0, repliesDropped = 0;
};

// The control port: its own UDP socket, liblo's parser. A datagram that fails the token or the
// allow-list gets no reply and no effect; bad input gets one rate-limited log line and is ignored.
class ControlServer {
public:
    // Binds; throws std::runtime_error with one line (address in use, non-loopback without a token or
    // an allow-list, an address that does not resolve).
    ControlServer(ControlOptions options, ControlHandlers handlers);
    ~ControlServer();  // stop()
    ControlServer(const ControlServer&) = delete;
    ControlServer& operator=(const ControlServer&) = delete;
    uint16_t port() const;
    bool loopback() const;
    void start();  // serves on its own thread until stop()
    void stop();
    // Serves the datagrams that arrive within `timeoutMs` (for a caller's own loop); false on stop.
    bool serve(int timeoutMs);
    ControlStats stats() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace velsark::live
