// The one queue of parameter changes asked for while a run goes on (by --control, and by any other
// front end such as the console): any thread queues them, the analysis thread applies them between
// two frames and publishes the values in effect for every thread to read. The same queue carries
// the changes of the host's own stages (host_stages.h: velsark-host/blur, ...), by their names, and
// the relearning of the background.
//
// Between two frames the changes to one parameter from one source coalesce: the last value wins, and
// the entry counts the changes it replaced. Entries are applied in the order of each one's last
// change, and the record of a frame's changes (record()) keeps that order and coalesces the same way. The queue so holds at most one entry per parameter and source, however fast changes come;
// what a sender can make it hold is bounded by the plugin's parameters, never by the sender's rate.
#pragma once

#include "host_stages.h"
#include "hostkit.h"

#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace velsark::host {

struct ParameterChange {
    std::string name;  // the plugin's parameter name, or a host setting's, exactly
    float value = 0.0f;
};

// A change as the plugin took it, for the record of the frame it took effect at.
struct AppliedChange {
    std::string name;
    float value = 0.0f;     // as the plugin holds it afterwards
    std::string display;    // the plugin's own text for it
    std::string by;         // who asked: "control", "console", ...
    uint64_t replaced = 0;  // earlier changes of the same parameter by the same source that this one replaced
};

using ParameterValues = std::vector<hostkit::ParameterValue>;

class ParameterChanges {
public:
    // stages: the run's host stages, whose settings the queue takes too (none: the plugin's alone);
    // they must outlive the queue.
    explicit ParameterChanges(std::vector<hostkit::ParameterInfo> parameters, HostStages* stages = nullptr);
    ParameterChanges(const ParameterChanges&) = delete;
    ParameterChanges& operator=(const ParameterChanges&) = delete;

    // Any thread. Queues the changes, all applied before the next frame; a name that is not a
    // parameter throws std::invalid_argument (naming the nearest name when one is near) and nothing
    // is queued, as does a value a host setting cannot take (HostStages::refusal). The future gets every parameter's value and display text as they stand once the
    // changes took effect, read on the analysis thread; it holds a std::runtime_error when the run
    // ends first.
    std::future<ParameterValues> submit(std::vector<ParameterChange> changes, std::string by);
    // The same, for a caller that answers through a channel of its own (the console): `answer` is
    // called once, on the analysis thread with the values once the changes took effect, or with null
    // when the run ends first (then on the thread that ends it, or at once). It must not block nor
    // call back into the queue, but for reading values() and hostValues() when it is given values
    // (the queue's lock is not held then, and both hold the changes). Callers bound how many answers
    // they leave waiting.
    using Answer = std::function<void(const ParameterValues* values)>;
    void submit(std::vector<ParameterChange> changes, std::string by, Answer answer);
    // The same, for a caller that does not wait (--control).
    void post(std::vector<ParameterChange> changes, std::string by);
    // `answer` as for submit(), once every change queued before this call took effect.
    void whenApplied(Answer answer);
    // Any thread: the background learnt again from the next frame on, recorded as a change of
    // velsark-host/background; std::invalid_argument when the run has none (relearnRefusal()).
    void relearn(std::string by, Answer answer = nullptr);
    std::string relearnRefusal() const;
    // Any thread: "" or why this change would be refused (an unknown name, a value a host setting
    // cannot take), without queuing it.
    std::string refusal(const std::string& name, double value) const;
    // Every name the queue takes: the plugin's parameters, then the host's settings.
    std::vector<std::string> names() const;
    // Called after changes or an answer are queued, on the queuing thread with the queue's lock held:
    // wakes the analysis thread when it waits for a frame, so that changes take effect between frames
    // even when frames are slow. It must not call back into the queue. Null stops the calls.
    void onQueued(std::function<void()> wake);

    // Any thread: the plugin's values in effect, as the analysis thread last published them; the
    // host settings' (in hostSettingTable()'s order; none without host stages); a value by name,
    // either kind.
    ParameterValues values() const;
    ParameterValues hostValues() const;
    std::optional<hostkit::ParameterValue> value(const std::string& name) const;

    // Analysis thread only: applies every queued entry to the instance, publishes the values, answers
    // those waiting and returns what was applied (empty when nothing was queued).
    std::vector<AppliedChange> apply(const hostkit::Instance& instance);
    // Analysis thread only: adds what apply() answered to the record of changes since the last frame
    // (the analysis thread applies them whenever they come, also while it waits for a frame), where
    // they coalesce as in the queue; answers how many entries the record gained.
    size_t record(std::vector<AppliedChange>& sinceLastFrame, std::vector<AppliedChange> applied);
    // Analysis thread only: reads every value and display text from the instance (and the host
    // stages) and publishes them.
    void publish(const hostkit::Instance& instance);
    // Ends the queue: entries still waiting are discarded, answers get null, and anything queued
    // later is discarded at once.
    void close();

    // What became of one source's changes besides being applied: merged into a later change of the
    // same parameter, or discarded because the run ended before they took effect.
    struct Counts {
        uint64_t coalesced = 0, discarded = 0;
    };
    Counts counts(const std::string& by) const;

private:
    struct Entry {
        uint32_t index;                          // the plugin's parameter, when host is null and not relearn
        const HostSettingInfo* host = nullptr;   // a host setting
        bool relearn = false;
        std::string name;
        float value;
        std::string by;
        uint64_t replaced;
        bool sameTarget(const Entry& e) const { return relearn == e.relearn && host == e.host && (host || relearn || index == e.index); }
    };
    std::vector<Entry> prepared(const std::vector<ParameterChange>& changes, const std::string& by) const;
    void queue(std::vector<Entry> entries, Answer answer);
    void merge(Entry entry);
    ParameterValues read(const hostkit::Instance& instance) const;
    std::string unknownName(const std::string& name) const;

    const std::vector<hostkit::ParameterInfo> parameters_;
    HostStages* stages_;
    mutable std::mutex mutex_;
    std::vector<Entry> waiting_;  // one per parameter and source, oldest last change first
    std::vector<Answer> answers_;
    ParameterValues published_, publishedHost_;
    std::function<void()> wake_;
    std::map<std::string, Counts> counts_;
    bool closed_ = false;
};

}  // namespace velsark::host
