// The console: binds the HTTP server, and runs its own thread that turns what the analysis thread
// publishes into the events viewers receive (pictures are encoded there, once for all viewers).
#include "velsark_console.h"

#include "access.h"
#include "http_server.h"
#include "hub.h"
#include "live_state.h"
#include "logins.h"
#include "pictures.h"
#include "routes.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace velsark::console {
namespace {

using Clock = std::chrono::steady_clock;

// whenApplied() gives up after this long. Its failure text spells out "2 seconds", so the two have
// to change together.
constexpr auto kChangeTimeout = std::chrono::seconds(2);
constexpr auto kKeepAlive = std::chrono::seconds(10);  // a comment line on quiet streams, so that proxies and dead peers show
constexpr int kMinPerAddress = 16;
constexpr int kPerAddressBeyondViewers = 12;  // a browser's page, script and requests besides its stream
constexpr int kMaxPerAddress = 1024;
// Limits the inbox only. Once it holds this many samples, publishFrame() drops the newer ones
// until the console thread empties it.
constexpr size_t kMaxPendingSamples = 10000;
constexpr int kMaxViewers = 64;
constexpr double kMaxServeFps = 60;

void validate(const Console::Options& options) {
    if (options.host.empty()) throw std::runtime_error("the console needs a host to bind to");
    if (options.port < 0 || options.port > 65535)
        throw std::runtime_error("console port " + std::to_string(options.port) + " is not between 0 and 65535");
    if (options.maxViewers < 1 || options.maxViewers > kMaxViewers)
        throw std::runtime_error("the console serves 1 to " + std::to_string(kMaxViewers) + " viewers, not " +
                                 std::to_string(options.maxViewers));
    if (options.maxConnectionsPerAddress < 0 || options.maxConnectionsPerAddress > kMaxPerAddress)
        throw std::runtime_error("the console takes 1 to " + std::to_string(kMaxPerAddress) +
                                 " connections per client address, not " + std::to_string(options.maxConnectionsPerAddress));
    // Written as a negated range so that NaN, which fails every comparison, is refused too. Zero
    // has to be refused here because the picture period is later computed as 1 / serveFps.
    if (!(options.serveFps > 0 && options.serveFps <= kMaxServeFps))
        throw std::runtime_error("the console serves pictures at more than 0 and at most " +
                                 std::to_string(static_cast<int>(kMaxServeFps)) + " frames per second");
}

// Checks the list as the caller gave it, before any of it reaches viewers. canRelearn says whether
// a relearn hook exists, since a parameter may offer that action only with one.
void validate(const std::vector<ParameterState>& parameters, bool canRelearn) {
    for (size_t i = 0; i < parameters.size(); ++i) {
        const ParameterState& p = parameters[i];
        if (p.name.empty()) throw std::runtime_error("console parameter " + std::to_string(i) + " has no name");
        const std::string quoted = "\"" + p.name + "\"";
        // Compares with the earlier entries only, which is enough to meet each pair once. The
        // error therefore names the second of two equal names.
        for (size_t j = 0; j < i; ++j)
            if (parameters[j].name == p.name) throw std::runtime_error("console parameter " + quoted + " is listed twice");
        if (p.kind != "continuous" && p.kind != "whole" && p.kind != "switch" && p.kind != "state")
            throw std::runtime_error("console parameter " + quoted + " has kind \"" + p.kind +
                                     "\"; expected continuous, whole, switch or state");
        if (p.kind == "switch" && p.verdict != "on" && p.verdict != "off")
            throw std::runtime_error("switch " + quoted + " has verdict \"" + p.verdict + "\"; expected on or off");
        if (p.group != "plugin" && p.group != "host")
            throw std::runtime_error("console parameter " + quoted + " has group \"" + p.group + "\"; expected plugin or host");
        if (!p.action.empty() && p.action != "relearn")
            throw std::runtime_error("console parameter " + quoted + " has action \"" + p.action + "\"; expected relearn or none");
        if (p.action == "relearn" && !canRelearn)
            throw std::runtime_error("console parameter " + quoted + " offers to relearn, but the console has no relearn hook");
    }
}

int perAddressLimit(const Console::Options& options) {
    // Zero means the caller set no limit, and one is derived from the viewer count: 4 viewers give
    // max(16, 4 + 12) = 16, and 64 viewers give 76.
    if (options.maxConnectionsPerAddress > 0) return options.maxConnectionsPerAddress;
    return std::max(kMinPerAddress, options.maxViewers + kPerAddressBeyondViewers);
}

// Every answer's headers: the page loads nothing from elsewhere and cannot be framed, no answer is
// kept by a cache or sent on as a referrer, and types are never sniffed.
HeaderList everyAnswer() {
    return {{"Content-Security-Policy", "default-src 'self'; frame-ancestors 'none'"},
            {"Referrer-Policy", "no-referrer"},
            {"Cache-Control", "no-store"},
            {"X-Content-Type-Options", "nosniff"}};
}

bool unspecified(const std::string& host) { return host == "0.0.0.0" || host == "::" || host == "[::]"; }

// The host part of the URL to print: the bind host, or for a wildcard binding the first outside
// IPv4 address (the machine's hostname when there is none).
std::string urlHost(const std::string& bindHost) {
    if (!unspecified(bindHost)) {
        in6_addr v6{};
        // Only a bare IPv6 address parses here, so "::1" becomes "[::1]". A host already in
        // brackets does not parse and is returned as it stands, which is the form a URL needs.
        if (inet_pton(AF_INET6, bindHost.c_str(), &v6) == 1) return "[" + bindHost + "]";
        return bindHost;
    }
    ifaddrs* interfaces = nullptr;
    std::string found;
    if (getifaddrs(&interfaces) == 0) {
        for (const ifaddrs* i = interfaces; i != nullptr && found.empty(); i = i->ifa_next) {
            // An interface without an address has a null ifa_addr, so that test has to come before
            // the family is read.
            if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
            char text[INET_ADDRSTRLEN] = {};
            inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text);
            if (!isLoopbackAddress(text)) found = text;
        }
        freeifaddrs(interfaces);
    }
    if (!found.empty()) return found;
    // One byte less than the buffer is offered, so the last byte stays zero and the name is
    // terminated even if gethostname() cuts it short.
    char hostname[256] = {};
    if (gethostname(hostname, sizeof hostname - 1) == 0 && hostname[0] != '\0') return hostname;
    return "127.0.0.1";
}

