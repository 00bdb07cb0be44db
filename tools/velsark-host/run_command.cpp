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

// Removes the handler again when the run ends, so that a second Ctrl-C outside the loop still kills.
struct InterruptGuard {
    struct sigaction previous {};
    InterruptGuard() {
        interrupted = 0;
        struct sigaction action {};
        action.sa_handler = onInterrupt;
        sigemptyset(&action.sa_mask);
        sigaction(SIGINT, &action, &previous);
    }
    ~InterruptGuard() { sigaction(SIGINT, &previous, nullptr); }
};

}  // namespace

int runFrames(const RunOptions& options) {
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

    const std::filesystem::path folder(options.out);
    prepareOutputFolder(folder);
    const double fps = options.fps.value_or(source->framesPerSecond());
    auto frames = makeFrameWriter(options.frames, folder, size, fps);
    SpreadsWriter spreads(folder, names);
    const BlobColumns columns(names);
    BlobsWriter blobs(folder, columns);
    Tracks tracks(columns, size);
    Summary summary;

    std::optional<long> total = source->total();
    if (options.limit && (!total || *total > *options.limit)) total = options.limit;
    Progress progress(total);
    InterruptGuard interruptGuard;

    HostFrame hostFrame(size.width, size.height, depth == kDepth32 ? 4 : 3);
    cv::Mat input, returned;
    long n = 0;
    while ((!options.limit || n < *options.limit) && source->next(input)) {
        if (interrupted) throw HostError("interrupted after " + std::to_string(n) + " frames; no output was finished", kExitInterrupted);
        hostFrame.load(input);
        const auto started = std::chrono::steady_clock::now();
        const bool processed = instance.processFrame(hostFrame.pixels());
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        if (!processed) throw HostError("plugin " + plugin.path() + " refused to process frame " + std::to_string(n));

        FrameRecord record{n, static_cast<double>(n) / fps, instance.readOutputs(static_cast<uint32_t>(names.size()))};
        returned = hostFrame.picture();
        frames->write(returned);
        spreads.write(record);
        blobs.write(record);
        tracks.add(record, !scaledValues || instance.parameter(*scaledValues) != 0.0f);
        summary.addFrame(columns.blobCount(record), columns.id >= 0 ? record.outputs[columns.id] : std::vector<float>{}, seconds);
        progress.frameDone();
        ++n;
    }
    progress.finish();
    if (n == 0) throw HostError("input " + source->describe() + " gave no frames");

    frames->finish();
    spreads.finish();
    blobs.finish();
    tracks.write(folder, returned);

    std::vector<std::string> files;
    if (!frames->describe().empty()) files.push_back(frames->describe());
    files.push_back(spreads.describe());
    files.push_back(blobs.describe());
    files.push_back((folder / "tracks.png").string());
    std::printf("input:                 %s, %dx%d, %d-bit frames\n", source->describe().c_str(), size.width, size.height, options.bits);
    summary.print(stdout, files);
    return 0;
}

}  // namespace vhost
