// Writes run.json with the same number texts as the other files.
#include "manifest.h"

#include "hostkit.h"
#include "output_file.h"

#include <algorithm>
#include <csignal>
#include <ctime>

namespace velsark::host {
namespace {

// A JSON object written line by line with two spaces of indent per level.
class JsonLines {
public:
    // Starts an object whose first member gets no comma. For example open(), integer("a", 1),
    // close() and finish() give an opening brace, the line "a": 1 indented by two spaces, and a
    // closing brace with a line end.
    void open(const char* key = nullptr) {
        begin(key);
        text_ += "{";
        first_ = true;
        ++depth_;
    }
    // Needs an open() before it. Clearing first_ tells the enclosing object that it now has a
    // member, so whatever follows there is preceded by a comma.
    void close() {
        --depth_;
        text_ += "\n" + std::string(2 * depth_, ' ') + "}";
        first_ = false;
    }
    void string(const char* key, const std::string& value) {
        begin(key);
        hostkit::appendJsonString(text_, value);
    }
    // An empty string stands for "not given" and becomes null, so a reader cannot tell the two
    // apart.
    void nullableString(const char* key, const std::string& value) {
        if (value.empty()) raw(key, "null");
        else string(key, value);
    }
    void integer(const char* key, long long value) {
        begin(key);
        hostkit::appendInteger(text_, value);
    }
    void decimal(const char* key, double value) {
        begin(key);
        hostkit::appendJsonDouble(text_, value);
    }
    // Kept apart from decimal() so that the value reaches the formatting as a float: widened to
    // double, 0.1f would be 0.10000000149011612.
    void single(const char* key, float value) {
        begin(key);
        hostkit::appendJsonFloat(text_, value);
    }
    // The value goes in unquoted and unescaped, so it must be valid JSON already, such as null or
    // true.
    void raw(const char* key, const char* value) {
        begin(key);
        text_ += value;
    }
    // Unlike an object, the list stays on one line; an empty one gives [].
    void strings(const char* key, const std::vector<std::string>& values) {
        begin(key);
        text_ += "[";
        for (size_t i = 0; i < values.size(); ++i) {
            if (i > 0) text_ += ", ";
            hostkit::appendJsonString(text_, values[i]);
        }
        text_ += "]";
    }
    // Closes nothing: the outermost close() must have been called, or the text is not complete
    // JSON.
    std::string finish() { return text_ + "\n"; }
    // A key whose value follows in pieces.
    void item(const char* key) { begin(key); }
    // Adds neither comma nor indent; after item() the caller writes the brackets and separators
    // itself.
    void rawText(const char* text) { text_ += text; }
    void rawNumber(double value) { hostkit::appendJsonDouble(text_, value); }

private:
    // Does everything that comes before a value: the comma, the new line, the indent and the key.
    // At depth 0 there is only the outermost object, which needs none of these.
    void begin(const char* key) {
        if (depth_ == 0) return;
        text_ += first_ ? "\n" : ",\n";
        first_ = false;
        text_ += std::string(2 * depth_, ' ');
        if (key != nullptr) {
            hostkit::appendJsonString(text_, key);
            text_ += ": ";
        }
    }
    std::string text_;
    int depth_ = 0;
    // One flag serves all levels, because open() sets it for the new object and close() clears it
    // for the one around it.
    bool first_ = true;
};

// Other signals share one general word. The caller handles 0, which means that no signal came.
const char* signalName(int signal) { return signal == SIGINT ? "SIGINT" : signal == SIGTERM ? "SIGTERM" : "signal"; }

// The key is written even without a value, so readers find it in every case.
void optionalDecimal(JsonLines& j, const char* key, const std::optional<double>& value) {
    if (value) j.decimal(key, *value);
    else j.raw(key, "null");
}

// The host's stages: their settings at the start (every value in effect, defaults included), what
// they did, and the live settings at the end when they changed.
void writeStages(JsonLines& j, const StageFacts& st) {
    const PrepareSettings& p = st.prepare;
    j.open("preparation");
    j.string("background", p.background);
    optionalDecimal(j, "learn", p.learnSeconds);
    optionalDecimal(j, "learn_rate", p.learnRate);
    optionalDecimal(j, "model_scale", p.modelScale);
    j.nullableString("background_image", p.backgroundImage);
    j.nullableString("mask", p.mask);
    j.decimal("blur", p.blur);
    j.integer("highpass", p.highpass);
    j.decimal("amplify", p.amplify);
    j.string("shows", p.distance);
    j.integer("frames", st.prepared.frames);
    j.integer("learning_frames", st.prepared.learningFrames);
    j.integer("relearns", st.relearns);
    j.integer("size_changes", st.sizeChanges.changes);
    j.integer("scaled_frames", st.sizeChanges.scaled);
    j.close();
    const TrackRunSettings& t = st.track;
    j.open("selection");
    j.decimal("min_area", t.minArea);
    optionalDecimal(j, "max_area", t.maxArea);
    j.string("holes", t.holes);
    j.integer("blobs", static_cast<long long>(st.tracking.blobs));
    j.integer("selected", static_cast<long long>(st.tracking.selected));
    j.close();
    j.open("tracker");
    j.decimal("max_jump", t.maxJump);
    j.decimal("keep", t.keepSeconds);
    j.integer("confirm", t.confirmFrames);
    // This key holds an object when smoothing is on and the string "off" when it is not, so a
    // reader has to expect both types.
    if (t.smoothing) {
        j.open("smooth");
        j.decimal("min_cutoff", t.smoothing->minCutoff);
        j.decimal("beta", t.smoothing->beta);
        j.decimal("derivative_cutoff", t.smoothing->derivativeCutoff);
        j.close();
    } else {
        j.string("smooth", "off");
    }
    j.integer("tracks", st.tracking.confirmed);
    j.integer("most_alive", static_cast<long long>(st.tracking.mostAlive));
    j.integer("tracked_blobs", static_cast<long long>(st.tracking.tracked));
    j.integer("track_jumps", st.trackJumps);
    // Sorted as a copy, because the facts are const and keep their own order.
    std::vector<long> lifetimes = st.trackLifetimes;
    std::sort(lifetimes.begin(), lifetimes.end());
    // The median is the middle value, or the mean of the two middle ones: 3, 5, 8 give 5, and 3,
    // 5, 8, 12 give 0.5 * (5 + 8) = 6.5. The empty list must be caught first, as its size counts
    // as even and the index size / 2 - 1 would wrap around.
    if (lifetimes.empty()) j.raw("median_lifetime_frames", "null");
    else j.decimal("median_lifetime_frames", lifetimes.size() % 2 == 1 ? double(lifetimes[lifetimes.size() / 2])
                                                                       : 0.5 * double(lifetimes[lifetimes.size() / 2 - 1] + lifetimes[lifetimes.size() / 2]));
    j.close();
    // The tracker object is closed by now, so this key stands beside it, not in it. The eight
    // numbers are put on one line in their stored order.
    if (t.screenCorners) {
        j.item("screen_corners");
        j.rawText("[");
        for (size_t k = 0; k < 8; ++k) {
            if (k > 0) j.rawText(", ");
            j.rawNumber((*t.screenCorners)[k]);
        }
        j.rawText("]");
    } else {
        j.raw("screen_corners", "null");
    }
    // Left out altogether when empty, unlike the settings above that turn into null.
    if (!st.settingsAtEnd.empty()) {
        j.open("host_settings_at_end");
        for (const auto& v : st.settingsAtEnd) {
            // The name itself is the key, so two entries of one name would give the object the
            // same key twice.
            j.open(v.name.c_str());
            j.single("value", v.value);
            j.string("display", v.display);
            j.close();
        }
        j.close();
    }
}

}  // namespace

std::string utcNow() {
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
    // Fills a local struct, where gmtime would use one shared by all threads.
    gmtime_r(&now, &parts);
    char text[32];
    // Twenty characters in whole seconds, with the final Z marking UTC; they fit the buffer with
    // their terminator.
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

// The calls below fix the order of the keys. The whole text is built in memory and written at the
// end, so an exception on the way leaves the file untouched.
void writeManifest(const std::filesystem::path& folder, const std::string& shownFolder, const Manifest& m) {
    const RunFacts& f = m.facts;
    JsonLines j;
    j.open();
    // judgeFolder() depends on this number: it decides whether a folder is checked against its own
    // file list or against the names an older format wrote.
    j.integer("format_version", kResultsFormatVersion);
    j.open("tool");
    j.string("name", "velsark-host");
    j.string("version", m.toolVersion);
    j.close();
    j.string("started", m.startedUtc);
    j.open("input");
    j.string("kind", m.inputKind);
    j.nullableString("path", m.inputPath);
    // An unknown count becomes null, which keeps it apart from an announced count of 0.
    if (f.expected) j.integer("frames_announced", *f.expected);
    else j.raw("frames_announced", "null");
    j.close();
    j.open("plugin");
    j.string("file", m.pluginFile);
    j.string("name", m.pluginName);
    j.string("unique_id", m.pluginId);
    j.string("api_version", m.pluginApiVersion);
    j.string("version", m.pluginVersion);
    j.close();
    j.open("frame");
    j.integer("width", f.width);
    j.integer("height", f.height);
    j.integer("bits", f.bits);
    j.close();
    // Shared by the values at the start and at the end, so that both lists have the same shape. It
    // holds the writer by reference and must add to the same text.
    const auto parameters = [&j](const char* key, const std::vector<ManifestParameter>& list) {
        j.open(key);
        for (const auto& p : list) {
            j.open(p.name.c_str());
            j.single("value", p.value);
            j.string("display", p.display);
            j.close();
        }
        j.close();
    };
    parameters("parameters", m.parameters);
    j.integer("parameter_changes", f.parameterChanges);
    if (!m.parametersAtEnd.empty()) parameters("parameters_at_end", m.parametersAtEnd);
    j.open("clock");
    j.string("source", f.clock);
    j.decimal("frames_per_second", f.framesPerSecond);
    j.integer("repaired_timestamps", f.repairedStamps);
    j.integer("stream_time_breaks", f.clockBreaks);
    j.close();
    j.open("frames");
    j.integer("read", f.read);
    // Without a recording the key is missing, not null.
    if (f.recording) j.integer("recorded", f.recording->frames);
    // Worked out from the other facts at this point, not stored among them.
    j.integer("missing", missingFrames(f));
    j.integer("failed_reads", f.failedReads);
    j.integer("skipped_images", f.skippedImages);
    j.integer("decoder_messages", f.decoderMessages);
    if (f.interruptedBy != 0) j.string("interrupted_by", signalName(f.interruptedBy));
    else j.raw("interrupted_by", "null");
    j.integer("dropped", f.dropped);
    j.integer("backlog_skipped", f.backlog);
    j.string("ended_by", f.ended);
    j.integer("passes", f.passes);
    j.close();
    // Booleans go through raw(), as the writer has no method for them.
    j.raw("realtime", f.realtime ? "true" : "false");
    // A negative stoppedAt means that the recording did not stop early, while 0 is a real frame. A
    // null here therefore covers both a run without a recording and one recorded to its end.
    if (f.recording && f.recording->stoppedAt >= 0) {
        j.open("recording_stopped");
        j.integer("at_frame", f.recording->stoppedAt);
        j.string("reason", f.recording->why);
        j.close();
    } else {
        j.raw("recording_stopped", "null");
    }
    if (f.cap) {
        const OutlineDrops& d = f.cap->drops;
        j.open("outline_cap");
        j.integer("max_contours", f.cap->cap);
        j.raw("velsark_host_default", f.cap->hostDefault ? "true" : "false");
        j.integer("frames_with_outlines_dropped", d.frames);
        j.integer("outlines_dropped", static_cast<long long>(d.outlines));
        j.integer("most_in_a_frame", static_cast<long long>(d.most));
        // Frame 0 counts as a first frame; only a negative number means there was none.
        if (d.firstFrame >= 0) j.integer("first_frame", d.firstFrame);
        else j.raw("first_frame", "null");
        j.integer("frames_counted", d.counted);
        j.close();
    }
    // The whole section is missing for a run without live facts, so readers must test for it
    // before its keys.
    if (f.live) {
        const LiveFacts& l = *f.live;
        j.open("live");
        j.strings("tuio", l.tuioTargets);
        j.strings("osc", l.oscTargets);
        j.nullableString("control", l.control);
        j.integer("frames_sent", l.framesSent);
        j.integer("frames_dropped", l.framesDropped);
        j.integer("datagrams_sent", l.datagramsSent);
        j.integer("send_errors", l.sendErrors);
        j.open("delay_seconds");
        j.integer("frames", l.delayFrames);
        j.decimal("median", l.delayMedian);
        j.decimal("p95", l.delayP95);
        j.decimal("max", l.delayMax);
        j.close();
        j.integer("control_accepted", l.controlAccepted);
        j.integer("control_ignored", l.controlIgnored);
        j.integer("control_coalesced", l.controlCoalesced);
        j.integer("control_dropped", l.controlDropped);
        j.nullableString("console", l.console);
        j.integer("console_431_answers", l.consoleHeadersTooLarge);
        j.integer("console_414_answers", l.consoleTargetsTooLong);
        j.integer("console_refused_connections", l.consoleRefusedConnections);
        j.integer("console_refused_per_address", l.consoleRefusedPerAddress);
        j.integer("console_requests_timed_out", l.consoleTimedOut);
        j.close();
    }
    // Writes its objects straight into the outermost one, beside the sections above, and must
    // leave the depth as it found it.
    if (f.stages) writeStages(j, *f.stages);
    j.integer("threads", f.threads);
    // The parts need not add up to the wall time: frames are encoded on a thread of their own
    // while the main loop works, so encode overlaps the others.
    j.open("seconds");
    j.decimal("wall", f.times.wall);
    j.decimal("decode", f.times.decode);
    j.decimal("prepare", f.times.prepare);
    j.decimal("plugin", f.times.plugin);
    j.decimal("track", f.times.track);
    j.decimal("write", f.times.write);
    j.decimal("encode", f.times.encode);
    j.decimal("wait_for_encoder", f.times.wait);
    j.decimal("wait_for_writer", f.times.waitLines);
    j.decimal("outline_check", f.times.outlineCheck);
    j.close();
    j.string("returned_frames", m.frames);
    j.string("frames_of", f.framesOf);
    // A later run replaces the folder only if it holds exactly the files listed here, so a name
    // missing from the list would make that run leave the folder alone.
    j.strings("files", m.files);
    j.close();
    // The name must stay equal to kManifestName, by which results are recognised. The first path
    // is the one written to, the second the one shown in messages.
    writeWholeFile(folder / "run.json", shownFolder + "/run.json", j.finish());
}

}  // namespace velsark::host