// A token together with whether this process generated it. madeToken() hands out only a generated
// one; a token the user supplied comes back as an empty string.
struct ChosenToken {
    std::optional<std::string> token;
    bool made = false;
};

ChosenToken tokenFor(const Console::Options& options) {
    const bool loopback = bindsLoopback(options.host);
    ChosenToken chosen{chooseToken(options.tokenFile, loopback), false};
    const char* fromEnvironment = std::getenv("VELSARK_SERVE_TOKEN");
    // Works out by elimination where the token came from: there is one, no file was named and the
    // environment variable is unset or empty, so it was generated. This mirrors the order of
    // sources in chooseToken(), and a new source there needs a matching test here.
    chosen.made = chosen.token && options.tokenFile.empty() && (fromEnvironment == nullptr || *fromEnvironment == '\0');
    return chosen;
}

// What the analysis thread hands over; the console thread takes it out in one go.
struct Inbox {
    // These buffers are reused from picture to picture, so prepared can still hold an older
    // picture. Only hasPrepared tells whether it belongs to the current set.
    cv::Mat input, returned, prepared;
    bool hasPrepared = false;
    // Set by publishPictures() and cleared by the next publishFrame(), which fills picturesFrame.
    // Pictures stay in the inbox until that has happened.
    bool picturesAwaitFrame = false;
    std::optional<FrameState> picturesFrame;  // the frame whose blobs the pictures' overlay shows
    std::optional<FrameState> frame;
    // One entry per published frame, whereas frame, status and parameters keep only the latest
    // value. Plots thus get points for frames that were overwritten before the console thread
    // woke.
    std::vector<Sample> samples;
    std::optional<StatusState> status;
    std::optional<std::vector<ParameterState>> parameters;
};

}  // namespace

