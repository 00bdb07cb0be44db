// velsark-host run: the input, the plugin, the result files and the live side put together around the
// run loop; result files go into a temporary folder that is put in place as a whole at the end.
#include "bridges/bridges.h"
#include "cli.h"
#include "hostkit.h"
#include "inputs/inputs.h"
#include "loop/loop.h"
#include "parameter_guide.h"
#include "report/report.h"
#include "results/results.h"
#include "settings.h"

#include <opencv2/core/utility.hpp>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <optional>
#include <utility>

#ifndef VELSARK_HOST_VERSION
#define VELSARK_HOST_VERSION "unknown"
#endif

namespace velsark::host {

const char* toolVersion() { return VELSARK_HOST_VERSION; }

int defaultThreadCount(cv::Size frame) {
    // Measured in whole runs, beside the decoder's own threads (bench/README.md): up to 1280 x 720
    // one thread is fastest; at 1920 x 1080 four are, and more only add contention.
    return static_cast<long>(frame.width) * frame.height < 1500000 ? 1 : std::min(4, cv::getNumberOfCPUs());
}

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double secondsBetween(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

std::vector<std::string> outputNames(const hostkit::Plugin& plugin) {
    std::vector<std::string> names;
    for (const auto& o : plugin.outputs()) names.push_back(o.name);
    return names;
}

const char* framesName(FramesOutput kind) { return kind == FramesOutput::kPng ? "png" : kind == FramesOutput::kNone ? "none" : "video"; }

std::optional<long> expectedFrames(const FrameSource& source, const RunOptions& options) {
    std::optional<long> total = options.loop ? std::nullopt : source.announced();
    if (options.limit && (!total || *total > *options.limit)) total = options.limit;
    return total;
}

const char* clockName(const RunClock& clock, const RunOptions& options) {
    switch (clock.source()) {
        case RunClock::Source::kOwnTimes: return "input";
        case RunClock::Source::kCaptureTimes: return "capture";
        case RunClock::Source::kStreamTimes: return "stream";
        case RunClock::Source::kFrameCount: return options.fps ? "--fps" : "frame count";
    }
    return "frame count";
}

// What the summary and the manifest say about the run, but for the plugin's own settings.
RunFacts factsOfRun(const RunOptions& options, const FrameSource& source, const RunClock& clock, const FrameFeed& feed,
                    const LoopResult& loop, int threads, const DecoderMessages& messages, bool realtime) {
    RunFacts facts;
    facts.input = source.describe();
    facts.width = source.size().width;
    facts.height = source.size().height;
    facts.framesPerSecond = clock.framesPerSecond();
    facts.clock = clockName(clock, options);
    facts.repairedStamps = clock.repairs();
    facts.clockBreaks = clock.breaks();
    facts.expected = expectedFrames(source, options);
    facts.read = loop.frames;
    facts.failedReads = source.failedReads();
    facts.skippedImages = source.skippedImages();
    facts.interruptedBy = loop.stopSignal;
    facts.ended = runEndName(loop.end);
    facts.realtime = realtime;
    facts.passes = feed.passes();
    facts.dropped = feed.dropped();
    facts.backlog = feed.backlog();
    facts.parameterChanges = loop.changes;
    facts.threads = threads;
    facts.decoderMessages = messages.count();
    facts.firstDecoderMessage = messages.first();
    facts.times = loop.times;
    return facts;
}

LiveFacts liveFacts(const LiveOutputs* outputs, const ControlPort* control, const RunConsole* console) {
    LiveFacts l;
    if (outputs) {
        const live::PublisherStats s = outputs->stats();
        l.tuioTargets = outputs->tuioTargets();
        l.oscTargets = outputs->oscTargets();
        l.framesSent = static_cast<long>(s.framesSent);
        l.framesDropped = static_cast<long>(s.framesDropped);
        l.datagramsSent = static_cast<long>(s.datagramsSent);
        l.sendErrors = static_cast<long>(s.sendErrors);
        l.delayFrames = static_cast<long>(s.delay.frames);
        l.delayMedian = s.delay.median;
        l.delayP95 = s.delay.p95;
        l.delayMax = s.delay.max;
    }
    if (control) {
        const ControlPort::Stats s = control->stats();
        l.control = control->address();
        l.controlAccepted = static_cast<long>(s.server.accepted);
        l.controlIgnored = static_cast<long>(s.server.rejected + s.server.refused);
        l.controlCoalesced = static_cast<long>(s.queue.coalesced);
        // Over the budget, or still waiting when the run ended: either way never in effect.
        l.controlDropped = static_cast<long>(s.server.dropped + s.queue.discarded);
    }
    if (console) {
        const console::Console::Counts c = console->counts();
        l.console = console->address();
        l.consoleHeadersTooLarge = static_cast<long>(c.headersTooLarge);
        l.consoleTargetsTooLong = static_cast<long>(c.targetsTooLong);
        l.consoleRefusedConnections = static_cast<long>(c.refusedConnections);
        l.consoleRefusedPerAddress = static_cast<long>(c.refusedPerAddress);
        l.consoleTimedOut = static_cast<long>(c.requestsTimedOut);
    }
    return l;
}

std::vector<ManifestParameter> manifestParameters(const ParameterValues& values) {
    std::vector<ManifestParameter> list;
    for (const auto& v : values) list.push_back({v.name, v.value, v.display});
    return list;
}

Manifest startManifest(const RunOptions& options, const hostkit::PluginFile& plugin, const hostkit::Instance& instance,
                       const std::vector<hostkit::ParameterInfo>& parameters, const FrameSource& source) {
    const hostkit::PluginInfo info = plugin.info();
    Manifest m;
    m.toolVersion = toolVersion();
    m.inputKind = source.kind();
    m.inputPath = options.input;
    m.pluginFile = plugin.path();
    m.pluginName = info.name;
    m.pluginId = info.uniqueId;
    m.pluginApiVersion = std::to_string(info.apiMajor) + "." + std::to_string(info.apiMinor);
    m.pluginVersion = info.hasExtended ? std::to_string(info.versionMajor) + "." + std::to_string(info.versionMinor) : "";
    for (const auto& p : parameters) m.parameters.push_back({p.name, instance.parameter(p.index), instance.parameterDisplay(p.index)});
    m.startedUtc = utcNow();
    m.frames = framesName(options.frames);
    return m;
}

std::string secondsText(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%g s", seconds);
    return text;
}

// The plugin's side of the run: its parameters with the --set values checked against them, the
// warnings about odd values, the indices the run reads by the guide's rules, and its output names.
struct PluginSide {
    std::vector<hostkit::ParameterInfo> parameters;
    bool guided = false;  // the plugin the parameter guide describes
    std::vector<Setting> settings;
    std::vector<std::string> warnings;
    std::optional<uint32_t> scaledValues, maxContours;
    bool capByHost = false;  // "Max Countours" gets velsark-host's own default, no --set names it
    std::vector<std::string> outputs;
};

PluginSide readPlugin(const hostkit::Plugin& plugin, const RunOptions& options) {
    PluginSide side;
    side.parameters = plugin.parameters();
    side.guided = plugin.info().name == guide::kPluginName;
    for (const auto& text : options.settings) side.settings.push_back(parseSetting(text, side.parameters, side.guided, side.warnings));
    if (side.guided) {
        side.scaledValues = plugin.findParameter("Scaled Values");
        side.maxContours = plugin.findParameter("Max Countours");
        side.capByHost = side.maxContours && std::none_of(side.settings.begin(), side.settings.end(),
                                                           [&](const Setting& s) { return s.index == *side.maxContours; });
    }
    side.outputs = outputNames(plugin);
    return side;
}

// The host stages' options read by their own parsers: the first text one refuses is a usage error.
std::unique_ptr<HostStages> makeStages(const RunOptions& options) {
    PrepareOptions prepare;
    for (const auto& [name, text] : options.prepareTexts)
        if (const std::string problem = parsePrepareOption(name, text, prepare); !problem.empty()) throw HostError(problem, kExitUsage);
    const TrackOptionsParsed track = parseTrackOptions(options.trackTexts);
    if (!track.ok()) throw HostError(track.problem, kExitUsage);
    if (options.framesOf == FramesOf::kPrepared && options.frames == FramesOutput::kNone)
        throw HostError("--frames-of prepared needs --frames video or png", kExitUsage);
    return std::make_unique<HostStages>(prepare, track.options);
}

StageFacts stageFacts(const HostStages& stages, const RunStatistics& seen, std::vector<hostkit::ParameterValue> atStart,
                      std::vector<hostkit::ParameterValue> atEnd) {
    StageFacts f;
    f.prepare = stages.prepareSettings();
    f.prepared = stages.prepareStatistics();
    f.sizeChanges = stages.sizeChanges();
    f.relearns = stages.relearns();
    f.track = stages.trackSettings();
    f.tracking = stages.trackingStatistics();
    f.trackJumps = seen.hostTracks().jumps();
    f.trackLifetimes = seen.hostTracks().lifetimes();
    const auto same = [](const hostkit::ParameterValue& a, const hostkit::ParameterValue& b) {
        return a.name == b.name && a.display == b.display && (a.value == b.value || (a.value != a.value && b.value != b.value));
    };
    if (!std::equal(atStart.begin(), atStart.end(), atEnd.begin(), atEnd.end(), same)) f.settingsAtEnd = std::move(atEnd);
    return f;
}

// A camera or a stream runs in real time unless told otherwise, and so does anything sent live
// (TUIO, OSC, the console), whose receivers expect a file at its own frame rate. A live run (a camera,
// a stream, or --realtime asked for) writes files only into an --out it is given, and may replace an
// earlier run's results there; a file sent live keeps the files' defaults.
struct RunMode {
    bool realtime;
    std::optional<std::string> out;
    bool live;
};

RunMode modeOf(const RunOptions& options) {
    const bool liveInput = namesStream(options.input) || namesCamera(options.input);
    if (options.loop && liveInput) throw HostError("--loop repeats a file; a camera or a stream cannot be repeated", kExitUsage);
    const bool sentLive = options.live.any() || !options.serve.bind.empty();
    const bool realtime = options.realtime.value_or(liveInput || sentLive);
    const bool live = liveInput || options.realtime.value_or(false);
    return {realtime, options.out ? options.out : live ? std::nullopt : std::optional<std::string>("out"), live};
}

// A signal before the run loop starts ends the process at once: the temporary folder holds nothing yet.
class EarlyStop {
public:
    EarlyStop(InterruptWatch& watch, std::optional<ResultsFolder>& results) : watch_(watch) {
        watch_.onEarlyStop([&results] {
            if (results) results->abandon();
        });
    }
    ~EarlyStop() { watch_.onEarlyStop(nullptr); }
    EarlyStop(const EarlyStop&) = delete;
    EarlyStop& operator=(const EarlyStop&) = delete;

private:
    InterruptWatch& watch_;
};

// A reader left inside a read that never returns keeps using the source: it is never destroyed then.
class SourceKeeper {
public:
    SourceKeeper(const FrameFeed& feed, std::unique_ptr<FrameSource>& source) : feed_(feed), source_(source) {}
    ~SourceKeeper() {
        if (feed_.readerLeftBehind()) (void)source_.release();
    }
    SourceKeeper(const SourceKeeper&) = delete;
    SourceKeeper& operator=(const SourceKeeper&) = delete;

private:
    const FrameFeed& feed_;
    std::unique_ptr<FrameSource>& source_;
};

// TUIO and OSC out, the control port and the console: whichever the options ask for.
struct LiveSide {
    std::unique_ptr<LiveOutputs> outputs;
    std::unique_ptr<ControlPort> control;
    std::unique_ptr<RunConsole> console;
};

LiveSide startLiveSide(const RunOptions& options, ParameterChanges& changes, const PluginSide& plugin, const ParameterValues& hostSettings) {
    LiveSide live;
    if (options.live.any()) live.outputs = std::make_unique<LiveOutputs>(options.live);
    if (!options.control.bind.empty()) {
        live.control = std::make_unique<ControlPort>(options.control, changes, plugin.parameters, plugin.guided);
        note("control: listening on " + live.control->address() + " (OSC over UDP)");
    }
    if (!options.serve.bind.empty()) {
        live.console = std::make_unique<RunConsole>(options.serve, changes, plugin.parameters, plugin.guided, hostSettings);
        note("console: " + live.console->url());
        if (const std::string token = live.console->madeToken(); !token.empty())
            note("console: the token for more browsers and for clients (after the link's one use): " + token);
    }
    return live;
}

// The live side first, so that a frame's datagrams leave before its lines are written; TUIO and
// OSC at once, before the loop counts the outlines the cap dropped.
void connectLiveSide(RunLoop& loop, LiveSide& live, const FrameSource& source) {
    if (live.outputs) loop.addConsumer(*live.outputs, RunLoop::When::kAtOnce);
    if (live.console) {
        live.console->describeRun(source.describe(), live.outputs.get());
        loop.addConsumer(*live.console);
    }
}

// No more changes come in, its pages show the run as ended (the console's counts outlive its
// connections), and the frames still waiting are sent before the end of the run, which says why it
// ended. A console that goes on showing the last frame stays.
void endLiveSide(LiveSide& live, RunEnd end, bool keepConsole) {
    if (live.control) live.control->stop();
    if (live.console && !keepConsole) live.console->close();
    if (live.outputs) live.outputs->finish(runEndName(end));
}

// A console on a file that came to its end goes on showing the last frame until a signal ends it,
// which ends the run as a success.
bool consoleOutlivesTheRun(const LiveSide& live, const FrameSource& source, const RunOptions& options, const LoopResult& result) {
    return live.console && !source.live() && !options.loop && result.stopSignal == 0 && result.frames > 0 &&
           (result.end == RunEnd::kEndOfInput || result.end == RunEnd::kLimit || result.end == RunEnd::kDuration);
}

void serveUntilStopped(InterruptWatch& interrupts, LiveSide& live, const std::optional<ResultsFolder>& results, RunEnd end) {
    const std::string ended = end == RunEnd::kEndOfInput ? "end of input" : std::string(runEndName(end)) + " reached";
    note(ended + ": " + (results ? "the results are in place in " + results->out().string() + "; " : "") +
         "the console goes on showing the last frame at " + live.console->url() + " until Ctrl-C, which ends the run");
    interrupts.beginRun("stopping the console");
    interrupts.waitForStop();
    live.console->close();
}

std::unique_ptr<FrameSource> openInput(const RunOptions& options, DecoderMessages& messages, const std::optional<ResultsFolder>& results) {
    // The scene is as long as --limit, but a looping one repeats its usual length.
    const long length = sceneLength(options.input);
    const long sceneFrames = options.loop ? length : options.limit.value_or(length);
    SourceRequest request{options.input, sceneFrames, &messages, [&results](const fs::path& p) { return results && results->holds(p); }};
    request.openTimeout = options.openTimeout;
    request.readTimeout = options.stall;
    return openFrameSource(request);
}

// Files keep their own clock in real time too; streams their presentation times; cameras are
// stamped when captured.
RunClock clockFor(const FrameSource& source, const RunOptions& options, double fps) {
    const bool stream = std::string(source.kind()) == "stream";
    const RunClock::Source clockSource = stream                                 ? RunClock::Source::kStreamTimes
                                         : source.live()                        ? RunClock::Source::kCaptureTimes
                                         : !options.fps && source.hasOwnClock() ? RunClock::Source::kOwnTimes
                                                                                : RunClock::Source::kFrameCount;
    return RunClock(clockSource, fps);
}

// Where the processed frames end: the result files with their manifest, or, without a results
// folder, the statistics alone.
struct FrameSinks {
    std::optional<Manifest> manifest;
    std::unique_ptr<RunOutputs> outputs;
    std::unique_ptr<RunStatistics> statistics;
    const RunStatistics& seen() const { return outputs ? outputs->statistics() : *statistics; }
};

FrameSinks connectResults(RunLoop& loop, const std::optional<ResultsFolder>& results, const RunOptions& options, const PluginSide& side,
                          const hostkit::PluginFile& plugin, const hostkit::Instance& instance, const FrameSource& source,
                          hostkit::BitDepth depth, double fps, DecoderMessages& messages, bool realtime) {
    FrameSinks sinks;
    if (results) {
        sinks.manifest = startManifest(options, plugin, instance, side.parameters, source);
        sinks.outputs = std::make_unique<RunOutputs>(*results, options.frames, options.framesOf, options.minTrackFrames, side.outputs,
                                                     source.size(), depth, fps, messages, realtime);
        RunOutputs& outputs = *sinks.outputs;
        loop.addConsumer(outputs);
        loop.setFramePool([&outputs](std::shared_ptr<hostkit::HostFrame> last) { return outputs.hostFrameAfter(std::move(last)); });
    } else {
        sinks.statistics = std::make_unique<RunStatistics>(side.outputs, source.size());
        loop.addConsumer(*sinks.statistics);
    }
    return sinks;
}

// A stall is said; a run without a single frame is a failure that writes nothing.
void checkHowItEnded(const LoopResult& result, const FrameSource& source, const RunOptions& options) {
    if (result.end == RunEnd::kStalled)
        note(source.describe() + " stopped: no frame for " + secondsText(options.stall) +
             " (--stall); the run ends with the frames so far");
    if (result.frames > 0) return;
    if (result.stopSignal != 0)
        throw HostError("interrupted before the first frame; nothing was written", exitStatusFor(result.stopSignal));
    if (result.end == RunEnd::kDuration) throw HostError("--duration ends the run before its first frame; nothing was written", kExitUsage);
    throw HostError("input " + source.describe() + " gave no frames");
}

// The files as the summary names them: the frame files as their folder, with their count.
std::vector<std::string> shownFiles(const ResultsFolder& results, const std::vector<std::string>& files) {
    std::vector<std::string> shown;
    long frames = 0;
    for (const auto& file : files) {
        if (file.rfind("frames/", 0) == 0) {
            if (frames++ == 0) shown.emplace_back();
            continue;
        }
        shown.push_back(results.shownName(file));
    }
    for (auto& s : shown)
        if (s.empty()) s = results.shownName("frames") + "/ (" + std::to_string(frames) + (frames == 1 ? " picture)" : " pictures)");
    return shown;
}

// Completes the files and the manifest, then puts the whole set in place.
void putResultsInPlace(ResultsFolder& results, FrameSinks& sinks, const LoopResult& result, const ParameterChanges& changes,
                       RunFacts& facts) {
    Manifest& manifest = *sinks.manifest;
    StageTimes& times = facts.times;
    manifest.files = sinks.outputs->finish(*result.last);
    times.wall = secondsBetween(result.started, Clock::now());
    times.encode = sinks.outputs->encodeSeconds();
    times.wait = sinks.outputs->waitSeconds();
    times.waitLines = sinks.outputs->linesWaitSeconds();
    times.write -= times.wait + times.waitLines;
    const RecordingStop& stop = sinks.outputs->recordingStop();
    facts.recording = RecordingFacts{sinks.outputs->recorded(), stop.frame, stop.why};
    manifest.facts = facts;
    if (result.changes > 0) manifest.parametersAtEnd = manifestParameters(changes.values());
    writeManifest(results.temporary(), results.out().string(), manifest);
    results.commit();
    facts.files = shownFiles(results, manifest.files);
}

int exitStatusOf(const LoopResult& result, const RunOptions& options, const RunFacts& facts) {
    if (result.stopSignal != 0) return exitStatusFor(result.stopSignal);
    if (options.strict && missingFrames(facts) > 0) return kExitShortfall;
    return kExitSuccess;
}

}  // namespace

int runFrames(const RunOptions& options) {
    // Past a file size limit (ulimit -f) a write fails with EFBIG, reported with its file like any
    // failed write, instead of the signal killing the run and leaving its temporary folder.
    std::signal(SIGXFSZ, SIG_IGN);
    InterruptWatch interrupts;  // before any other thread starts
    DecoderMessages decoderMessages;
    // The stages' options and files first: a mask that cannot be read fails before anything waits.
    const std::unique_ptr<HostStages> stages = makeStages(options);
    const hostkit::PluginFile plugin(options.plugin);
    const PluginSide side = readPlugin(plugin, options);
    const RunMode mode = modeOf(options);
    std::optional<ResultsFolder> results;
    if (mode.out) results.emplace(*mode.out, options.force);
    const EarlyStop earlyStop(interrupts, results);
    for (const auto& w : side.warnings) warn(w);

    // The live side first: a target or a control port that cannot work fails before a stream is waited for.
    ParameterChanges changes(side.parameters, stages.get());
    LiveSide live = startLiveSide(options, changes, side, stages->values());
    std::unique_ptr<FrameSource> source = openInput(options, decoderMessages, results);
    const cv::Size size = source->size();
    // A file's size is known as it opens, a camera's or a stream's with its first frame, which
    // opening reads: the mask, the background image and the corners must fit it.
    const double fps = options.fps.value_or(source->framesPerSecond());
    stages->begin(size, 1.0 / fps);
    const hostkit::BitDepth depth = options.bits == 32 ? FF_DEPTH_32 : FF_DEPTH_24;
    const hostkit::Instance instance(plugin, static_cast<uint32_t>(size.width), static_cast<uint32_t>(size.height), depth);
    if (side.capByHost) instance.setParameter(*side.maxContours, kRunMaxContours);
    for (const auto& s : side.settings) instance.setParameter(s.index, s.value);
    const int threads = options.threads.value_or(defaultThreadCount(size));
    cv::setNumThreads(threads);
    RunClock clock = clockFor(*source, options, fps);

    RunLoop loop(instance, depth, side.outputs, changes, side.scaledValues, plugin.path());
    loop.useStages(*stages);
    const std::vector<hostkit::ParameterValue> settingsAtStart = stages->values();
    if (side.guided) loop.watchCap(OutlineCap::forPlugin(side.parameters));
    connectLiveSide(loop, live, *source);
    FrameSinks sinks = connectResults(loop, results, options, side, plugin, instance, *source, depth, fps, decoderMessages, mode.realtime);
    FrameFeed feed(*source, {mode.realtime, options.loop, fps, options.stall});
    const SourceKeeper keeper(feed, source);
    Progress progress(expectedFrames(*source, options));
    interrupts.beginRun(results ? "stopping: the results will hold the frames so far" : "stopping");
    const LoopResult result = loop.run(feed, clock, interrupts, progress, {options.limit, options.duration});
    const bool keepServing = consoleOutlivesTheRun(live, *source, options, result);
    endLiveSide(live, result.end, keepServing);
    checkHowItEnded(result, *source, options);

    RunFacts facts = factsOfRun(options, *source, clock, feed, result, threads, decoderMessages, mode.realtime);
    facts.bits = options.bits;
    facts.framesOf = options.framesOf == FramesOf::kPrepared ? "prepared" : "returned";
    facts.stages = stageFacts(*stages, sinks.seen(), settingsAtStart, stages->values());
    if (side.maxContours) {
        const double cap = guide::verdict(guide::find("Max Countours")->reading, instance.parameter(*side.maxContours)).number;
        facts.cap = CapFacts{static_cast<long>(cap), side.capByHost, result.drops};
    }
    if (live.outputs || live.control || live.console) facts.live = liveFacts(live.outputs.get(), live.control.get(), live.console.get());
    live.control.reset();  // no more changes: the values at the end are final
    if (results) putResultsInPlace(*results, sinks, result, changes, facts);
    else facts.times.wall = secondsBetween(result.started, Clock::now());

    for (const auto& w : summaryWarnings(facts)) warn(w);
    printSummary(stdout, facts, sinks.seen().statistics(), sinks.seen().tracks(), sinks.seen().tracked() ? &sinks.seen().hostTracks() : nullptr);
    std::fflush(stdout);
    if (keepServing) serveUntilStopped(interrupts, live, results, result.end);
    const int status = exitStatusOf(result, options, facts);
    if (feed.readerLeftBehind()) {
        // Its thread is still inside the source, which may hold a stream's lock: end here, before
        // anything it might use is torn down.
        std::fflush(stdout);
        _exit(status);
    }
    return status;
}

}  // namespace velsark::host
