// velsark-host run: the input, the plugin, the result files and the live side put together around the
// run loop; result files go into a temporary folder that is put in place as a whole at the end.
#include "bridges/bridges.h"
#include "cli.h"
#include "hostkit.h"
#include "inputs/inputs.h"
#include "loop/loop.h"
#include "parameter_guide.h"
#include "report/report.h"
#include "results/blobs_writer.h"
#include "results/output_file.h"
#include "results/results.h"
#include "results/spreads_writer.h"
#include "settings.h"

#include <opencv2/core/utility.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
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

const char* framesName(FramesOutput kind) {
    return kind == FramesOutput::kPng ? "png" : kind == FramesOutput::kNone ? "none" : "video";
}

// The statistics of a run for its summary: blobs, identifiers, tracks.
class RunStatistics : public FrameConsumer {
public:
    RunStatistics(const std::vector<std::string>& names, cv::Size size) : columns_(names), tracks_(columns_, size) {}
    void frameDone(const ProcessedFrame& frame) override {
        const FrameRecord& record = frame.record;
        tracks_.add(record, frame.scaledValues);
        statistics_.addFrame(columns_.blobCount(record), columns_.id >= 0 ? record.outputs[columns_.id] : std::vector<float>{},
                             frame.pluginSeconds);
    }
    const FrameStatistics& statistics() const { return statistics_; }
    const Tracks& tracks() const { return tracks_; }

private:
    BlobColumns columns_;
    Tracks tracks_;
    FrameStatistics statistics_;
};

// Everything a run writes, fed frame by frame by the run loop and finished together at the end.
class RunOutputs : public FrameConsumer {
public:
    RunOutputs(const RunOptions& options, const ResultsFolder& results, const std::vector<std::string>& names, cv::Size size,
               hostkit::BitDepth depth, double fps, DecoderMessages& messages)
        : folder_(results.temporary()),
          shown_(results.out().string()),
          size_(size),
          depth_(depth),
          frames_(makeFrameWriter(options.frames, folder_, shown_, size, fps, &messages)),
          spreads_(folder_, shown_, names),
          columns_(names),
          blobs_(folder_, shown_, columns_),
          statistics_(names, size),
          minTrackFrames_(options.minTrackFrames) {}

    // A host frame to load the next input frame into: one the frame writer is done with, a new one
    // while it holds them all, or the last one again when it keeps none.
    std::shared_ptr<hostkit::HostFrame> hostFrameAfter(std::shared_ptr<hostkit::HostFrame> last) {
        if (!frames_->wantsFrames() && last) return last;
        if (auto free = frames_->recycled()) return free;
        return std::make_shared<hostkit::HostFrame>(static_cast<uint32_t>(size_.width), static_cast<uint32_t>(size_.height), depth_);
    }

    void frameDone(const ProcessedFrame& frame) override {
        const FrameRecord& record = frame.record;
        if (frames_->wantsFrames()) frames_->write(frame.returned);
        spreads_.write(record, frame.changes);
        blobs_.write(record, columns_.holes(record), frame.screen);
        statistics_.frameDone(frame);
    }

    // The names of the files written, relative to the folder.
    std::vector<std::string> finish(const hostkit::HostFrame& last) {
        frames_->finish();
        spreads_.finish();
        blobs_.finish();
        std::vector<unsigned char> png;
        if (!cv::imencode(".png", statistics_.tracks().draw(last.picture(), minTrackFrames_), png)) throw HostError("cannot encode " + shown_ + "/tracks.png");
        writeWholeFile(folder_ / "tracks.png", shown_ + "/tracks.png", std::string_view(reinterpret_cast<const char*>(png.data()), png.size()));
        std::vector<std::string> files;
        if (!frames_->fileName().empty()) files.push_back(frames_->fileName());
        files.insert(files.end(), {SpreadsWriter::kFileName, BlobsWriter::kFileName, "tracks.png", kManifestName});
        return files;
    }

    const RunStatistics& statistics() const { return statistics_; }
    double encodeSeconds() const { return frames_->encodeSeconds(); }
    double waitSeconds() const { return frames_->waitSeconds(); }

private:
    fs::path folder_;
    std::string shown_;
    cv::Size size_;
    hostkit::BitDepth depth_;
    std::unique_ptr<FrameWriter> frames_;
    SpreadsWriter spreads_;
    BlobColumns columns_;
    BlobsWriter blobs_;
    RunStatistics statistics_;
    long minTrackFrames_;
};

std::optional<long> expectedFrames(const FrameSource& source, const RunOptions& options) {
    std::optional<long> total = options.loop ? std::nullopt : source.announced();
    if (options.limit && (!total || *total > *options.limit)) total = options.limit;
    return total;
}