// Member order matters: members are initialised in the order declared, and token_ reads options_,
// logins_ reads token_, and live_ and hub_ exist before the server that uses them. The analysis
// thread's calls leave their data in inbox_, the console thread carries it to live_ and hub_, and
// requests come in through the hooks given to routes_.
class Console::Server {
public:
    Server(Options options, std::vector<ParameterState> parameters, ChangeHook onChange, RelearnHook onRelearn);
    ~Server();

    std::string url();
    std::string madeToken() const { return token_.made ? *token_.token : std::string(); }
    int port() const { return http_->port(); }
    Counts counts() const;
    bool wantsPictures(Clock::time_point now) const;
    bool wantsPrepared() const { return hub_.viewersOf(SecondPicture::prepared) > 0; }
    void publishPictures(const cv::Mat& input, const cv::Mat& returned, const cv::Mat* prepared);
    void publishFrame(FrameState frame);
    void publishStatus(StatusState status);
    void publishParameters(std::vector<ParameterState> parameters);

private:
    // The returned ChangeProgress is a function to be polled. It gives nothing while the change is
    // open and a result or failure once it is settled; its argument says that the console is
    // stopping.
    ChangeProgress applyChanges(ParameterChanges changes);
    ChangeProgress relearn();
    ChangeProgress whenApplied(std::future<std::vector<ParameterState>> applied);
    void postParameters(const std::vector<ParameterState>& values);
    void work();
    void deliver(Inbox& taken, bool framesDue);
    void postPictures(const Inbox& taken);

    const Options options_;
    const ChosenToken token_;
    Logins logins_;
    const HostAllowList hosts_;
    const ChangeHook onChange_;
    const RelearnHook onRelearn_;
    // Time zero for the samples' time axis.
    const Clock::time_point started_ = Clock::now();
    const Clock::duration picturePeriod_;
    LiveState live_;
    Hub hub_;
    std::mutex parametersPost_;  // keeps merged parameter lists in order on their way to viewers

    // Guards inbox_ and stopping_, and is the mutex inboxWake_ waits with.
    std::mutex inboxMutex_;
    std::condition_variable inboxWake_;
    Inbox inbox_;
    bool stopping_ = false;
    // When the next picture is due, in clock ticks. It starts at 0, so the first picture is due at
    // once. Relaxed access is enough because no other data is handed over through it; the pictures
    // travel under inboxMutex_.
    std::atomic<Clock::rep> nextPicture_{0};

    std::vector<Sample> pendingSamples_;  // plot points not yet sent; the console thread's own

    // Optional because it is filled in the constructor's body, after the hook has been checked. It
    // is declared before http_, so it outlives the server whose handlers are built from it.
    std::optional<RouteContext> routes_;
    std::unique_ptr<HttpServer> http_;
    std::thread worker_;
};

// The inner parentheses make a comma expression: both validations run before options is moved, and
// before parameters and onRelearn are moved by later initialisers. Anything invalid throws before
// a token is chosen or a port is bound.
Console::Server::Server(Options options, std::vector<ParameterState> parameters, ChangeHook onChange, RelearnHook onRelearn)
    : options_((validate(options), validate(parameters, static_cast<bool>(onRelearn)), std::move(options))),
      token_(tokenFor(options_)),
      logins_(token_.token),
      hosts_(options_.host, options_.allowHosts),
      onChange_(std::move(onChange)),
      onRelearn_(std::move(onRelearn)),
      picturePeriod_(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / options_.serveFps))),
      live_(std::move(parameters)),
      hub_(options_.maxViewers) {
    if (!onChange_) throw std::runtime_error("the console needs a hook that applies parameter changes");
    // Posted before the server is created, so the parameter list is in the hub ahead of the first
    // viewer.
    hub_.post(Channel::parameters, sseEvent("parameters", toJson(live_.parameters())));
    // The lambdas hold this, so the Server must stay at one address; Console keeps it behind a
    // unique_ptr.
    routes_.emplace(RouteContext{logins_, hosts_, live_, hub_, [this](ParameterChanges changes) { return applyChanges(std::move(changes)); },
                                 [this] { return relearn(); }});
    HttpLimits limits;
    limits.maxPerAddress = static_cast<unsigned>(perAddressLimit(options_));
    limits.maxBody = kMaxBody;
    http_ = std::make_unique<HttpServer>(options_.host, options_.port, limits, everyAnswer(), consoleHandlers(*routes_));
    // Started last. If a later step threw, the destructor body would not run, and destroying a
    // thread that is still joinable would end the process.
    worker_ = std::thread([this] { work(); });
}

