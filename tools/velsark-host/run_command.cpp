// velsark-host run: frames from the source through the plugin into the writers, one frame at a time.
#include "blobs_writer.h"
#include "commands.h"
#include "frame_source.h"
#include "host_error.h"
#include "host_frame.h"
#include "output_files.h"
#include "plugin.h"
#include "progress.h"
#include "scene.h"
#include "spreads_writer.h"
#include "summary.h"
#include "tracks.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <utility>

namespace vhost {
namespace {

volatile std::sig_atomic_t interrupted = 0;
void onInterrupt(int) { interrupted = 1; }

struct Setting {
    uint32_t index;
    float value;
};

std::string validNames(const std::vector<ParameterInfo>& parameters) {
    std::string names;
    for (const auto& p : parameters) names += (names.empty() ? "\"" : ", \"") + p.name + "\"";
    return names;
}

// "Name=value" against the plugin's own parameter table.
Setting parseSetting(const std::string& text, const std::vector<ParameterInfo>& parameters) {
    const size_t equals = text.find('=');
    if (equals == std::string::npos) throw HostError("--set expects NAME=VALUE, got \"" + text + "\"", kExitUsage);
    const std::string name = text.substr(0, equals), valueText = text.substr(equals + 1);
    const ParameterInfo* found = nullptr;
    for (const auto& p : parameters)
        if (p.name == name) found = &p;
    if (found == nullptr)
        throw HostError("unknown parameter \"" + name + "\"; valid names: " + validNames(parameters), kExitUsage);
    char* end = nullptr;
    errno = 0;
    const float value = std::strtof(valueText.c_str(), &end);
    const bool whole = !valueText.empty() && end != nullptr && *end == '\0' && !std::isspace(static_cast<unsigned char>(valueText[0]));
    if (!whole || errno == ERANGE)
        throw HostError("value of \"" + name + "\" is not a number: \"" + valueText + "\"", kExitUsage);
    return {found->index, value};
}

std::vector<Setting> parseSettings(const std::vector<std::string>& texts, const std::vector<ParameterInfo>& parameters) {
    std::vector<Setting> settings;
    for (const auto& text : texts) settings.push_back(parseSetting(text, parameters));
    return settings;
}

std::optional<uint32_t> parameterNamed(const std::vector<ParameterInfo>& parameters, const std::string& name) {
    for (const auto& p : parameters)
        if (p.name == name) return p.index;
    return std::nullopt;
}

std::vector<std::string> outputNames(const PluginLibrary& plugin) {
    std::vector<std::string> names;
    for (const auto& o : plugin.outputs()) names.push_back(o.name);
    return names;
}

// Ctrl-C or a termination request stops the run at the next frame, so that the unfinished files are
// removed; the previous handlers come back when the run ends.
struct InterruptGuard {
    struct sigaction previousInt {}, previousTerm {};
    InterruptGuard() {
        interrupted = 0;
        struct sigaction action {};
        action.sa_handler = onInterrupt;
        sigemptyset(&action.sa_mask);
        sigaction(SIGINT, &action, &previousInt);
        sigaction(SIGTERM, &action, &previousTerm);
    }
    ~InterruptGuard() {
        sigaction(SIGINT, &previousInt, nullptr);
        sigaction(SIGTERM, &previousTerm, nullptr);
    }
};

// Everything a run writes, fed frame by frame and made final together at the end.
class RunOutputs {
public:
    RunOutputs(const RunOptions& options, const std::vector<std::string>& names, cv::Size size, double fps)
        : folder_(prepared(options.out)),
          frames_(makeFrameWriter(options.frames, folder_, size, fps)),
          spreads_(folder_, names),
          columns_(names),
          blobs_(folder_, columns_),
          tracks_(columns_, size) {}

    void add(const FrameRecord& record, const cv::Mat& returned, bool scaledCentres, double processSeconds) {
        frames_->write(returned);
        spreads_.write(record);
        blobs_.write(record);
        tracks_.add(record, scaledCentres);
        summary_.addFrame(columns_.blobCount(record), columns_.id >= 0 ? record.outputs[columns_.id] : std::vector<float>{},
                          processSeconds);
        last_ = returned;
    }