const char* clockName(const RunClock& clock, const RunOptions& options) {
    switch (clock.source()) {
        case RunClock::Source::kOwnTimes: return "input";
        case RunClock::Source::kCaptureTimes: return "capture";
        case RunClock::Source::kFrameCount: return options.fps ? "--fps" : "frame count";
    }
    return "frame count";
}

// What the summary and the manifest say about the run, but for the plugin's own settings.
RunFacts factsOfRun(const RunOptions& options, const FrameSource& source, const RunClock& clock, const FrameFeed& feed, const LoopResult& loop,
                    int threads, const DecoderMessages& messages, bool realtime) {
    RunFacts facts;
    facts.input = source.describe();
    facts.width = source.size().width;
    facts.height = source.size().height;
    facts.framesPerSecond = clock.framesPerSecond();
    facts.clock = clockName(clock, options);
    facts.repairedStamps = clock.repairs();
    facts.expected = expectedFrames(source, options);
    facts.read = loop.frames;
    facts.failedReads = source.failedReads();
    facts.skippedImages = source.skippedImages();
    facts.interruptedBy = loop.stopSignal;
    facts.ended = runEndName(loop.end);
    facts.realtime = realtime;
    facts.passes = feed.passes();
    facts.dropped = feed.dropped();
    facts.parameterChanges = loop.changes;
    facts.threads = threads;
    facts.decoderMessages = messages.count();
    facts.firstDecoderMessage = messages.first();
    facts.times = loop.times;
    return facts;
}

LiveFacts liveFacts(const LiveOutputs* outputs, const ControlPort* control) {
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
        const live::ControlStats s = control->stats();
        l.control = control->address();
        l.controlAccepted = static_cast<long>(s.accepted);
        l.controlIgnored = static_cast<long>(s.rejected + s.refused);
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

}  // namespace