Console::Server::~Server() {
    {
        // The flag is set under the mutex so that the console thread cannot test it, find it false
        // and then fall asleep after the notification has passed.
        std::lock_guard<std::mutex> lock(inboxMutex_);
        stopping_ = true;
    }
    inboxWake_.notify_all();
    hub_.stop();
    http_->stop();  // closes every connection at once
    // The console thread may be in the middle of deliver(), using hub_ and live_, so it has to
    // finish before the members are destroyed.
    if (worker_.joinable()) worker_.join();
}

std::string Console::Server::url() {
    std::string url = "http://" + urlHost(options_.host) + ":" + std::to_string(port()) + "/";
    // Each call asks for another login code. The code sits in the fragment, which a browser does
    // not send with the request, so the page itself has to pass it on.
    if (logins_.required()) url += "#login=" + logins_.newCode();
    return url;
}

Console::Counts Console::Server::counts() const {
    const HttpCounts c = http_->counts();
    return {c.headersTooLarge, c.targetsTooLong, c.refusedConnections, c.refusedPerAddress, c.requestsTimedOut};
}

bool Console::Server::wantsPictures(Clock::time_point now) const {
    // Lets the analysis thread skip preparing pictures when nobody watches. This is advice only:
    // publishPictures() does not ask again and takes whatever it is given.
    if (hub_.viewers() == 0) return false;
    // A little early counts as due, so that frames a jitter early do not halve the picture rate.
    return now.time_since_epoch().count() + picturePeriod_.count() / 8 >= nextPicture_.load(std::memory_order_relaxed);
}

void Console::Server::publishPictures(const cv::Mat& input, const cv::Mat& returned, const cv::Mat* prepared) {
    const auto showable = [](const cv::Mat& m) {
        return !m.empty() && m.depth() == CV_8U && (m.channels() == 1 || m.channels() == 3 || m.channels() == 4);
    };
    // Checked before any state changes, so a refused call leaves the schedule and the inbox as
    // they were. A null prepared is allowed and means there is none.
    if (!showable(input) || !showable(returned) || (prepared && !showable(*prepared)))
        throw std::invalid_argument("the console shows 8-bit pictures of 1, 3 or 4 channels only");
    const Clock::rep now = Clock::now().time_since_epoch().count(), due = nextPicture_.load(std::memory_order_relaxed);
    // Counts on from the due time rather than from now, so small delays do not add up. With a 100
    // ms period and 1000 ms due, a call at 988 or 1030 ms sets 1100 ms. A call at 1250 ms is a
    // full period late and starts afresh at 1350 ms, with no burst to catch up.
    nextPicture_.store(now - due < picturePeriod_.count() ? due + picturePeriod_.count() : now + picturePeriod_.count(),
                       std::memory_order_relaxed);
    std::lock_guard<std::mutex> lock(inboxMutex_);
    // A deep copy, so the caller may reuse its picture on return. copyTo() allocates only when
    // size or type differ from what the buffer already has.
    input.copyTo(inbox_.input);
    returned.copyTo(inbox_.returned);
    inbox_.hasPrepared = prepared != nullptr;
    if (prepared) prepared->copyTo(inbox_.prepared);
    inbox_.picturesAwaitFrame = true;
    // Pictures not yet taken have just been overwritten, so their frame goes too. Otherwise the
    // old overlay would be sent with the new pictures.
    inbox_.picturesFrame.reset();
}

