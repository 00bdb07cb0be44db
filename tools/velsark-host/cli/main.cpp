// velsark-host: command line of the video host. Every failure ends as one line on stderr.
#include "cli.h"
#include "report/report.h"
#include "results/results.h"

#include <CLI/CLI.hpp>
#include <opencv2/core/utils/logger.hpp>

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <vector>

namespace velsark::host {

namespace {

namespace fs = std::filesystem;

// Where the plugin file is looked for when none is named: next to this program, where the build puts
// both, then ../lib/freeframe/ from the program's folder, where an install puts it.
std::vector<fs::path> pluginPlaces() {
    // The places depend on the program's real location, not on the current folder: for
    // /opt/v/bin/velsark-host they are /opt/v/bin/velsark_fill.so and
    // /opt/v/lib/freeframe/velsark_fill.so. If /proc/self/exe cannot be read, the bare file name
    // is the one place left, which is relative to the current folder. The list is never empty, and
    // the callers' use of front() depends on that.
    const fs::path file = "velsark_fill.so";
    std::error_code error;
    const fs::path self = fs::read_symlink("/proc/self/exe", error);
    if (error) return {file};
    const fs::path here = self.parent_path();
    return {here / file, (here / ".." / "lib" / "freeframe" / file).lexically_normal()};
}

// The default left in place names a file that is in none of the places: say where it was looked for.
void requirePlugin(const std::string& chosen) {
    const auto places = pluginPlaces();
    std::error_code error;
    // defaultPluginPath returns the first place when no place has the file, so a missing file at
    // exactly that path means the search found nothing. Any other path passes through, existing or
    // not, and is left to the code that opens the plugin.
    if (chosen != places.front().string() || fs::exists(chosen, error)) return;
    std::string looked;
    // Builds "A nor B", which the message completes to "neither A nor B exists".
    for (const auto& place : places) looked += (looked.empty() ? "" : " nor ") + place.string();
    throw HostError("no plugin file: neither " + looked + " exists; name one on the command line");
}

}  // namespace

// Never fails for a missing file: it runs before the command line is parsed, where help, --version
// and the control command must work without a plugin. The first place is returned as a stand-by,
// and requirePlugin recognises it later.
std::string defaultPluginPath() {
    const auto places = pluginPlaces();
    std::error_code error;
    for (const auto& place : places)
        if (fs::exists(place, error)) return place.string();
    return places.front().string();
}

namespace {

// Whole numbers from `least` up, in plain digits: "0", "-1", "2.5" and "abc" are refused by name.
CLI::Validator wholeNumberFrom(long least) {
    // The lambda captures by value because the validator is used during parsing, long after this
    // function has returned.
    const std::string expects = "expects a whole number of at least " + std::to_string(least);
    return CLI::Validator(
        [=](std::string& text) -> std::string {
            char* end = nullptr;
            errno = 0;
            const long value = std::strtol(text.c_str(), &end, 10);
            // strtol alone would take leading blanks, a sign and trailing text, so the characters
            // are checked separately: "+5" and "5x" are both refused.
            const bool digits = !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
            // Twenty nines overflow a long; strtol then returns the largest long, which would pass
            // the lower bound, so ERANGE is checked as well.
            if (!digits || errno == ERANGE || value < least) return expects + ", got \"" + text + "\"";
            // To CLI11 an empty string means the value is accepted; any other string is the error
            // text.
            return {};
        },
        "N>=" + std::to_string(least));
}

// A number within bounds, written out whole as strtod reads it; nan and the infinities are never
// within. The low end counts unless `lowExcluded`; `expects` names what the option wants.
struct Bounds {
    // Both ends are included by default: a frame rate of exactly 0.01 passes. With `lowExcluded`
    // the low end is refused, so a picture rate of 0 fails while 60 passes.
    double low, high;
    bool lowExcluded = false;
};

CLI::Validator boundedNumber(const char* name, Bounds bounds, const std::string& expects) {
    return CLI::Validator(
        [=](std::string& text) -> std::string {
            char* end = nullptr;
            const double value = std::strtod(text.c_str(), &end);
            const bool aboveLow = bounds.lowExcluded ? value > bounds.low : value >= bounds.low;
            // Empty text needs its own test: strtod reads it as 0 and leaves `end` on the
            // terminator, which looks like a complete number. "1e999" is read as infinity and
            // falls to isfinite.
            if (text.empty() || *end != '\0' || !std::isfinite(value) || !aboveLow || value > bounds.high)
                return "expects " + expects + ", got \"" + text + "\"";
            return {};
        },
        name);
}

// A frame rate an encoder can use: from one frame in 100 seconds to 1000 frames a second.
CLI::Validator frameRate() { return boundedNumber("RATE", {0.01, 1000.0}, "a frame rate from 0.01 to 1000 frames per second"); }

// Seconds from a millisecond to a week.
CLI::Validator seconds() { return boundedNumber("SECONDS", {0.001, 604800.0}, "seconds, from 0.001 to 604800"); }

// Pictures per second for the console: more than none, at most 60.
CLI::Validator pictureRate() { return boundedNumber("RATE", {0.0, 60.0, true}, "pictures per second, more than 0 and at most 60"); }

// The live web console.
void addServeOptions(CLI::App& run, RunOptions& options) {
    // The options write straight into `options.serve` while parsing, so the RunOptions passed in
    // must outlive the parse.
    ServeSetup& serve = options.serve;
    // Kept so that the options below can name it in needs(): --serve-fps without --serve is then a
    // parse error instead of a setting without effect.
    CLI::Option* bind =
        run.add_option("--serve", serve.bind, "serve the live web console on [HOST:]PORT (127.0.0.1 unless a host is given; 0 picks a port)")
            ->group("Console");
    run.add_option("--serve-fps", serve.fps, "pictures per second the console shows at most")
        ->check(pictureRate())
        ->capture_default_str()
        ->needs(bind)
        ->group("Console");
    run.add_option("--serve-max-viewers", serve.maxViewers, "pages that may watch at once; one more gets 503")
        ->check(CLI::Range(1, 64))
        ->capture_default_str()
        ->needs(bind)
        ->group("Console");
    run.add_option("--serve-token-file", serve.tokenFile,
                   "the console's token, read from FILE (else VELSARK_SERVE_TOKEN, else one is made; needed off loopback)")
        ->needs(bind)
        ->group("Console");
    run.add_option("--serve-allow-host", serve.allowHosts, "a Host name the console accepts besides this machine's own (repeatable)")
        ->needs(bind)
        ->group("Console");
    // No captured default here: the limit follows the number of viewers, so the help words give
    // it. By them, 20 viewers make 20 + 12 = 32, while 2 viewers keep 16.
    run.add_option("--serve-max-per-address", serve.maxPerAddress,
                   "connections one client address may hold open (default 16, or the viewer limit + 12 when more; a tunnel "
                   "or proxy is one address)")
        ->check(CLI::Range(1, 1024))
        ->needs(bind)
        ->group("Console");
}

// Live output and control while running.
void addLiveOptions(CLI::App& run, RunOptions& options) {
    LiveSetup& live = options.live;
    run.add_flag("--loop", options.loop, "repeat a file (or the images, or the scene) from its start when it ends")->group("Live");
    // No default is captured because the field is optional; left unset, the run has no time limit.
    run.add_option("--duration", options.duration, "stop once the run's clock reaches SECONDS (file time for files, stream time for streams, capture time for cameras)")
        ->check(seconds())
        ->group("Live");
    run.add_option("--open-timeout", options.openTimeout, "seconds to open a camera or a stream and get its first frame")
        ->check(seconds())
        ->capture_default_str()
        ->group("Live");
    run.add_option("--stall", options.stall, "end a live run cleanly when a camera or a stream sends no frame for SECONDS")
        ->check(seconds())
        ->capture_default_str()
        ->group("Live");
    run.add_option("--tuio", live.tuio, "send TUIO 1.1 /tuio/2Dblb to HOST[:PORT] (port 3333 by default; repeatable)")->group("Live");
    run.add_option("--tuio-source", live.tuioSource,
                   "TUIO source name (default: velsark:PID@ this machine's address, one per run); two runs feeding one client need distinct names")
        ->group("Live");
    run.add_option("--tuio-max", live.tuioMax, "at most N blobs over TUIO: the largest by area")
        ->check(wholeNumberFrom(1))
        ->capture_default_str()
        ->group("Live");
    // CLI::Range takes both bounds as one type, hence the cast of the lower one to size_t.
    run.add_option("--mtu", live.mtu, "largest datagram in bytes, TUIO and OSC (TUIO never above 4096)")
        ->check(CLI::Range(static_cast<size_t>(live::kMinMtu), live::kOscMaxDatagram))
        ->capture_default_str()
        ->group("Live");
    run.add_option("--osc", live.osc, "send every blob's own values as OSC to HOST:PORT (repeatable)")->group("Live");
    run.add_flag("--osc-contours", live.oscContours, "--osc also sends every blob's outline points")->group("Live");
    run.add_option("--control", options.control.bind, "take parameter changes as OSC on [HOST:]PORT (127.0.0.1 unless a host is given; 0 picks a port)")
        ->group("Live");
    // Kept for excludes() below: the token comes from a file or from the command line, and giving
    // both is a parse error.
    CLI::Option* tokenFile =
        run.add_option("--control-token-file", options.control.tokenFile,
                       "the control token, read from FILE: required as the first argument of every control message (needed off loopback)")
            ->group("Live");
    run.add_option("--control-token", options.control.token, "the control token itself (other users can see it on the command line)")
        ->excludes(tokenFile)
        ->group("Live");
    // One use of the option takes one or more addresses; -1 leaves the upper count open.
    run.add_option("--control-allow", options.control.allow, "accept control datagrams only from these addresses (a filter: off loopback a token is still needed)")
        ->expected(1, -1)
        ->group("Live");
}

// The texts of the host stages' options, kept by name until the run reads them (their parsers are
// the stages' own, so that the console and the tests read the same rules).
struct StageTexts {
    // CLI11 keeps references to the mapped strings until parsing is done. A std::map does not move
    // its entries when more are added, so those references hold; a container that relocates its
    // elements would break them.
    std::map<std::string, std::string> prepare;
    std::map<TrackOption, std::string> track;
};

// The preparation's and the tracker's options, each row of their tables one option.
void addStageOptions(CLI::App& run, StageTexts& texts) {
    // The [] creates the entry that the option is bound to, so after this loop each row of the
    // table has its text, empty until the option is given.
    for (const PrepareOption& row : prepareOptionTable())
        run.add_option(row.name, texts.prepare[row.name], row.help)->type_name(row.value)->group("Preparation");
    for (const TrackOptionInfo& row : trackOptionTable()) {
        // A row with an empty default text gets no "(default ...)" at the end of its help.
        const std::string help = std::string(row.help) + (*row.defaultText != '\0' ? std::string(" (default ") + row.defaultText + ")" : "");
        run.add_option(row.name, texts.track[row.option], help)->type_name(row.value)->group("Tracking");
    }
}

// Only the options given, in the table's order.
void takeStageTexts(const CLI::App& run, const StageTexts& texts, RunOptions& options) {
    // The count decides, not the text, so that an option given with an empty value still reaches
    // its parser and can be refused there. Call this after the parse, and with the same texts
    // addStageOptions filled: at() throws for a name that was never registered.
    for (const PrepareOption& row : prepareOptionTable())
        if (run.get_option(row.name)->count() > 0) options.prepareTexts.emplace_back(row.name, texts.prepare.at(row.name));
    for (const TrackOptionInfo& row : trackOptionTable())
        if (run.get_option(row.name)->count() > 0) options.trackTexts[row.option] = texts.track.at(row.option);
}

// `framesKind` and `realtime` are plain variables beside the options: main turns them into the
// enum and the optional once parsing is done. All references taken here must stay valid until
// then.
void addRunOptions(CLI::App& run, RunOptions& options, std::string& framesKind, bool& realtime) {
    run.add_option("--plugin", options.plugin, "plugin file")->capture_default_str();
    run.add_option("--input,-i", options.input,
                   "video file, image, folder of images, quoted glob such as 'shots/*.png', camera (camera:N, /dev/videoN), "
                   "stream URL (udp://, rtsp://, http://, tcp://) or scene:walkers (default: the built-in scene)");
    run.add_option("--limit,-n", options.limit, "stop after N frames (the built-in scene has 300)")->check(wholeNumberFrom(1));
    // The texts are only collected here. Names and values are checked when the run has loaded the
    // plugin and knows its parameters.
    run.add_option("--set,-s", options.settings,
                   "set a parameter by its name, e.g. --set \"Threshold=0.4\"; any float, nan and inf included (repeatable)");
    run.add_option("--bits", options.bits, "frame depth handed to the plugin")->check(CLI::IsMember({24, 32}))->capture_default_str();
    run.add_option("--out,-o", options.out,
                   "results folder: new, empty, or an earlier run's with --force (default: out; a live run writes files only when given one)");
    run.add_flag("--force", options.force, "replace the results of an earlier run in --out (never a folder of other files; live runs always may)");
    run.add_flag("--strict", options.strict, "exit with status 3 when frames announced by the input are missing");
    run.add_option("--frames", framesKind, "returned frames as a video (frames.mp4), numbered PNGs (frames/) or not at all")
        ->check(CLI::IsMember({"video", "png", "none"}))
        ->capture_default_str();
    // The word is turned into the enum by a callback instead of a bound variable, so the type name
    // and default shown in the help are given by hand. The membership check runs before the
    // callback, so anything but "prepared" there is "returned".
    run.add_option_function<std::string>(
           "--frames-of",
           [&options](const std::string& of) { options.framesOf = of == "prepared" ? FramesOf::kPrepared : FramesOf::kReturned; },
           "what --frames shows: the pictures the plugin returned, or those it was shown (the preparation's, before its threshold)")
        ->check(CLI::IsMember({"returned", "prepared"}))
        ->type_name("returned|prepared")
        ->default_str("returned");
    run.add_option("--fps", options.fps,
                   "frame rate for timestamps and the video, instead of the input's own clock (default: the input's; 30 for images)")
        ->check(frameRate());
    run.add_option("--threads", options.threads, "OpenCV threads, for the plugin too (default: 1 below 1.5 megapixels, else 4)")
        ->check(wholeNumberFrom(1));
    run.add_option("--min-track", options.minTrackFrames, "shortest track drawn in tracks.png, in frames")
        ->check(wholeNumberFrom(1))
        ->capture_default_str();
    // The "!" form sets the flag to false. The bool alone cannot tell --no-realtime from no flag
    // at all, so main also asks how often the option was given.
    run.add_flag("--realtime,!--no-realtime", realtime, "read the input on its own thread and keep only the newest frame while the plugin is busy; "
                                              "a file plays at its own frame rate (default: on for cameras, streams, and with --tuio, --osc or --serve)")
        ->group("Live");
    addLiveOptions(run, options);
    addServeOptions(run, options);
}

// velsark-host control [HOST:]PORT VERB [ARGUMENTS]
void addControlOptions(CLI::App& control, ControlCall& call) {
    control.add_option("ADDRESS", call.address, "the run's control port, [HOST:]PORT (127.0.0.1 unless a host is given)")->required();
    control.add_option("VERB", call.verb, "what to ask (see the verbs below)")->required();
    // Not required, because some verbs take none; runControl compares the count with what the verb
    // wants.
    control.add_option("ARGUMENTS", call.arguments, "the verb's NAME and VALUE");
    control.add_option("--token-file", call.tokenFile, "the run's control token, read from FILE");
    control.add_option("--timeout", call.timeout, "seconds to wait for the reply")->check(seconds())->capture_default_str();
    // The help is built from the same verb table that runControl looks words up in, so the two
    // cannot disagree.
    control.footer(controlVerbsHelp());
}

}  // namespace
}  // namespace velsark::host