int runFrames(const RunOptions& options) {
    InterruptWatch interrupts;  // before any other thread starts
    DecoderMessages decoderMessages;
    const hostkit::PluginFile plugin(options.plugin);
    const bool guided = plugin.info().name == guide::kPluginName;
    const auto parameters = plugin.parameters();
    std::vector<std::string> settingWarnings;
    std::vector<Setting> settings;
    for (const auto& text : options.settings) settings.push_back(parseSetting(text, parameters, guided, settingWarnings));
    const auto names = outputNames(plugin);

    // A camera or a stream runs in real time unless told otherwise; a live run writes files only into
    // an --out it is given, and may replace an earlier run's results there.
    const bool liveInput = namesStream(options.input) || namesCamera(options.input);
    if (options.loop && liveInput) throw HostError("--loop repeats a file; a camera or a stream cannot be repeated", kExitUsage);
    const bool realtime = options.realtime.value_or(liveInput);
    const std::optional<std::string> out = options.out ? options.out : realtime ? std::nullopt : std::optional<std::string>("out");
    std::optional<ResultsFolder> results;
    if (out) results.emplace(*out, options.force || realtime);
    interrupts.onAbort([&results] {
        const bool placed = results && results->abandon();
        note(placed ? "aborted by a second interrupt; the results were already in place"
                    : results ? "aborted by a second interrupt; the unfinished results were removed" : "aborted by a second interrupt");
    });
    struct ClearAbort {
        InterruptWatch& watch;
        ~ClearAbort() { watch.onAbort(nullptr); }
    } clearAbort{interrupts};
    for (const auto& w : settingWarnings) warn(w);

    // The live side first: a target or a control port that cannot work fails before a stream is waited for.
    ParameterChanges changes(parameters);
    std::unique_ptr<LiveOutputs> liveOutputs = options.live.any() ? std::make_unique<LiveOutputs>(options.live) : nullptr;
    std::unique_ptr<ControlPort> control;
    if (!options.control.bind.empty()) {
        control = std::make_unique<ControlPort>(options.control, changes, parameters, guided);
        note("control: listening on " + control->address() + " (OSC over UDP)");
    }
    std::unique_ptr<RunConsole> console;
    if (!options.serve.bind.empty()) {
        console = std::make_unique<RunConsole>(options.serve, changes, parameters, guided);
        note("console: " + console->url());
    }

    // The scene is as long as --limit, but a looping one repeats its usual length.
    const long sceneFrames = options.loop ? scene::kDefaultFrames : options.limit.value_or(scene::kDefaultFrames);
    SourceRequest request{options.input, sceneFrames, &decoderMessages,
                          [&results](const fs::path& p) { return results && results->holds(p); }};
    request.openTimeout = options.openTimeout;
    request.readTimeout = options.stall;
    auto source = openFrameSource(request);
    const cv::Size size = source->size();
    const hostkit::BitDepth depth = options.bits == 32 ? FF_DEPTH_32 : FF_DEPTH_24;
    const hostkit::Instance instance(plugin, static_cast<uint32_t>(size.width), static_cast<uint32_t>(size.height), depth);
    for (const auto& s : settings) instance.setParameter(s.index, s.value);
    const auto scaledValues = guided ? plugin.findParameter("Scaled Values") : std::nullopt;
    const auto maxContours = guided ? plugin.findParameter("Max Countours") : std::nullopt;
    const int threads = options.threads.value_or(defaultThreadCount(size));
    cv::setNumThreads(threads);

    // Files keep their own clock in real time too; cameras and streams are stamped when captured.
    const double fps = options.fps.value_or(source->framesPerSecond());
    const RunClock::Source clockSource = source->live()                           ? RunClock::Source::kCaptureTimes
                                         : !options.fps && source->hasOwnClock() ? RunClock::Source::kOwnTimes
                                                                                 : RunClock::Source::kFrameCount;
    RunClock clock(clockSource, fps);
    std::optional<Manifest> manifest;
    std::unique_ptr<RunOutputs> outputs;
    std::unique_ptr<RunStatistics> statistics;
    RunLoop loop(instance, depth, names, changes, scaledValues, plugin.path());
    // The live side first, so that a frame's datagrams leave before its lines are written.
    if (liveOutputs) loop.addConsumer(*liveOutputs);
    if (console) {
        console->describeRun(source->describe(), liveOutputs.get());
        loop.addConsumer(*console);
    }
    if (results) {
        manifest = startManifest(options, plugin, instance, parameters, *source);
        outputs = std::make_unique<RunOutputs>(options, *results, names, size, depth, fps, decoderMessages);
        loop.addConsumer(*outputs);
        loop.setFramePool([&outputs](std::shared_ptr<hostkit::HostFrame> last) { return outputs->hostFrameAfter(std::move(last)); });
    } else {
        statistics = std::make_unique<RunStatistics>(names, size);
        loop.addConsumer(*statistics);
    }

    FrameFeed feed(*source, {realtime, options.loop, fps, options.stall});
    Progress progress(expectedFrames(*source, options));
    LoopResult result = loop.run(feed, clock, interrupts, progress, {options.limit, options.duration});
    console.reset();  // its pages show the run as ended
    if (liveOutputs) liveOutputs->finish();
    if (result.end == RunEnd::kStalled)
        note(source->describe() + " stopped: no frame for " + secondsText(options.stall) + " (--stall); the run ends with the frames so far");
    if (result.frames == 0) {
        if (result.stopSignal != 0) throw HostError("interrupted before the first frame; nothing was written", exitStatusFor(result.stopSignal));
        if (result.end == RunEnd::kDuration) throw HostError("--duration ends the run before its first frame; nothing was written", kExitUsage);
        throw HostError("input " + source->describe() + " gave no frames");
    }

    RunFacts facts = factsOfRun(options, *source, clock, feed, result, threads, decoderMessages, realtime);
    facts.bits = options.bits;
    if (maxContours) facts.maxContours = static_cast<long>(guide::verdict(guide::find("Max Countours")->reading, instance.parameter(*maxContours)).number);
    if (liveOutputs || control) facts.live = liveFacts(liveOutputs.get(), control.get());
    control.reset();  // no more changes: the values at the end are final
    StageTimes& times = facts.times;
    if (results) {
        manifest->files = outputs->finish(*result.last);
        times.wall = secondsBetween(result.started, Clock::now());
        times.encode = outputs->encodeSeconds();
        times.wait = outputs->waitSeconds();
        times.write -= times.wait;
        manifest->facts = facts;
        if (result.changes > 0) manifest->parametersAtEnd = manifestParameters(changes.values());
        writeManifest(results->temporary(), results->out().string(), *manifest);
        results->commit();
        for (const auto& file : manifest->files) facts.files.push_back(results->shownName(file));
    } else {
        times.wall = secondsBetween(result.started, Clock::now());
    }

    const RunStatistics& seen = outputs ? outputs->statistics() : *statistics;
    for (const auto& w : summaryWarnings(facts, seen.statistics())) warn(w);
    printSummary(stdout, facts, seen.statistics(), seen.tracks());
    std::fflush(stdout);
    if (result.stopSignal != 0) return exitStatusFor(result.stopSignal);
    if (options.strict && missingFrames(facts) > 0) return kExitShortfall;
    return kExitSuccess;
}

}  // namespace velsark::host