void Console::Server::publishFrame(FrameState frame) {
    // Taken before frame is moved from, as it needs the blob count.
    const Sample sample{std::chrono::duration<double>(Clock::now() - started_).count(), static_cast<int>(frame.blobs.size()),
                        frame.pluginMs};
    bool picturesReady = false;
    {
        std::lock_guard<std::mutex> lock(inboxMutex_);
        // Only the first frame after publishPictures() is paired with the pictures, so the caller
        // publishes a frame's pictures first and then that frame. Later frames replace
        // inbox_.frame but not picturesFrame.
        if (inbox_.picturesAwaitFrame) {
            inbox_.picturesAwaitFrame = false;
            inbox_.picturesFrame = frame;
            picturesReady = true;
        }
        inbox_.frame = std::move(frame);
        if (inbox_.samples.size() < kMaxPendingSamples) inbox_.samples.push_back(sample);
    }
    // A frame without pictures wakes nobody; it waits until the console thread's timed wait ends.
    if (picturesReady) inboxWake_.notify_one();
}

void Console::Server::publishStatus(StatusState status) {
    {
        std::lock_guard<std::mutex> lock(inboxMutex_);
        // A second status before the console thread wakes replaces the first, and viewers get only
        // the newer. Parameter lists below behave the same way.
        inbox_.status = std::move(status);
    }
    inboxWake_.notify_one();
}

void Console::Server::publishParameters(std::vector<ParameterState> parameters) {
    {
        std::lock_guard<std::mutex> lock(inboxMutex_);
        inbox_.parameters = std::move(parameters);
    }
    inboxWake_.notify_one();
}

void Console::Server::postParameters(const std::vector<ParameterState>& values) {
    // Both the console thread and a polled change come through here. The lock spans merge and
    // post: without it, list A could be merged before B but posted after it, leaving viewers with
    // the older list.
    std::lock_guard<std::mutex> lock(parametersPost_);
    hub_.post(Channel::parameters, sseEvent("parameters", toJson(live_.mergeParameters(values))));
}

namespace {

ChangeProgress settled(int status, std::string reason) {
    // An outcome known at once, in the form of a poll: every call returns the same failure,
    // whatever the stopping flag says.
    return [failure = ChangeFailure{status, std::move(reason)}](bool) { return std::optional<ChangeResult>(failure); };
}

}  // namespace

ChangeProgress Console::Server::applyChanges(ParameterChanges changes) {
    std::future<std::vector<ParameterState>> applied;
    // The hook reports a refusal by throwing. invalid_argument means the values were wrong and
    // gives 400, and anything else gives 503. The narrower type must be caught first, since it is
    // itself a std::exception.
    try {
        applied = onChange_(std::move(changes));
    } catch (const std::invalid_argument& e) {
        return settled(400, printable(e.what()));
    } catch (const std::exception& e) {
        return settled(503, "the run did not take the change: " + printable(e.what()));
    }
    return whenApplied(std::move(applied));
}

ChangeProgress Console::Server::relearn() {
    // A console without this hook is valid as long as no parameter offers to relearn, so a request
    // can still arrive here.
    if (!onRelearn_) return settled(409, "this run has no background to learn again");
    std::future<std::vector<ParameterState>> applied;
    try {
        applied = onRelearn_();
    } catch (const std::invalid_argument& e) {
        return settled(409, printable(e.what()));
    } catch (const std::exception& e) {
        return settled(503, "the run did not take the change: " + printable(e.what()));
    }
    return whenApplied(std::move(applied));
}

ChangeProgress Console::Server::whenApplied(std::future<std::vector<ParameterState>> applied) {
    // A hook may return an empty future, and waiting on one is undefined, so it is settled here
    // before any poll.
    if (!applied.valid()) return settled(503, "the run did not take the change");
    // A future can only be moved. Sharing it through a pointer keeps the lambda below copyable.
    auto future = std::make_shared<std::future<std::vector<ParameterState>>>(std::move(applied));
    const auto deadline = Clock::now() + kChangeTimeout;
    return [this, future, deadline](bool stopping) -> std::optional<ChangeResult> {
        // A wait of zero makes this a poll that does not block. The hook's future must be
        // fulfilled elsewhere, because a deferred one never reports ready and would run into the
        // deadline. Readiness is tested first, so a change confirmed just as time runs out still
        // counts. Giving up does not cancel the change.
        if (future->wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
            if (stopping) return ChangeResult(ChangeFailure{503, "the console is closing"});
            if (Clock::now() > deadline) return ChangeResult(ChangeFailure{503, "the run did not confirm the change within 2 seconds"});
            return std::nullopt;
        }
        std::vector<ParameterState> values;
        try {
            // get() works once and leaves the future empty, so the poll must not be called again
            // after it has returned a result.
            values = future->get();
        } catch (const std::exception& e) {
            return ChangeResult(ChangeFailure{503, "the run did not apply the change: " + printable(e.what())});
        }
        postParameters(values);
        // Answers with the list live_ holds after the merge, not just the values the hook
        // returned.
        return ChangeResult(live_.parameters());
    };
}