    // The files written, under their final names.
    std::vector<std::string> finish() {
        frames_->finish();
        spreads_.finish();
        blobs_.finish();
        tracks_.write(folder_, last_);
        std::vector<std::string> files;
        if (!frames_->describe().empty()) files.push_back(frames_->describe());
        files.insert(files.end(), {spreads_.describe(), blobs_.describe(), (folder_ / "tracks.png").string()});
        return files;
    }

    const Summary& summary() const { return summary_; }

private:
    static std::filesystem::path prepared(const std::string& folder) {
        prepareOutputFolder(folder);
        return folder;
    }
    std::filesystem::path folder_;
    std::unique_ptr<FrameWriter> frames_;
    SpreadsWriter spreads_;
    BlobColumns columns_;
    BlobsWriter blobs_;
    Tracks tracks_;
    Summary summary_;
    cv::Mat last_;
};

// Hands one frame to the plugin as a host does and collects what came back. Only the process-frame
// call itself is timed.
struct ProcessedFrame {
    FrameRecord record;
    cv::Mat returned;
    double seconds;
};

ProcessedFrame processOne(const PluginInstance& instance, HostFrame& hostFrame, const cv::Mat& input, long n, double fps,
                          size_t outputCount, const std::string& pluginPath) {
    hostFrame.load(input);
    const auto started = std::chrono::steady_clock::now();
    const bool processed = instance.processFrame(hostFrame.pixels());
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (!processed) throw HostError("plugin " + pluginPath + " refused to process frame " + std::to_string(n));
    FrameRecord record{n, static_cast<double>(n) / fps, instance.readOutputs(static_cast<uint32_t>(outputCount))};
    return {std::move(record), hostFrame.picture(), seconds};
}

std::optional<long> expectedFrames(const FrameSource& source, std::optional<long> limit) {
    std::optional<long> total = source.total();
    if (limit && (!total || *total > *limit)) total = limit;
    return total;
}

}  // namespace

int runFrames(const RunOptions& options) {
    InterruptGuard interruptGuard;
    const PluginLibrary plugin(options.plugin);
    const auto parameters = plugin.parameters();
    const auto settings = parseSettings(options.settings, parameters);
    const auto names = outputNames(plugin);

    auto source = openFrameSource(options.input, options.limit.value_or(scene::kDefaultFrames));
    const cv::Size size = source->size();
    const FrameDepth depth = options.bits == 32 ? kDepth32 : kDepth24;
    const PluginInstance instance(plugin, static_cast<uint32_t>(size.width), static_cast<uint32_t>(size.height), depth);
    for (const auto& s : settings) instance.setParameter(s.index, s.value);
    const auto scaledValues = parameterNamed(parameters, "Scaled Values");

    const double fps = options.fps.value_or(source->framesPerSecond());
    RunOutputs outputs(options, names, size, fps);
    Progress progress(expectedFrames(*source, options.limit));
    HostFrame hostFrame(size.width, size.height, depth == kDepth32 ? 4 : 3);
    cv::Mat input;
    long n = 0;
    for (; (!options.limit || n < *options.limit) && source->next(input); ++n) {
        if (interrupted) throw HostError("interrupted after " + std::to_string(n) + " frames; no output was finished", kExitInterrupted);
        const ProcessedFrame frame = processOne(instance, hostFrame, input, n, fps, names.size(), plugin.path());
        const bool scaledCentres = !scaledValues || instance.parameter(*scaledValues) != 0.0f;
        outputs.add(frame.record, frame.returned, scaledCentres, frame.seconds);
        progress.frameDone();
    }
    progress.finish();
    if (n == 0) throw HostError("input " + source->describe() + " gave no frames");

    const auto files = outputs.finish();
    std::printf("input:                 %s, %dx%d, %d-bit frames\n", source->describe().c_str(), size.width, size.height, options.bits);
    outputs.summary().print(stdout, files);
    return 0;
}

}  // namespace vhost
