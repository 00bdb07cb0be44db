// The one queue of parameter changes asked for while a run goes on (by --control, and by any other
// front end such as the console): any thread queues them, the analysis thread applies them between
// two frames, in the order they came, and publishes the values in effect for every thread to read.
#pragma once

#include "hostkit.h"

#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace velsark::host {

struct ParameterChange {
    std::string name;  // the plugin's parameter name, exactly
    float value = 0.0f;
};

// A change as the plugin took it, for the record of the frame it took effect at.
struct AppliedChange {
    std::string name;
    float value = 0.0f;    // as the plugin holds it afterwards
    std::string display;   // the plugin's own text for it
    std::string by;        // who asked: "control", "console", ...
};

using ParameterValues = std::vector<hostkit::ParameterValue>;

class ParameterChanges {
public:
    explicit ParameterChanges(std::vector<hostkit::ParameterInfo> parameters);
    ParameterChanges(const ParameterChanges&) = delete;
    ParameterChanges& operator=(const ParameterChanges&) = delete;

    // Any thread. Queues the changes as one batch, applied together before the next frame; a name
    // that is not a parameter throws std::invalid_argument and nothing is queued. The future gets
    // every parameter's value and display text as they stand once the batch took effect, read on the
    // analysis thread; it holds a std::runtime_error when the run ends first.
    std::future<ParameterValues> submit(std::vector<ParameterChange> changes, std::string by);
    // The same, for a caller that answers through a channel of its own (the console): `answer` is
    // called once, on the analysis thread with the values once the batch took effect, or with null
    // when the run ends first (then on the thread that ends it, or at once). It must not block nor
    // call back into the queue.
    using Answer = std::function<void(const ParameterValues* values)>;
    void submit(std::vector<ParameterChange> changes, std::string by, Answer answer);
    // The same, for a caller that does not wait (--control).
    void post(std::vector<ParameterChange> changes, std::string by);
    // Called after each batch is queued, on the queuing thread with the queue's lock held: wakes the
    // analysis thread when it waits for a frame, so that changes take effect between frames even
    // when frames are slow. It must not call back into the queue. Null stops the calls.
    void onQueued(std::function<void()> wake);

    // Any thread: the values in effect, as the analysis thread last published them.
    ParameterValues values() const;
    std::optional<hostkit::ParameterValue> value(const std::string& name) const;

    // Analysis thread only: applies every queued batch to the instance, publishes the values, fulfils
    // the batches' futures and answers what was applied (empty when nothing was queued).
    std::vector<AppliedChange> apply(const hostkit::Instance& instance);
    // Analysis thread only: reads every value and display text from the instance and publishes them.
    void publish(const hostkit::Instance& instance);
    // Ends the queue: batches still waiting, and any queued later, fail with "the run has ended".
    void close();

private:
    struct Change {
        uint32_t index;
        std::string name;
        float value;
    };
    struct Batch {
        std::vector<Change> changes;
        std::string by;
        Answer done;  // null for a change nobody waits for
    };
    Batch prepared(std::vector<ParameterChange> changes, std::string by) const;
    void queue(Batch batch);
    ParameterValues read(const hostkit::Instance& instance) const;

    const std::vector<hostkit::ParameterInfo> parameters_;
    mutable std::mutex mutex_;
    std::vector<Batch> waiting_;
    ParameterValues published_;
    std::function<void()> wake_;
    bool closed_ = false;
};

}  // namespace velsark::host