// The console thread: wakes for pictures, status and parameters at once, and at the picture rate
// for frames, so that a fast analysis costs viewers one frame event per tick.
void Console::Server::work() {
    Clock::time_point lastFrames = Clock::now(), lastNudge = lastFrames;
    for (;;) {
        Inbox taken;
        {
            std::unique_lock<std::mutex> lock(inboxMutex_);
            // The timeout is the tick for frames. The condition leaves out inbox_.frame on
            // purpose, so frames alone are picked up when the period ends. Both outcomes of the
            // wait are handled alike, so its result is not used.
            inboxWake_.wait_for(lock, picturePeriod_,
                                [this] { return stopping_ || inbox_.picturesFrame || inbox_.status || inbox_.parameters; });
            if (stopping_) return;
            if (inbox_.picturesFrame) {
                // Swapped rather than copied, so the lock is held only briefly and encoding runs
                // without it while the analysis thread goes on publishing.
                std::swap(taken.input, inbox_.input);
                std::swap(taken.returned, inbox_.returned);
                std::swap(taken.prepared, inbox_.prepared);
                taken.hasPrepared = inbox_.hasPrepared;
                taken.picturesFrame = std::move(inbox_.picturesFrame);
                // A moved-from optional still counts as set. Without the reset the wait condition
                // would stay true and this loop would spin; the same holds for status and
                // parameters below.
                inbox_.picturesFrame.reset();
            }
            taken.frame = std::move(inbox_.frame);
            inbox_.frame.reset();
            taken.samples.swap(inbox_.samples);
            taken.status = std::move(inbox_.status);
            inbox_.status.reset();
            taken.parameters = std::move(inbox_.parameters);
            inbox_.parameters.reset();
        }
        const Clock::time_point now = Clock::now();
        // With a 100 ms period, a status waking the thread 40 ms after the last frames leaves this
        // false: the frame updates live_, but its event and samples wait for a later pass.
        // Pictures always make it true.
        const bool framesDue = taken.picturesFrame.has_value() || now - lastFrames >= picturePeriod_;
        if (framesDue) lastFrames = now;
        if (now - lastNudge >= kKeepAlive) {
            lastNudge = now;
            hub_.nudge();
        }
        // An exception that left this thread's function would end the whole process.
        try {
            deliver(taken, framesDue);
        } catch (const std::exception&) {
            // Out of memory or a picture the encoder refused: this tick's events are lost, the
            // console goes on with the next.
        }
        // Hand the picture buffers back, so that the next copies reuse them.
        std::lock_guard<std::mutex> lock(inboxMutex_);
        // Only into an empty slot: the analysis thread may have stored new pictures during
        // delivery, and those must stay. Old contents put back here are not sent again, because
        // picturesFrame is set only after a new publishPictures().
        if (inbox_.input.empty()) std::swap(inbox_.input, taken.input);
        if (inbox_.returned.empty()) std::swap(inbox_.returned, taken.returned);
        if (inbox_.prepared.empty()) std::swap(inbox_.prepared, taken.prepared);
    }
}

