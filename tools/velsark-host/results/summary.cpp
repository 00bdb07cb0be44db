// Order statistics of the run and the closing lines. The plugin's time is that of the
// process-frame call alone.
#include "summary.h"

#include "hostkit.h"
#include "report/report.h"
#include "tracks.h"

#include <algorithm>
#include <cmath>
#include <csignal>

namespace velsark::host {
namespace {

// The value at quantile q of a sorted list (nearest rank).
template <typename T>
T quantile(const std::vector<T>& sorted, double q) {
    // The list must already be sorted; an empty one gives zero for the number types used here,
    // though callers test for that first and leave the line out.
    if (sorted.empty()) return T{};
    // Ranks count from 1. With 10 values, q = 0.5 gives rank 5, the lower of the two middle
    // values, and q = 0.95 gives ceil(9.5) = 10, the largest. The result is a value from the list,
    // never an average of two.
    const size_t rank = static_cast<size_t>(std::ceil(q * static_cast<double>(sorted.size())));
    // Rank 0, which q = 0 gives, is taken as the first value so that the subtraction can't wrap
    // round; the min keeps the index inside the list at the upper end.
    return sorted[std::min(sorted.size() - 1, rank == 0 ? 0 : rank - 1)];
}


// Seconds over the whole run become mean milliseconds per frame: 0.5 s over 100 frames gives 5 ms.
// A run without frames gives 0 instead of dividing by zero.
double perFrameMs(double seconds, long frames) { return frames > 0 ? 1e3 * seconds / static_cast<double>(frames) : 0.0; }

std::string joined(const std::vector<std::string>& texts) {
    std::string all;
    // The separator depends on the text gathered so far, so an empty list gives an empty string
    // and no comma stands at either end of a single name.
    for (const auto& t : texts) all += (all.empty() ? "" : ", ") + t;
    return all;
}

// An empty list or address means that part of the live side was not in use, and its line is left
// out.
void printLive(std::FILE* to, const LiveFacts& l) {
    if (!l.tuioTargets.empty()) std::fprintf(to, "TUIO to:               %s\n", joined(l.tuioTargets).c_str());
    if (!l.oscTargets.empty()) std::fprintf(to, "OSC to:                %s\n", joined(l.oscTargets).c_str());
    if (!l.tuioTargets.empty() || !l.oscTargets.empty()) {
        std::fprintf(to, "sent:                  %s in %s, %s, %s dropped before sending\n", counted(l.framesSent, "frame").c_str(),
                     counted(l.datagramsSent, "datagram").c_str(), counted(l.sendErrors, "send error").c_str(),
                     counted(l.framesDropped, "frame").c_str());
        // Without a measured frame the three delays are still at their initial zeros, which would
        // read as real measurements. They are held in seconds, hence the factor of 1e3.
        if (l.delayFrames > 0)
            std::fprintf(to, "delay:                 median %.3f ms, 95th percentile %.3f ms, max %.3f ms (arrival to last datagram sent)\n",
                         1e3 * l.delayMedian, 1e3 * l.delayP95, 1e3 * l.delayMax);
    }
    // Coalesced and dropped messages are already part of the number taken, so they stand in its
    // brackets; ignored ones are counted apart.
    if (!l.control.empty())
        std::fprintf(to, "control:               %s, %s taken (%ld coalesced, %ld dropped), %ld ignored\n", l.control.c_str(),
                     counted(l.controlAccepted, "message").c_str(), l.controlCoalesced, l.controlDropped, l.controlIgnored);
    // The two refusal counters don't overlap, so the total is their sum: 3 at the limit and 2 at
    // their address's print as 5 connections, 2 of them for their address.
    if (!l.console.empty())
        std::fprintf(to, "console:               %s, refused %s (%ld for their address), %ld with 431, %ld with 414, %ld cut at the deadline\n",
                     l.console.c_str(), counted(l.consoleRefusedConnections + l.consoleRefusedPerAddress, "connection").c_str(),
                     l.consoleRefusedPerAddress, l.consoleHeadersTooLarge, l.consoleTargetsTooLong, l.consoleTimedOut);
}

// Settings are narrowed to float first, so that digits beyond a float's precision don't reach the
// text.
std::string numberText(double v) { return hostkit::floatText(static_cast<float>(v)); }

// The preparation in words: what the plugin is shown, and each step that is on.
std::string preparationText(const PrepareSettings& p) {
    std::string text;
    // A given image takes the place of learning, so learnSeconds is read only when there is none.
    // The optional settings are dereferenced unchecked here: "learn" without an image needs
    // learnSeconds, and "adaptive" needs modelScale, learnRate and learnSeconds.
    if (p.background == "learn")
        text = p.backgroundImage.empty() ? "learnt background (the median of the first " + numberText(*p.learnSeconds) + " s)"
                                         : "background " + p.backgroundImage;
    else if (p.background == "adaptive")
        text = "adaptive background (MOG2 at " + numberText(*p.modelScale) + " of the frame, renewed " + numberText(*p.learnRate) +
               " a second, " + numberText(*p.learnSeconds) + " s learnt first)";
    else
        text = p.distance;
    // Each step is named only when it differs from its neutral value: no mask, 0 for blur and
    // high-pass, a gain of exactly 1.
    if (!p.mask.empty()) text += ", mask " + p.mask;
    if (p.blur > 0) text += ", blur " + numberText(p.blur) + " px";
    if (p.highpass > 0) text += ", high-pass " + std::to_string(p.highpass) + " px";
    if (p.amplify != 1.0) text += ", gain " + numberText(p.amplify);
    return text;
}

void printStages(std::FILE* to, const StageFacts& st, const FrameStatistics& statistics, const Tracks* hostTracks) {
    std::string prep = preparationText(st.prepare);
    // The learning and relearn counts are tied to a background, so they are left out when there is
    // none.
    if (st.prepare.background != "none")
        prep += "; " + counted(st.prepared.learningFrames, "frame") + " learning, " + counted(st.relearns, "relearn");
    if (st.sizeChanges.changes > 0)
        prep += "; " + counted(st.sizeChanges.scaled, "frame") + " scaled to the run's size after the input changed size";
    std::fprintf(to, "preparation:           %s\n", prep.c_str());
    // The counts come back sorted, so front and back are the minimum and maximum, and quantile can
    // take the list as it is.
    const auto selected = statistics.sortedSelectedCounts();
    if (!selected.empty()) {
        // The limits are joined in a fixed order, and each checks whether it comes first. A
        // minimum of 20, a maximum of 500 and excluded holes give "at least 20 px, at most 500 px,
        // no holes"; with no limit set the line says "every blob".
        std::string range;
        if (st.track.minArea > 0) range += "at least " + numberText(st.track.minArea) + " px";
        if (st.track.maxArea) range += (range.empty() ? "at most " : ", at most ") + numberText(*st.track.maxArea) + " px";
        if (st.track.holes == "exclude") range += range.empty() ? "no holes" : ", no holes";
        std::fprintf(to, "selected blobs:        min %zu, median %zu, max %zu a frame (%s)\n", selected.front(), quantile(selected, 0.5),
                     selected.back(), range.empty() ? "every blob" : range.c_str());
    }
    // Sorted in a copy, because the facts are const and quantile needs ascending order.
    std::vector<long> lifetimes = st.trackLifetimes;
    std::sort(lifetimes.begin(), lifetimes.end());
    std::string tracks = counted(st.tracking.confirmed, "track") + " confirmed, at most " + std::to_string(st.tracking.mostAlive) +
                         " alive at once";
    if (!lifetimes.empty()) tracks += "; lifetime median " + counted(quantile(lifetimes, 0.5), "frame");
    std::fprintf(to, "tracks:                %s\n", tracks.c_str());
    // Null when the host's tracker didn't run; the two lines below are then left out.
    if (hostTracks != nullptr) {
        std::string text;
        for (const Track* t : hostTracks->longest(3))
            text += (text.empty() ? "" : ", ") + ("track " + std::to_string(t->id) + " " + counted(t->frames(), "frame") + " (" +
                                                   std::to_string(t->firstFrame) + "-" + std::to_string(t->lastFrame) + ")");
        // With no tracks the list is dropped, but the jump count is still printed, as zero is a
        // result too.
        if (!text.empty()) std::fprintf(to, "longest tracked:       %s\n", text.c_str());
        std::fprintf(to, "track jumps:           %ld longer than %.0f px\n", hostTracks->jumps(), hostTracks->jumpMeasure().limitPixels());
    }
}

}  // namespace

void FrameStatistics::addFrame(size_t blobs, const std::vector<float>& ids, double pluginSeconds) {
    blobsPerFrame_.push_back(blobs);
    pluginSeconds_.push_back(pluginSeconds);
    // NaN marks no identifier, and it compares false with everything, which would break the
    // ordering std::set relies on. Repeated identifiers collapse in the set, so its size is the
    // distinct count.
    for (float id : ids)
        if (!std::isnan(id)) ids_.insert(id);
}

// These lists are separate from those of addFrame: in a run that never calls this they stay empty,
// and the summary leaves out the lines built on them.
void FrameStatistics::addStages(size_t selected, size_t alive, double prepareSeconds, double trackSeconds) {
    (void)alive;
    selectedPerFrame_.push_back(selected);
    prepareSeconds_.push_back(prepareSeconds);
    trackSeconds_.push_back(trackSeconds);
}

long missingFrames(const RunFacts& facts) {
    // A shortfall means something only when the input was announced and read to its end; otherwise
    // the frames were simply not reached. The test compares the text of `ended`, so it must keep
    // matching the default in RunFacts.
    if (facts.interruptedBy != 0 || !facts.expected || facts.ended != "end of input") return 0;
    // With 100 announced, 90 read and 7 dropped, 3 are missing. The floor of 0 covers an input
    // that delivers more than it announced.
    return std::max(0L, *facts.expected - facts.read - facts.dropped);
}

// Prints from the facts and statistics without changing either. Optional parts of the facts and
// empty statistics drop their lines, so a short or failed run still gives a readable summary.
void printSummary(std::FILE* to, const RunFacts& f, const FrameStatistics& statistics, const Tracks& tracks, const Tracks* hostTracks) {
    std::fprintf(to, "input:                 %s, %dx%d, %d-bit frames\n", f.input.c_str(), f.width, f.height, f.bits);
    // f.clock is a C string; copying it into a std::string makes the comparisons below compare
    // text and not pointers.
    const std::string kind = f.clock;
    const std::string clock = kind == "input"     ? "the input's own clock"
                              : kind == "capture" ? "capture time"
                              : kind == "stream"  ? "the stream's presentation times"
                              : kind == "--fps"   ? "frame count at --fps"
                                                  : "frame count";
    std::fprintf(to, "timestamps:            %s, %g frames per second\n", clock.c_str(), f.framesPerSecond);
    if (f.interruptedBy != 0) std::fprintf(to, "interrupted after %s\n", counted(f.read, "frame").c_str());
    std::string passes = f.passes > 1 ? ", " + std::to_string(f.passes) + " passes (--loop)" : "";
    if (f.expected)
        std::fprintf(to, "frames:                %ld read of %ld announced, %ld missing%s\n", f.read, *f.expected, missingFrames(f), passes.c_str());
    else
        std::fprintf(to, "frames:                %ld read%s\n", f.read, passes.c_str());
    // Printed only when the files hold a different number of frames than were read, since the
    // figure would otherwise repeat the line above.
    if (f.recording && f.recording->frames != f.read) std::fprintf(to, "recorded:              %s\n", counted(f.recording->frames, "frame").c_str());
    if (f.realtime) {
        // The line is left open so that the backlog clause can follow on it; the newline is
        // written separately after that.
        std::fprintf(to, "real time:             %s dropped (replaced while the plugin was busy)", counted(f.dropped, "frame").c_str());
        if (f.backlog > 0) std::fprintf(to, ", %s skipped that the stream had buffered before reading began", counted(f.backlog, "frame").c_str());
        std::fputc('\n', to);
    }
    std::fprintf(to, "ended:                 %s\n", f.ended.c_str());
    if (f.parameterChanges > 0) std::fprintf(to, "parameter changes:     %ld while running\n", f.parameterChanges);
    const double wall = f.times.wall;
    // The rate counts frames read, not those dropped, and is 0 when no time was measured.
    std::fprintf(to, "wall time:             %.3f s, %.1f frames per second\n", wall, wall > 0.0 ? static_cast<double>(f.read) / wall : 0.0);
    // In real time the input is read on its own thread, and its time includes waiting for frames.
    std::fprintf(to, "time per frame:        %s %.3f ms, prepare %.3f ms, plugin %.3f ms (%d thread%s), track %.3f ms, write %.3f ms, encode %.3f ms alongside",
                 f.realtime ? "read alongside (waits included)" : "decode", perFrameMs(f.times.decode, f.read + f.dropped),
                 perFrameMs(f.times.prepare, f.read), perFrameMs(f.times.plugin, f.read), f.threads, f.threads == 1 ? "" : "s",
                 perFrameMs(f.times.track, f.read), perFrameMs(f.times.write, f.read), perFrameMs(f.times.encode, f.read));
    // Waiting is mentioned only when it averages more than half a millisecond a frame: over 200
    // frames, more than 0.1 s in all.
    if (f.times.wait > 0.0005 * static_cast<double>(f.read))
        std::fprintf(to, " (waited %.3f ms for it)", perFrameMs(f.times.wait, f.read));
    std::fputc('\n', to);
    const auto times = statistics.sortedPluginTimes();
    if (!times.empty())
        std::fprintf(to, "plugin time per frame: median %.3f ms, 95th percentile %.3f ms\n", 1e3 * quantile(times, 0.5), 1e3 * quantile(times, 0.95));
    // The distance is compared as text: "the frame itself" stands for frames passed on as they
    // are, for which preparation times would say nothing.
    if (f.stages && f.stages->prepare.distance != "the frame itself") {
        const auto prepare = statistics.sortedPrepareTimes();
        if (!prepare.empty())
            std::fprintf(to, "prepare time per frame: median %.3f ms, 95th percentile %.3f ms\n", 1e3 * quantile(prepare, 0.5),
                         1e3 * quantile(prepare, 0.95));
    }
    const auto blobs = statistics.sortedBlobCounts();
    if (!blobs.empty())
        std::fprintf(to, "blobs per frame:       min %zu, median %zu, max %zu\n", blobs.front(), quantile(blobs, 0.5), blobs.back());
    std::fprintf(to, "distinct identifiers:  %zu\n", statistics.distinctIdentifiers());
    // Each entry is an unbroken piece as Tracks cuts them, so the same ID can appear more than
    // once with different frame ranges.
    const auto longest = tracks.longest(3);
    if (!longest.empty()) {
        std::string text;
        for (const Track* t : longest)
            text += (text.empty() ? "" : ", ") + ("ID " + std::to_string(t->id) + " " + counted(t->frames(), "frame") + " (" +
                                                   std::to_string(t->firstFrame) + "-" + std::to_string(t->lastFrame) + ")");
        std::fprintf(to, "longest tracks:        %s\n", text.c_str());
    }
    std::fprintf(to, "identifier jumps:      %ld longer than %.0f px (a tenth of the frame diagonal)\n", tracks.jumps(),
                 tracks.jumpMeasure().limitPixels());
    // hostTracks is used only inside the stages' part, so without stage facts it has no effect on
    // the output.
    if (f.stages) printStages(to, *f.stages, statistics, hostTracks);
    if (f.decoderMessages > 0) std::fprintf(to, "decoder messages:      %ld (first: %s)\n", f.decoderMessages, f.firstDecoderMessage.c_str());
    if (f.live) printLive(to, *f.live);
    for (const auto& file : f.files) std::fprintf(to, "wrote %s\n", file.c_str());
}

// Builds the texts and leaves printing to the caller. An uneventful run gives an empty list.
std::vector<std::string> summaryWarnings(const RunFacts& f) {
    std::vector<std::string> warnings;
    // A positive count implies that f.expected holds a value, as missingFrames returns 0 without
    // one, so it is dereferenced here without a test.
    if (const long missing = missingFrames(f); missing > 0)
        warnings.push_back(std::to_string(missing) + " of the " + counted(*f.expected, "frame") + " announced by the input could not be read" +
                           (f.skippedImages > 0 ? " (" + counted(f.skippedImages, "image") + " skipped)" : std::string()));
    if (f.repairedStamps > 0) {
        char interval[64];
        // At 25 frames per second this reads "1/25 s", the step by which a repaired stamp follows
        // the one before.
        std::snprintf(interval, sizeof interval, "1/%g s", f.framesPerSecond);
        const bool one = f.repairedStamps == 1;
        warnings.push_back(counted(f.repairedStamps, "frame") + (one ? " had no increasing time of its own; it was stamped " : " had no increasing time of their own; each was stamped ") +
                           interval + " after the frame before");
    }
    // The cap can be known without any outline having been dropped, so both the facts and the
    // count are tested.
    if (f.cap && f.cap->drops.frames > 0) {
        const OutlineDrops& d = f.cap->drops;
        warnings.push_back(counted(d.frames, "frame") + " had outlines dropped by \"Max Countours\" (" + std::to_string(f.cap->cap) + "): " +
                           counted(d.outlines, "outline") + " in all, at most " + std::to_string(d.most) +
                           " in a frame, the first at frame " + std::to_string(d.firstFrame) +
                           "; raise it with --set \"Max Countours=N\" and filter downstream");
    }
    // Frame 0 is a valid place to stop, which is why the unset value is -1 and the test includes
    // zero.
    if (f.recording && f.recording->stoppedAt >= 0)
        warnings.push_back("the recording stopped at frame " + std::to_string(f.recording->stoppedAt) + " (" + f.recording->why + "); the files hold " +
                           counted(f.recording->frames, "frame") + " of the " + std::to_string(f.read) + " processed");
    if (f.clockBreaks > 0)
        warnings.push_back("the stream's own times jumped or wrapped " + counted(f.clockBreaks, "time") +
                           "; each step across was taken from the arrival times, so the run's clock went on without a jump");
    return warnings;
}

}  // namespace velsark::host
