// velsark-host run: frames from the source through the plugin into the writers, one frame at a time,
// into a temporary folder that is put in place as a whole at the end.
#include "blobs_writer.h"
#include "commands.h"
#include "decoder_messages.h"
#include "frame_source.h"
#include "host_error.h"
#include "interrupts.h"
#include "manifest.h"
#include "messages.h"
#include "output_file.h"
#include "parameter_guide.h"
#include "hostkit.h"
#include "progress.h"
#include "results_folder.h"
#include "run_clock.h"
#include "scene.h"
#include "settings.h"
#include "spreads_writer.h"
#include "summary.h"
#include "tracks.h"

#include <opencv2/core/utility.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <utility>

#ifndef VELSARK_HOST_VERSION
// Used when the build defines no version; the text goes into the manifest through toolVersion().
#define VELSARK_HOST_VERSION "unknown"
#endif

namespace vhost {

const char* toolVersion() { return VELSARK_HOST_VERSION; }

// The product is computed as long. 1280 x 720 is 921600 pixels and gives 1; 1920 x 1080 is 2073600
// and gives 4, or the number of CPUs if that is smaller. runFrames asks for this only when no
// thread count was given.
int defaultThreadCount(cv::Size frame) {
    // Measured in whole runs, beside the decoder's own threads (bench/README.md): up to 1280 x 720
    // one thread is fastest; at 1920 x 1080 four are, and more only add contention.
    return static_cast<long>(frame.width) * frame.height < 1500000 ? 1 : std::min(4, cv::getNumberOfCPUs());
}

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double secondsBetween(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// The order matters: SpreadsWriter pairs name k with output k of each record, and BlobColumns is
// built from the same list.
std::vector<std::string> outputNames(const hostkit::Plugin& plugin) {
    std::vector<std::string> names;
    for (const auto& o : plugin.outputs()) names.push_back(o.name);
    return names;
}

// The plugin's own reading of a whole-number setting: truncated, nan as 0, saturated.
long truncatedSetting(float value) {
    // NaN is tested first because it fails both comparisons below and would reach a cast that is
    // undefined for it. As a float, 2147483647 is 2^31, so >= catches every value too large for 32
    // bits. 3.9 gives 3, -3.9 gives -3 and 1e10 gives INT32_MAX.
    if (std::isnan(value)) return 0;
    if (value >= 2147483647.0f) return INT32_MAX;
    if (value <= -2147483648.0f) return INT32_MIN;
    return static_cast<long>(value);
}

const char* framesName(FramesOutput kind) {
    return kind == FramesOutput::kPng ? "png" : kind == FramesOutput::kNone ? "none" : "video";
}

// Everything a run writes, fed frame by frame and finished together at the end.
class RunOutputs {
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
          tracks_(columns_, size),
          minTrackFrames_(options.minTrackFrames) {}

    // A host frame to load the next input frame into: one the frame writer is done with, a new one
    // while it holds them all, or the last one again when it keeps none.
    std::shared_ptr<hostkit::HostFrame> hostFrameAfter(std::shared_ptr<hostkit::HostFrame> last) {
        // `last` is null before the first frame, so even a writer that keeps nothing gets a new
        // frame then. When the writer does take frames, the last one may still be in its hands, so
        // it is not reused directly but only once it comes back through recycled().
        if (!frames_->wantsFrames() && last) return last;
        if (auto free = frames_->recycled()) return free;
        return std::make_shared<hostkit::HostFrame>(static_cast<uint32_t>(size_.width), static_cast<uint32_t>(size_.height), depth_);
    }

    // Called once per processed frame, in frame order. `returned` is shared with the caller, which
    // keeps it as the last frame, so its pixels must stay as they are until the frame writer gives
    // it back.
    void add(const FrameRecord& record, std::shared_ptr<hostkit::HostFrame> returned, bool scaledCentres, double pluginSeconds) {
        if (frames_->wantsFrames()) frames_->write(std::move(returned));
        spreads_.write(record);
        blobs_.write(record, columns_.holes(record));
        tracks_.add(record, scaledCentres);
        // Without an ID column the identifiers are an empty list, but the frame still counts
        // towards the blob and time statistics.
        statistics_.addFrame(columns_.blobCount(record), columns_.id >= 0 ? record.outputs[columns_.id] : std::vector<float>{}, pluginSeconds);
    }

    // The names of the files written, relative to the folder.
    std::vector<std::string> finish(const hostkit::HostFrame& last) {
        // The writers are completed before the picture is drawn, and an exception from any of them
        // leaves the function before a file list exists.
        frames_->finish();
        spreads_.finish();
        blobs_.finish();
        std::vector<unsigned char> png;
        if (!cv::imencode(".png", tracks_.draw(last.picture(), minTrackFrames_), png)) throw HostError("cannot encode " + shown_ + "/tracks.png");
        writeWholeFile(folder_ / "tracks.png", shown_ + "/tracks.png", std::string_view(reinterpret_cast<const char*>(png.data()), png.size()));
        std::vector<std::string> files;
        // The name is empty when the run keeps no frames. The manifest is listed although
        // runFrames writes it later, so that the list stored in the manifest is complete.
        if (!frames_->fileName().empty()) files.push_back(frames_->fileName());
        files.insert(files.end(), {SpreadsWriter::kFileName, BlobsWriter::kFileName, "tracks.png", kManifestName});
        return files;
    }

    const FrameStatistics& statistics() const { return statistics_; }
    const Tracks& tracks() const { return tracks_; }
    double encodeSeconds() const { return frames_->encodeSeconds(); }
    double waitSeconds() const { return frames_->waitSeconds(); }

private:
    // Members are initialised in this order, so it must be kept: frames_, spreads_ and blobs_ use
    // folder_ and shown_, and both blobs_ and tracks_ are built from columns_.
    fs::path folder_;
    std::string shown_;
    cv::Size size_;
    hostkit::BitDepth depth_;
    std::unique_ptr<FrameWriter> frames_;
    SpreadsWriter spreads_;
    BlobColumns columns_;
    BlobsWriter blobs_;
    Tracks tracks_;
    FrameStatistics statistics_;
    long minTrackFrames_;
};

struct LoopSettings {
    // Empty means no limit: the loop then runs until the source ends or a stop is asked for.
    std::optional<long> limit;
    size_t outputCount;
    std::optional<uint32_t> scaledValues;  // the plugin's "Scaled Values", when it has one
    std::string pluginPath;
};

// With no frames processed, `last` is null, so runFrames checks the frame count before it
// dereferences it.
struct LoopResult {
    long frames = 0;
    int stopSignal = 0;  // the interrupt that ended the loop, if one did
    StageTimes times;    // wall time not yet included
    Clock::time_point started;
    std::shared_ptr<hostkit::HostFrame> last;  // the last frame processed
};

// Frames from the source through the plugin into the outputs, until the input ends, the limit is
// reached or a stop is asked for. Only the process-frame call counts as the plugin's time.
LoopResult processFrames(FrameSource& source, const hostkit::Instance& instance, RunOutputs& outputs, RunClock& clock, Progress& progress,
                         const InterruptWatch& interrupts, const LoopSettings& settings) {
    LoopResult result;
    StageTimes& times = result.times;
    result.started = Clock::now();
    SourceFrame input;
    long& n = result.frames;
    // A stop is looked for between frames, so a frame once read is processed and written in full.
    // With a limit of 100 the loop ends before frame 101 is read; a limit of 0 reads nothing.
    while (!interrupts.stopRequested() && (!settings.limit || n < *settings.limit)) {
        const auto t0 = Clock::now();
        const bool got = source.next(input);
        const auto t1 = Clock::now();
        // Counted before the end-of-input test, so the final read that yields nothing is part of
        // the decode time as well.
        times.decode += secondsBetween(t0, t1);
        if (!got) break;
        // A reference into the result: each pass replaces result.last, and after the loop it holds
        // the last frame as the plugin left it.
        auto& frame = result.last;
        frame = outputs.hostFrameAfter(std::move(frame));
        frame->load(input.picture);
        const auto t2 = Clock::now();
        // The plugin gets the host frame's own pixels, and that same frame then goes to the
        // writers. Loading the input must therefore come first, and it overwrites whatever a
        // reused frame held.
        const bool processed = instance.processFrame(frame->pixels());
        const auto t3 = Clock::now();
        const double pluginSeconds = secondsBetween(t2, t3);
        times.plugin += pluginSeconds;
        if (!processed) throw HostError("plugin " + settings.pluginPath + " refused to process frame " + std::to_string(n));
        // The outputs are read right after the call that produced them, before another frame can
        // replace them. n is still the zero-based number here; it is raised once the outputs have
        // taken the frame.
        const FrameRecord record{n, clock.stamp(input.ownSeconds), input.source, instance.readOutputs(static_cast<uint32_t>(settings.outputCount))};
        // A plugin without this setting is treated as publishing scaled centres. The value is read
        // again at every frame.
        const bool scaledCentres = !settings.scaledValues || instance.parameter(*settings.scaledValues) != 0.0f;
        outputs.add(record, frame, scaledCentres, pluginSeconds);
        progress.frameDone();
        ++n;
        // Write time is everything around the plugin call: filling the host frame before it, and
        // reading the outputs and feeding the writers after it. Time spent waiting for the frame
        // writer is still in it; runFrames takes that out.
        times.write += secondsBetween(t1, t2) + secondsBetween(t3, Clock::now());
    }
    progress.finish();
    // Read after the loop, so a signal that arrives during the last frame counts too.
    result.stopSignal = interrupts.stopSignal();
    return result;
}

// The smaller of the announced length and the limit: 300 announced with a limit of 100 gives 100,
// 50 announced gives 50, and nothing announced gives the limit. With neither it stays empty, and
// no frames can be reported missing.
std::optional<long> expectedFrames(const FrameSource& source, std::optional<long> limit) {
    std::optional<long> total = source.announced();
    if (limit && (!total || *total > *limit)) total = limit;
    return total;
}

// What the summary and the manifest say about the run, but for the plugin's own settings.
RunFacts factsOfRun(const RunOptions& options, const FrameSource& source, const RunClock& clock, const LoopResult& loop, int threads,
                    const DecoderMessages& messages) {
    RunFacts facts;
    facts.input = source.describe();
    facts.width = source.size().width;
    facts.height = source.size().height;
    facts.framesPerSecond = clock.framesPerSecond();
    // printSummary and the manifest get these exact texts, and printSummary compares against
    // "input" and "--fps", so a change here has to be made there as well.
    facts.clock = clock.source() == RunClock::Source::kOwnTimes ? "input" : options.fps ? "--fps" : "frame count";
    facts.repairedStamps = clock.repairs();
    facts.expected = expectedFrames(source, options.limit);
    facts.read = loop.frames;
    facts.failedReads = source.failedReads();
    facts.skippedImages = source.skippedImages();
    facts.interruptedBy = loop.stopSignal;
    facts.threads = threads;
    facts.decoderMessages = messages.count();
    facts.firstDecoderMessage = messages.first();
    facts.times = loop.times;
    return facts;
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
    // Left empty when the plugin offers no extended information, since the version fields come
    // with it.
    m.pluginVersion = info.hasExtended ? std::to_string(info.versionMajor) + "." + std::to_string(info.versionMinor) : "";
    // Read back from the instance, not from the options, so the manifest shows the values in
    // force, defaults included. The caller must therefore have applied the settings already.
    for (const auto& p : parameters) m.parameters.push_back({p.name, instance.parameter(p.index), instance.parameterDisplay(p.index)});
    m.startedUtc = utcNow();
    m.frames = framesName(options.frames);
    return m;
}

}  // namespace

int runFrames(const RunOptions& options) {
    InterruptWatch interrupts;  // before any other thread starts
    // Declared before the source and the outputs, which are given its address, so it is destroyed
    // after them.
    DecoderMessages decoderMessages;
    const hostkit::PluginFile plugin(options.plugin);
    const bool guided = plugin.info().name == kGuidedPluginName;
    const auto parameters = plugin.parameters();
    std::vector<std::string> settingWarnings;
    std::vector<Setting> settings;
    // Settings are parsed before the results folder is set up, so a parse that throws ends the run
    // before that. Warnings are collected here and shown once the folder is ready.
    for (const auto& text : options.settings) settings.push_back(parseSetting(text, parameters, guided, settingWarnings));
    const auto names = outputNames(plugin);

    ResultsFolder results(options.out, options.force);
    // The callback captures `results` by reference, so it must not outlive it; clearAbort below
    // sees to that.
    interrupts.onAbort([&results] {
        const bool placed = results.abandon();
        note(placed ? "aborted by a second interrupt; the results were already in place"
                    : "aborted by a second interrupt; the unfinished results were removed");
    });
    // Declared after `results` and so destroyed before it, on a normal return as well as on an
    // exception: the callback is gone before the folder object it refers to.
    struct ClearAbort {
        InterruptWatch& watch;
        ~ClearAbort() { watch.onAbort(nullptr); }
    } clearAbort{interrupts};
    for (const auto& w : settingWarnings) warn(w);

    auto source = openFrameSource({options.input, options.limit.value_or(scene::kDefaultFrames), &decoderMessages,
                                   [&results](const fs::path& p) { return results.holds(p); }});
    const cv::Size size = source->size();
    const hostkit::BitDepth depth = options.bits == 32 ? FF_DEPTH_32 : FF_DEPTH_24;
    const hostkit::Instance instance(plugin, static_cast<uint32_t>(size.width), static_cast<uint32_t>(size.height), depth);
    // Applied before the manifest is started and before the first frame, as both read the
    // instance's values.
    for (const auto& s : settings) instance.setParameter(s.index, s.value);
    // These names are looked up only in the guided plugin. For another one both stay empty:
    // centres count as scaled and no contour cap is reported.
    const auto scaledValues = guided ? plugin.findParameter("Scaled Values") : std::nullopt;
    const auto maxContours = guided ? plugin.findParameter("Max Countours") : std::nullopt;
    const int threads = options.threads.value_or(defaultThreadCount(size));
    // An OpenCV setting for the whole process, so it covers the host's own OpenCV calls too.
    cv::setNumThreads(threads);

    const double fps = options.fps.value_or(source->framesPerSecond());
    // A given --fps wins even over an input with its own times; those are used only when the
    // option is absent.
    RunClock clock(!options.fps && source->hasOwnClock() ? RunClock::Source::kOwnTimes : RunClock::Source::kFrameCount, fps);
    Manifest manifest = startManifest(options, plugin, instance, parameters, *source);
    RunOutputs outputs(options, results, names, size, depth, fps, decoderMessages);
    const std::optional<long> expected = expectedFrames(*source, options.limit);
    Progress progress(expected);

    LoopResult loop = processFrames(*source, instance, outputs, clock, progress, interrupts,
                                    {options.limit, names.size(), scaledValues, plugin.path()});
    // Checked before finish(), which needs a last frame. Throwing here skips commit(), so nothing
    // is put in place.
    if (loop.frames == 0) {
        if (loop.stopSignal != 0) throw HostError("interrupted before the first frame; nothing was written", exitStatusFor(loop.stopSignal));
        throw HostError("input " + source->describe() + " gave no frames");
    }
    // The last frame as the plugin returned it, for tracks.png.
    manifest.files = outputs.finish(*loop.last);
    StageTimes& times = loop.times;
    // Taken after finish(), so it includes completing the video and drawing tracks.png; the encode
    // and wait times are also read only now, when the writer is done.
    times.wall = secondsBetween(loop.started, Clock::now());
    times.encode = outputs.encodeSeconds();
    times.wait = outputs.waitSeconds();
    times.write -= times.wait;

    RunFacts& facts = manifest.facts;
    // Replaces the whole structure, so the bit depth and the contour cap must be set after it.
    facts = factsOfRun(options, *source, clock, loop, threads, decoderMessages);
    facts.bits = options.bits;
    if (maxContours) facts.maxContours = truncatedSetting(instance.parameter(*maxContours));
    // Written into the temporary folder before commit() puts everything in place, so the results
    // appear with their manifest.
    writeManifest(results.temporary(), results.out().string(), manifest);
    results.commit();

    for (const auto& w : summaryWarnings(facts, outputs.statistics())) warn(w);
    // Filled after the manifest is written: these are the names as shown to the user, for the
    // summary's closing lines.
    for (const auto& file : manifest.files) facts.files.push_back(results.shownName(file));
    printSummary(stdout, facts, outputs.statistics(), outputs.tracks());
    std::fflush(stdout);
    // An interrupted run still has its results in place, but its exit status tells of the signal,
    // ahead of the strict check.
    if (loop.stopSignal != 0) return exitStatusFor(loop.stopSignal);
    if (options.strict && missingFrames(facts) > 0) return kExitShortfall;
    return kExitSuccess;
}

}  // namespace vhost
