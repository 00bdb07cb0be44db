// The closing summary of a run on stdout, and the warnings that go with it on stderr.
#pragma once

#include "loop/loop.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace velsark::host {

class Tracks;

// Per-frame statistics gathered during the run.
class FrameStatistics {
public:
    void addFrame(size_t blobs, const std::vector<float>& ids, double pluginSeconds);
    // The host's stages on the same frame: blobs selected, tracks alive, the stages' seconds.
    void addStages(size_t selected, size_t alive, double prepareSeconds, double trackSeconds);
    long frames() const { return static_cast<long>(blobsPerFrame_.size()); }
    size_t distinctIdentifiers() const { return ids_.size(); }
    std::vector<size_t> sortedBlobCounts() const { return sorted(blobsPerFrame_); }
    std::vector<double> sortedPluginTimes() const { return sorted(pluginSeconds_); }
    std::vector<size_t> sortedSelectedCounts() const { return sorted(selectedPerFrame_); }
    std::vector<double> sortedPrepareTimes() const { return sorted(prepareSeconds_); }
    std::vector<double> sortedTrackTimes() const { return sorted(trackSeconds_); }

private:
    template <typename T>
    static std::vector<T> sorted(std::vector<T> values) {
        std::sort(values.begin(), values.end());
        return values;
    }
    std::vector<size_t> blobsPerFrame_, selectedPerFrame_;
    std::vector<double> pluginSeconds_, prepareSeconds_, trackSeconds_;
    std::set<float> ids_;
};

// The host's stages in a run: their settings at the start, what they did, and the settings that
// could change while running as they stood at the end, when they changed.
struct StageFacts {
    PrepareSettings prepare;
    PrepareStatistics prepared;
    SizeChangeStatistics sizeChanges;
    long relearns = 0;
    TrackRunSettings track;
    TrackingStatistics tracking;
    long trackJumps = 0;              // steps of a track longer than a tenth of the diagonal
    std::vector<long> trackLifetimes; // frames from each track's first blob to its last
    std::vector<hostkit::ParameterValue> settingsAtEnd;
};

// What the live side of a run did: the publisher's counts and its delays.
struct LiveFacts {
    std::vector<std::string> tuioTargets, oscTargets;
    std::string control;          // the control port's address; empty without one
    long framesSent = 0, framesDropped = 0, datagramsSent = 0, sendErrors = 0;
    long delayFrames = 0;         // frames whose delay was measured
    double delayMedian = 0, delayP95 = 0, delayMax = 0;  // seconds, from a frame's arrival to its last datagram leaving
    long controlAccepted = 0, controlIgnored = 0;         // valid control messages, and datagrams or messages ignored
    // Of the valid sets: merged into a later one of the same parameter, and never in effect (over the
    // message budget, or still waiting when the run ended). The others were applied.
    long controlCoalesced = 0, controlDropped = 0;
    std::string console;                                  // the console's HOST:PORT; empty without one
    long consoleHeadersTooLarge = 0, consoleTargetsTooLong = 0;  // its 431 and 414 answers
    long consoleRefusedConnections = 0, consoleRefusedPerAddress = 0;  // connections it refused: at its limit, at their address's
    long consoleTimedOut = 0;                             // requests it closed, not in within its deadline
};

// The plugin's "Max Countours" in the run, and the outlines it dropped.
struct CapFacts {
    long cap = 0;              // as the plugin read it at the end of the run
    bool hostDefault = false;  // velsark-host's own setting for it, not --set
    OutlineDrops drops;
};

// What the files hold, when the run writes them.
struct RecordingFacts {
    long frames = 0;       // frames in the files
    long stoppedAt = -1;   // the first frame not recorded, when the recording stopped in real time
    std::string why;
};

struct RunFacts {
    std::string input;            // the source's description
    int width = 0, height = 0, bits = 24;
    double framesPerSecond = 0.0;
    const char* clock = "";       // how timestamps were made: "input", "stream", "capture", "frame count" or "--fps"
    long repairedStamps = 0;
    std::optional<long> expected; // frames announced (limited by --limit)
    long read = 0;
    long failedReads = 0, skippedImages = 0;
    int interruptedBy = 0;        // the signal, when the run was interrupted
    std::string ended = "end of input";  // why the run ended (runEndName)
    bool realtime = false;
    long passes = 1;              // passes over the input (--loop)
    long dropped = 0;             // frames replaced in real time before the plugin took them
    long backlog = 0;             // a stream's frames buffered before reading began, skipped (not dropped)
    long clockBreaks = 0;         // a stream's jumps or wraps of its own times, bridged by arrival time
    long parameterChanges = 0;    // applied while the run went on
    std::optional<LiveFacts> live;
    int threads = 0;
    std::optional<CapFacts> cap;  // the plugin's "Max Countours", for the plugin the parameter guide describes
    std::optional<RecordingFacts> recording;
    std::optional<StageFacts> stages;
    std::string framesOf = "returned";  // --frames-of
    long decoderMessages = 0;
    std::string firstDecoderMessage;
    StageTimes times;
    std::vector<std::string> files;  // as the user finds them
};

// Missing frames: announced but neither processed nor dropped in real time, in a run that went to the
// end of its input. Zero when unknown.
long missingFrames(const RunFacts& facts);

// tracks: the plugin's identifiers; hostTracks: the tracker's, when it ran.
void printSummary(std::FILE* to, const RunFacts& facts, const FrameStatistics& statistics, const Tracks& tracks, const Tracks* hostTracks);
// Warnings about the input and the results, one line each.
std::vector<std::string> summaryWarnings(const RunFacts& facts);

}  // namespace velsark::host
