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

// A host's track as TUIO sends it: one object with one identity for as long as it stays in view.
struct TrackedObject {
    int32_t id = 0;       // the track's identity: TUIO's session id, 1 and up, never reused in a run
    double x = 0, y = 0;  // on the screen, 0 to 1 from its top left
    double vx = 0, vy = 0;  // screen units per second
    int32_t blob = -1;    // its own blob of the frame in the spreads; -1 when it has none
    bool seen = true;     // seen this frame, with a blob of its own or inside a group's blob
};

// One processed frame, as the run loop hands it over.
struct Frame {
    int64_t number = 0;      // TUIO's fseq, OSC's frame
    double seconds = 0;      // the run's clock; later frames have later times
    int frameWidth = 0, frameHeight = 0;
    bool scaledValues = false;
    Clock::time_point arrival{};  // when the source delivered the frame
    Spreads spreads;
    // A host that tracks (velsark-host): TUIO sends these objects, whose identities are its
    // sessions, instead of following the plugin's IDs. The host leaves out what is off its screen.
    bool tracked = false;
    std::vector<TrackedObject> tracks;
    // Per blob of the spreads, whether raw OSC sends it (empty: every blob) and the track it
    // continues (empty, or 0: none).
    std::vector<uint8_t> selected;
    std::vector<int32_t> track;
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
    // Frames without tracks only: > 0, a continuing ID whose centre moves farther (fraction of the
    // frame diagonal) starts a new session.
    double maxJump = 0;
};