// Registers the options, parses, then hands over to one command. The variables bound to options
// are locals that live until the end, since both the parse and the command use them. A usage
// error, a HostError and any other standard exception each become one note and an exit status.
int main(int argc, char** argv) {
    using namespace velsark::host;
    // OpenCV's own log lines would break the one-line errors; every failure is reported here instead.
    cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
    CLI::App app{"velsark-host: runs a FreeFrame video-effect plugin on video, as a host does"};
    // Exactly one subcommand is parsed, so once control and info are ruled out below, the command
    // must be run.
    app.require_subcommand(1);
    app.set_version_flag("--version", std::string("velsark-host ") + toolVersion() + " (results format " +
                                          std::to_string(kResultsFormatVersion) + ")");

    // Filled before add_option, because capture_default_str copies the variable's current value
    // into the help.
    std::string infoPlugin = defaultPluginPath();
    CLI::App* info = app.add_subcommand("info", "show the plugin's information, parameters and outputs");
    info->add_option("PLUGIN", infoPlugin, "plugin file")->capture_default_str();

    RunOptions options;
    options.plugin = defaultPluginPath();
    CLI::App* run = app.add_subcommand("run", "process frames and write what the plugin returned and published");
    std::string framesKind = "video";
    bool realtime = false;
    addRunOptions(*run, options, framesKind, realtime);
    // Declared here and not inside addStageOptions, since the parser writes into it later and
    // takeStageTexts reads it after that.
    StageTexts stageTexts;
    addStageOptions(*run, stageTexts);

    ControlCall call;
    CLI::App* control = app.add_subcommand("control", "send one request to a running run's control port (--control) and print the reply");
    addControlOptions(*control, call);

    try {
        // CLI11 reports requests for help and the version as exceptions derived from ParseError.
        // They are caught before it, so that app.exit prints them and returns success instead of a
        // usage error.
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& help) {
        return app.exit(help);
    } catch (const CLI::CallForAllHelp& help) {
        return app.exit(help);
    } catch (const CLI::CallForVersion& version) {
        return app.exit(version);
    } catch (const CLI::ParseError& error) {
        // The message goes through note and not app.exit, whose own error output may take several
        // lines.
        note(std::string(error.what()) + " (see velsark-host --help)");
        return kExitUsage;
    }

    try {
        // Handled before requirePlugin: a control request goes to another process and needs no
        // plugin file here.
        if (control->parsed()) return runControl(call);
        // Each command has its own plugin variable, so the check follows the one that was parsed.
        requirePlugin(info->parsed() ? infoPlugin : options.plugin);
        if (info->parsed()) return runInfo(infoPlugin);
        // The option's check lets only three words through, so what is neither "png" nor "none" is
        // "video".
        options.frames = framesKind == "png" ? FramesOutput::kPng : framesKind == "none" ? FramesOutput::kNone : FramesOutput::kVideo;
        // Left unset without the flag, so that modeOf chooses: on for a camera, a stream or live
        // output, off for a plain file. With --no-realtime the count is 1 and the value false,
        // which overrides that choice.
        if (run->get_option("--realtime")->count() > 0) options.realtime = realtime;
        takeStageTexts(*run, stageTexts, options);
        return runFrames(options);
    } catch (const HostError& error) {
        // A HostError brings its own exit status, such as the usage status for a bad --set; other
        // exceptions carry none and end as a general failure.
        note(error.what());
        return error.status();
    } catch (const std::exception& error) {
        note(error.what());
        return kExitFailure;
    }
}