void Console::Server::deliver(Inbox& taken, bool framesDue) {
    if (taken.parameters) postParameters(*taken.parameters);
    // The state a request reads is updated before the event goes out, so that a page that reacts
    // to an event never reads the state from before it.
    if (taken.status) {
        // Built before the status is moved into live_ on the next line.
        const std::string event = sseEvent("status", toJson(*taken.status));
        live_.setStatus(std::move(*taken.status));
        hub_.post(Channel::status, event);
    }
    // Samples collect here over passes that send no frame event, so the next event carries all of
    // them.
    pendingSamples_.insert(pendingSamples_.end(), taken.samples.begin(), taken.samples.end());
    // Read once, so that the whole pass acts on one answer even if viewers come or go meanwhile.
    const bool watched = hub_.viewers() > 0;
    if (taken.picturesFrame && watched) postPictures(taken);
    if (taken.frame) {
        // The frame the pictures show goes out with them, so that table and overlay agree.
        std::string event;
        if (framesDue && watched) {
            // If frames 7, 8 and 9 arrive before the thread wakes and the pictures belong to 7,
            // the event shows 7 while live_ receives 9.
            const FrameState& sent = taken.picturesFrame ? *taken.picturesFrame : *taken.frame;
            event = sseEvent("frame", toJson(sent, &pendingSamples_));
        }
        // Moved only after the event is built, because sent may refer to this same frame.
        live_.setFrame(std::move(*taken.frame));
        if (!event.empty()) {
            // Its plot points join the history with it: a viewer that connects now gets each once.
            live_.addSamplesAndPost(pendingSamples_, hub_, std::move(event));
            pendingSamples_.clear();
        }
    }
    if (!watched) {
        // With nobody watching, the points go straight into the history without an event. This
        // also keeps pendingSamples_ from growing while no frame events are sent.
        live_.addSamples(pendingSamples_);
        pendingSamples_.clear();
    }
}

// Each picture is encoded once, the input for both channels, and only for a channel someone watches.
void Console::Server::postPictures(const Inbox& taken) {
    // Requires picturesFrame to be set; deliver() calls this only when it is.
    const FrameState& shown = *taken.picturesFrame;
    const std::string input = jpegBase64(taken.input);
    const bool prepared = taken.hasPrepared && !taken.prepared.empty();
    const bool returnedWatched = hub_.viewersOf(SecondPicture::returned) > 0;
    const bool preparedWatched = hub_.viewersOf(SecondPicture::prepared) > 0;
    std::string returnedEvent;
    // The returned picture is also needed as the substitute for viewers of the prepared one. With
    // only such viewers and no prepared picture, it is encoded here and goes out on their channel
    // alone.
    if (returnedWatched || (preparedWatched && !prepared)) {
        returnedEvent = sseEvent("pictures", picturesJson(shown, taken.returned.cols, taken.returned.rows, input, "returned",
                                                          jpegBase64(taken.returned)));
    }
    // Has to come before the block below, which may move the string away.
    if (returnedWatched) hub_.post(Channel::pictures, returnedEvent);
    if (preparedWatched) {
        // Without a prepared picture its viewers see the returned one, which the event names.
        hub_.post(Channel::preparedPictures,
                  prepared ? sseEvent("pictures", picturesJson(shown, taken.prepared.cols, taken.prepared.rows, input, "prepared",
                                                               jpegBase64(taken.prepared)))
                           : std::move(returnedEvent));
    }
}

Console::Console(Options options, std::vector<ParameterState> parameters, ChangeHook onChange, RelearnHook onRelearn)
    : server_(std::make_unique<Server>(std::move(options), std::move(parameters), std::move(onChange), std::move(onRelearn))) {}
// Defined here, where Server is a complete type, as the unique_ptr needs that to delete it.
Console::~Console() = default;
std::string Console::url() { return server_->url(); }
std::string Console::madeToken() const { return server_->madeToken(); }
Console::Counts Console::counts() const { return server_->counts(); }
int Console::port() const { return server_->port(); }
bool Console::wantsPictures(Clock::time_point now) const { return server_->wantsPictures(now); }
bool Console::wantsPrepared() const { return server_->wantsPrepared(); }
void Console::publishPictures(const cv::Mat& input, const cv::Mat& returned, const cv::Mat* prepared) {
    server_->publishPictures(input, returned, prepared);
}
void Console::publishFrame(FrameState frame) { server_->publishFrame(std::move(frame)); }
void Console::publishStatus(StatusState status) { server_->publishStatus(std::move(status)); }
void Console::publishParameters(std::vector<ParameterState> parameters) { server_->publishParameters(std::move(parameters)); }

}  // namespace velsark::console
