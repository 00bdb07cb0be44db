// Batches wait under one lock; the analysis thread takes them all at once and calls the plugin with
// the lock released, so a queuing thread never waits for the plugin.
#include "parameter_changes.h"

#include <memory>
#include <stdexcept>
#include <utility>

namespace velsark::host {

ParameterChanges::ParameterChanges(std::vector<hostkit::ParameterInfo> parameters) : parameters_(std::move(parameters)) {}

ParameterChanges::Batch ParameterChanges::prepared(std::vector<ParameterChange> changes, std::string by) const {
    Batch batch;
    batch.by = std::move(by);
    for (const ParameterChange& change : changes) {
        const hostkit::ParameterInfo* found = nullptr;
        for (const auto& p : parameters_)
            if (p.name == change.name) found = &p;
        if (found == nullptr) throw std::invalid_argument("no parameter \"" + change.name + "\"");
        batch.changes.push_back({found->index, found->name, change.value});
    }
    return batch;
}

// The wake call is made under the lock, so that none can come once onQueued(nullptr) returned (the
// feed it wakes may be gone then). The feed never calls back into the queue.
void ParameterChanges::queue(Batch batch) {
    std::lock_guard<std::mutex> hold(mutex_);
    if (closed_) {
        if (batch.done) batch.done(nullptr);
        return;
    }
    waiting_.push_back(std::move(batch));
    if (wake_) wake_();
}

std::future<ParameterValues> ParameterChanges::submit(std::vector<ParameterChange> changes, std::string by) {
    auto promise = std::make_shared<std::promise<ParameterValues>>();
    std::future<ParameterValues> done = promise->get_future();
    submit(std::move(changes), std::move(by), [promise](const ParameterValues* values) {
        if (values) promise->set_value(*values);
        else promise->set_exception(std::make_exception_ptr(std::runtime_error("the run has ended")));
    });
    return done;
}

void ParameterChanges::submit(std::vector<ParameterChange> changes, std::string by, Answer answer) {
    Batch batch = prepared(std::move(changes), std::move(by));
    batch.done = std::move(answer);
    queue(std::move(batch));
}

void ParameterChanges::post(std::vector<ParameterChange> changes, std::string by) { queue(prepared(std::move(changes), std::move(by))); }

void ParameterChanges::onQueued(std::function<void()> wake) {
    std::lock_guard<std::mutex> hold(mutex_);
    wake_ = std::move(wake);
}

ParameterValues ParameterChanges::values() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return published_;
}

std::optional<hostkit::ParameterValue> ParameterChanges::value(const std::string& name) const {
    std::lock_guard<std::mutex> hold(mutex_);
    for (const auto& v : published_)
        if (v.name == name) return v;
    return std::nullopt;
}

ParameterValues ParameterChanges::read(const hostkit::Instance& instance) const {
    ParameterValues values;
    values.reserve(parameters_.size());
    for (const auto& p : parameters_) values.push_back({p.name, instance.parameter(p.index), instance.parameterDisplay(p.index)});
    return values;
}

void ParameterChanges::publish(const hostkit::Instance& instance) {
    ParameterValues values = read(instance);
    std::lock_guard<std::mutex> hold(mutex_);
    published_ = std::move(values);
}

std::vector<AppliedChange> ParameterChanges::apply(const hostkit::Instance& instance) {
    std::vector<Batch> batches;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        if (waiting_.empty()) return {};
        batches.swap(waiting_);
    }
    std::vector<AppliedChange> applied;
    for (const Batch& batch : batches)
        for (const Change& change : batch.changes) {
            instance.setParameter(change.index, change.value);
            applied.push_back({change.name, instance.parameter(change.index), instance.parameterDisplay(change.index), batch.by});
        }
    const ParameterValues now = read(instance);
    {
        std::lock_guard<std::mutex> hold(mutex_);
        published_ = now;
    }
    for (Batch& batch : batches)
        if (batch.done) batch.done(&now);
    return applied;
}

void ParameterChanges::close() {
    std::vector<Batch> left;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        closed_ = true;
        left.swap(waiting_);
    }
    for (Batch& batch : left)
        if (batch.done) batch.done(nullptr);
}

}  // namespace velsark::host