// TUIO 1.1 /tuio/2Dblb: one frame as one or more bundles of source, alive, set per blob and fseq.
// A tracked frame sends its tracks (the largest maxBlobs by their blobs' area): a track with a blob
// of its own sends the blob's shape at the track's position and velocity; one inside a group holds
// the shape it had and moves along its track; one unseen this frame is alive only. A frame without
// tracks sends its blobs, sessions following the plugin's IDs.
class TuioEncoder {
public:
    // Throws std::invalid_argument when the options cannot work (mtu, an alive list that cannot fit).
    explicit TuioEncoder(TuioOptions options);
    ~TuioEncoder();
    TuioEncoder(TuioEncoder&&) noexcept;
    TuioEncoder& operator=(TuioEncoder&&) noexcept;
    void encode(const Frame& frame, Datagrams& out);
    // The frame that ends every session at the end of a run: source, an empty alive and fseq.
    void encodeEnd(int64_t number, Datagrams& out) const;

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

// Raw OSC: every datagram a bundle opening with /velsark/frame, then the blobs' own values, each
// with the track it continues (0 for none); the selected blobs only, when the frame says which.
class OscEncoder {
public:
    explicit OscEncoder(OscOptions options);  // throws std::invalid_argument for an mtu out of range
    void encode(const Frame& frame, Datagrams& out) const;
    // The end of a run: one bundle holding /velsark/end with the frames numbered (the last frame's
    // number + 1), the last frame's time and why the run ended.
    void encodeEnd(int64_t frames, double seconds, const std::string& why, Datagrams& out) const;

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

// TUIO's source name for this run: "velsark:PID@" and this machine's first non-loopback IPv4 address
// (127.0.0.1 when it has none), so that two runs feeding one client never share a source.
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
    ~Publisher();                             // finish("failed")
    Publisher(const Publisher&) = delete;
    Publisher& operator=(const Publisher&) = delete;
    // Copies the frame in and returns; never waits for the sending.
    void publish(const Frame& frame);
    // Sends the frames still waiting, stops the thread, then ends the run for every target once a
    // frame went out: TUIO gets a frame with an empty alive list, so that no client keeps a blob of
    // this run, and OSC gets /velsark/end saying `why` (the run loop's words for how a run ends, or
    // "failed", "aborted"). publish() afterwards drops the frame; later calls do nothing.
    void finish(const std::string& why);
    // From any thread, for a run that ends at once (a second interrupt): the end for every target
    // now, without the frames still waiting.
    void abandon(const std::string& why);
    PublisherStats stats() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// ---- Control over OSC ----

enum class Request { Set, Get, Params, Relearn };

// What a request carries after the token, if any (and before any padding blob).
enum class Arguments { kNone, kName, kNameAndValue };

// One row a request: the control port reads requests by it, and the host's control client builds
// them from it, so that a new request is one new row (and its handler).
struct ControlVerb {
    Request request;
    const char* word;     // the client's verb: "set", "get", "params"
    const char* address;  // "/velsark/set", ...
    Arguments arguments;
    const char* usage;    // what follows the verb on the client's command line: "NAME VALUE"
    const char* meaning;  // one line for the client's help
    size_t room;          // bytes the client pads its request to, so that the reply fits (see below)
};
const std::vector<ControlVerb>& controlVerbs();
const ControlVerb* verbAt(const std::string& address);  // null for an address that is no request
const ControlVerb* verbNamed(const std::string& word);  // null for a word that is no verb

// Replies never exceed, all together, the size of the datagram that asked for them, so that the port
// cannot amplify traffic sent with a forged source address; and none exceeds this, one Ethernet
// frame. A sender that wants a large reply pads its request: a blob as its last argument is ignored.
constexpr size_t kMaxReplyDatagram = 1472;

struct ControlMessage {
    Request request = Request::Params;
    std::string name;  // Set, Get
    double value = 0;  // Set: i, h, f and d as they are, T 1, F 0; finite and within a float's range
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
    // Takes a change; answers a warning about the value (one the plugin reads otherwise than it
    // looks, or one that undoes what the parameter is for), or nothing. Warnings go out at most one
    // line per parameter and log interval, apart from the lines about bad input.
    std::function<std::string(const std::string& name, double value)> set;
    // Calls `done` once every change taken so far is in effect, with the values then, or with null
    // when the run ends first; from any thread, never waiting. Empty: sets get no reply.
    using Applied = std::function<void(const std::vector<ParameterValue>* values)>;
    std::function<void(Applied done)> whenApplied;
    std::function<std::optional<ParameterValue>(const std::string& name)> get;
    std::function<std::vector<ParameterValue>()> params;
    // Why a set of this name and value cannot be taken (answered with /velsark/error, and nothing
    // is taken), or nothing. Empty: every set is taken.
    std::function<std::string(const std::string& name, double value)> refuse;
    // /velsark/relearn: asks for it; empty, every relearn is refused. relearnRefusal answers why the
    // run cannot relearn, or nothing. The reply is the value `relearnReply` names, once in effect
    // (through whenApplied).
    std::function<void()> relearn;
    std::function<std::string()> relearnRefusal;
    std::string relearnReply;
    std::function<void(const std::string& line)> log;   // bad input; empty: stderr
    std::function<void(const std::string& line)> warn;  // warnings about values; empty: log
};

struct ControlOptions {
    std::string bind;                // "[HOST:]PORT"; the host defaults to 127.0.0.1; port 0 picks one
    std::string token;               // required of every message when not empty; required off loopback
    std::vector<std::string> allow;  // source addresses accepted; empty: any
    std::vector<std::string> names;  // the parameters that exist
    // Messages taken, all senders together (source addresses are forged for free, so a budget per
    // sender would be evaded, and could lock the real controller out): a token bucket.
    double messagesPerSecond = 1000;
    double messageBurst = 1000;
    double repliesPerSecond = 100;   // reply datagrams, all senders together
    double replyBurst = 50;
    double logInterval = 1.0;        // seconds between two log lines about bad input
};

struct ControlStats {
    uint64_t accepted = 0;  // valid messages, taken or dropped
    uint64_t dropped = 0;   // valid messages over the message budget
    uint64_t rejected = 0, refused = 0, replies = 0, repliesDropped = 0;
};

// The control port: its own UDP socket, liblo's parser. A datagram that fails the token or the
// allow-list gets no reply and no effect; bad input gets one rate-limited log line and is ignored.
// Replies: get and params answer at once, a set once it is in effect (/velsark/value), a request
// that was refused for its content with /velsark/error; all within the reply budget and the size of
// the request.
class ControlServer {
public:
    // Binds; throws std::runtime_error with one line (address in use, non-loopback without a token,
    // an address that does not resolve).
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
    std::shared_ptr<State> state_;  // shared with the replies still to be sent once sets take effect
};

// A token from a file: its text without the white space around it; 1 to 256 characters, none of
// them white space or control characters. Throws std::invalid_argument with one line.
std::string readTokenFile(const std::string& path);

// ---- The control client ----

// A request as the host's control client sends it: the verb's message, the token first when there
// is one, and a padding blob that brings it to the verb's room.
std::vector<uint8_t> controlRequest(const ControlVerb& verb, const std::string& token, const std::string& name, double value);

// What came back: values, and the reasons of refusals.
struct ControlReply {
    std::vector<ParameterValue> values;
    std::vector<std::string> errors;
};
// Reads one reply datagram into `into`; false when it is no reply of the control port.
bool readControlReply(const uint8_t* data, size_t size, ControlReply& into);

// Sends `request` from a socket of its own and waits up to `timeout` for the reply (the port answers
// one request with one datagram). Nothing when none came, or the target said that nothing listens
// there. Throws std::runtime_error when no socket can be opened.
std::optional<std::vector<uint8_t>> exchange(const Target& target, const std::vector<uint8_t>& request, std::chrono::milliseconds timeout);

}  // namespace velsark::live
