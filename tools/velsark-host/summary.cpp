// Order statistics of the run and the closing lines. The plugin's time is that of the
// process-frame call alone.
#include "summary.h"

#include "tracks.h"

#include <algorithm>
#include <cmath>
#include <csignal>

namespace vhost {
namespace {

// The value at quantile q of a sorted list (nearest rank).
template <typename T>
T quantile(const std::vector<T>& sorted, double q) {
    if (sorted.empty()) return T{};
    // With 10 values, q = 0.5 gives rank 5, so index 4, and q = 0.95 gives rank 10, so index 9.
    // The result is a value from the list: for an even count the median is the lower of the middle
    // two, not their mean.
    const size_t rank = static_cast<size_t>(std::ceil(q * static_cast<double>(sorted.size())));
    // The bounds keep the index valid when q is 0 or rounding carries the rank past the end.
    return sorted[std::min(sorted.size() - 1, rank == 0 ? 0 : rank - 1)];
}

// "1 frame", "2 frames".
std::string counted(long n, const std::string& noun) { return std::to_string(n) + " " + noun + (n == 1 ? "" : "s"); }

// Gives 0 instead of dividing by zero when no frame was read.
double perFrameMs(double seconds, long frames) { return frames > 0 ? 1e3 * seconds / static_cast<double>(frames) : 0.0; }

}  // namespace

// One call per frame keeps both lists at one entry a frame. NaN identifiers are skipped: NaN is
// not equal even to itself, so it cannot count as one distinct value.
void FrameStatistics::addFrame(size_t blobs, const std::vector<float>& ids, double pluginSeconds) {
    blobsPerFrame_.push_back(blobs);
    pluginSeconds_.push_back(pluginSeconds);
    for (float id : ids)
        if (!std::isnan(id)) ids_.insert(id);
}

long FrameStatistics::framesWithBlobs(size_t cap) const {
    // A frame with exactly `cap` blobs counts: with a cap of 50, 50 blobs do and 49 do not.
    return static_cast<long>(std::count_if(blobsPerFrame_.begin(), blobsPerFrame_.end(), [&](size_t b) { return b >= cap; }));
}

std::vector<size_t> FrameStatistics::sortedBlobCounts() const {
    // A copy is sorted, so the stored list stays in frame order.
    auto sorted = blobsPerFrame_;
    std::sort(sorted.begin(), sorted.end());
    return sorted;
}

std::vector<double> FrameStatistics::sortedPluginTimes() const {
    auto sorted = pluginSeconds_;
    std::sort(sorted.begin(), sorted.end());
    return sorted;
}

long missingFrames(const RunFacts& facts) {
    // An interrupted run was cut short on purpose and an input of unknown length has nothing to
    // compare with, so both give 0. Otherwise 300 expected and 290 read gives 10, and reading more
    // than expected gives 0, not a negative count.
    if (facts.interruptedBy != 0 || !facts.expected) return 0;
    return std::max(0L, *facts.expected - facts.read);
}

void printSummary(std::FILE* to, const RunFacts& f, const FrameStatistics& statistics, const Tracks& tracks) {
    std::fprintf(to, "input:                 %s, %dx%d, %d-bit frames\n", f.input.c_str(), f.width, f.height, f.bits);
    // The texts are those factsOfRun sets; anything but "input" and "--fps" reads as a plain frame
    // count.
    const std::string clock = std::string(f.clock) == "input" ? "the input's own clock" : std::string(f.clock) == "--fps" ? "frame count at --fps" : "frame count";
    std::fprintf(to, "timestamps:            %s, %g frames per second\n", clock.c_str(), f.framesPerSecond);
    if (f.interruptedBy != 0) std::fprintf(to, "interrupted after %ld frames\n", f.read);
    if (f.expected)
        std::fprintf(to, "frames:                %ld read of %ld announced, %ld missing\n", f.read, *f.expected, missingFrames(f));
    else
        std::fprintf(to, "frames:                %ld read\n", f.read);
    const double wall = f.times.wall;
    std::fprintf(to, "wall time:             %.3f s, %.1f frames per second\n", wall, wall > 0.0 ? static_cast<double>(f.read) / wall : 0.0);
    // The line is left open because the waiting time may follow; the fputc below ends it. Encoding
    // is shown as running alongside, so it is not a further share to add to the other stages.
    std::fprintf(to, "time per frame:        decode %.3f ms, plugin %.3f ms (%d thread%s), write %.3f ms, encode %.3f ms alongside",
                 perFrameMs(f.times.decode, f.read), perFrameMs(f.times.plugin, f.read), f.threads, f.threads == 1 ? "" : "s",
                 perFrameMs(f.times.write, f.read), perFrameMs(f.times.encode, f.read));
    // Shown only above half a millisecond a frame on average: for 1000 frames, more than 0.5 s in
    // all.
    if (f.times.wait > 0.0005 * static_cast<double>(f.read))
        std::fprintf(to, " (waited %.3f ms for it)", perFrameMs(f.times.wait, f.read));
    std::fputc('\n', to);
    const auto times = statistics.sortedPluginTimes();
    if (!times.empty())
        std::fprintf(to, "plugin time per frame: median %.3f ms, 95th percentile %.3f ms\n", 1e3 * quantile(times, 0.5), 1e3 * quantile(times, 0.95));
    const auto blobs = statistics.sortedBlobCounts();
    if (!blobs.empty())
        std::fprintf(to, "blobs per frame:       min %zu, median %zu, max %zu\n", blobs.front(), quantile(blobs, 0.5), blobs.back());
    std::fprintf(to, "distinct identifiers:  %zu\n", statistics.distinctIdentifiers());
    const auto longest = tracks.longest(3);
    if (!longest.empty()) {
        std::string text;
        // One entry reads, for example, "ID 7 120 frames (3-122)"; both frame numbers are
        // inclusive and count from zero.
        for (const Track* t : longest)
            text += (text.empty() ? "" : ", ") + ("ID " + std::to_string(t->id) + " " + std::to_string(t->frames()) + " frames (" +
                                                   std::to_string(t->firstFrame) + "-" + std::to_string(t->lastFrame) + ")");
        std::fprintf(to, "longest tracks:        %s\n", text.c_str());
    }
    std::fprintf(to, "identifier jumps:      %ld longer than %.0f px (a tenth of the frame diagonal)\n", tracks.jumps(),
                 tracks.jumpMeasure().limitPixels());
    if (f.decoderMessages > 0) std::fprintf(to, "decoder messages:      %ld (first: %s)\n", f.decoderMessages, f.firstDecoderMessage.c_str());
    for (const auto& file : f.files) std::fprintf(to, "wrote %s\n", file.c_str());
}

std::vector<std::string> summaryWarnings(const RunFacts& f, const FrameStatistics& statistics) {
    std::vector<std::string> warnings;
    // An interrupted run gets no such warning, as missingFrames gives 0 for it. A positive count
    // also means that f.expected has a value, so it can be dereferenced.
    if (const long missing = missingFrames(f); missing > 0)
        warnings.push_back(std::to_string(missing) + " of the " + std::to_string(*f.expected) + " frames announced by the input could not be read" +
                           (f.skippedImages > 0 ? " (" + counted(f.skippedImages, "image") + " skipped)" : std::string()));
    if (f.repairedStamps > 0)
    {
        char interval[64];
        // At 25 frames per second this reads "1/25 s".
        std::snprintf(interval, sizeof interval, "1/%g s", f.framesPerSecond);
        warnings.push_back(counted(f.repairedStamps, "frame") + " had no increasing time of their own; each was stamped " + interval +
                           " after the frame before");
    }
    // A cap below 1 is left out: every frame would reach 0, and a negative one would turn into a
    // huge number in the cast to size_t.
    if (f.maxContours && *f.maxContours >= 1) {
        const long capped = statistics.framesWithBlobs(static_cast<size_t>(*f.maxContours));
        if (capped > 0)
            warnings.push_back(counted(capped, "frame") + " reached \"Max Countours\" (" + std::to_string(*f.maxContours) +
                               ") blobs: the cap was probably hit and later outlines were dropped; raise it and filter downstream");
    }
    return warnings;
}

}  // namespace vhost
