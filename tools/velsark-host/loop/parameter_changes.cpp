// Entries and answers wait under one lock; the analysis thread takes them all at once and calls the
// plugin with the lock released, so a queuing thread never waits for the plugin.
#include "parameter_changes.h"

#include "parameter_guide.h"

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <utility>

namespace velsark::host {

// With a null stages, only the plugin's own parameters are known here: the host's settings are
// missing from names(), are refused as unknown names, and a relearn is refused.
ParameterChanges::ParameterChanges(std::vector<hostkit::ParameterInfo> parameters, HostStages* stages)
    : parameters_(std::move(parameters)), stages_(stages) {}

std::vector<std::string> ParameterChanges::names() const {
    std::vector<std::string> all;
    for (const auto& p : parameters_) all.push_back(p.name);
    if (stages_)
        for (const HostSettingInfo& s : hostSettingTable()) all.emplace_back(s.name);
    return all;
}

// The suggestion is drawn from the host's settings too when there are stages, because names()
// lists both; without a near name the message ends after the quoted name.
std::string ParameterChanges::unknownName(const std::string& name) const {
    const std::optional<std::string> meant = guide::nearestName(name, names());
    return "no parameter \"" + name + "\"" + (meant ? "; did you mean \"" + *meant + "\"?" : "");
}

// A plugin parameter passes with any value; only the host's settings have their value checked. The
// plugin's names are searched first here and in prepared(), so both resolve a name alike.
std::string ParameterChanges::refusal(const std::string& name, double value) const {
    for (const auto& p : parameters_)
        if (p.name == name) return {};
    // A setting is looked up only when stages_ is set, so a non-null setting implies that stages_
    // can be called.
    if (const HostSettingInfo* setting = stages_ ? findHostSetting(name) : nullptr) return stages_->refusal(*setting, value);
    return unknownName(name);
}

std::string ParameterChanges::relearnRefusal() const { return stages_ ? stages_->relearnRefusal() : "the run has no background to learn again"; }

// Every change is resolved and checked before any of them is queued: one unknown name or refused
// value throws, and the whole batch leaves the queue untouched. It takes no lock, as it reads only
// the parameter list.
std::vector<ParameterChanges::Entry> ParameterChanges::prepared(const std::vector<ParameterChange>& changes, const std::string& by) const {
    std::vector<Entry> entries;
    for (const ParameterChange& change : changes) {
        const auto found = std::find_if(parameters_.begin(), parameters_.end(), [&](const auto& p) { return p.name == change.name; });
        if (found != parameters_.end()) {
            entries.push_back({found->index, nullptr, false, found->name, change.value, by, 0});
            continue;
        }
        const HostSettingInfo* setting = stages_ ? findHostSetting(change.name) : nullptr;
        if (setting == nullptr) throw std::invalid_argument(unknownName(change.name));
        if (const std::string why = stages_->refusal(*setting, change.value); !why.empty()) throw std::invalid_argument(why);
        entries.push_back({0, setting, false, setting->name, change.value, by, 0});
    }
    return entries;
}

void ParameterChanges::relearn(std::string by, Answer answer) {
    if (const std::string why = relearnRefusal(); !why.empty()) throw std::invalid_argument(why);
    // The index and the value 1 are placeholders: apply() looks at the relearn flag first and uses
    // neither.
    queue({{0, nullptr, true, kBackgroundSettingName, 1.0f, std::move(by), 0}}, std::move(answer));
}

// An entry of the same parameter and source takes the new value and moves to the end, where the
// order of last changes puts it.
void ParameterChanges::merge(Entry entry) {
    const auto same = std::find_if(waiting_.begin(), waiting_.end(), [&](const Entry& e) { return e.sameTarget(entry) && e.by == entry.by; });
    if (same != waiting_.end()) {
        // The count carries over from the entry it displaces. Three values queued by one source
        // for one setting before an apply() leave one entry with the last value and replaced 2,
        // and add 2 to that source's coalesced. Another source's entry for the same setting stays,
        // and whichever is later in the list takes effect last.
        entry.replaced = same->replaced + 1;
        ++counts_[entry.by].coalesced;
        waiting_.erase(same);
    }
    waiting_.push_back(std::move(entry));
}

// The wake call is made under the lock, so that none can come once onQueued(nullptr) returned (the
// feed it wakes may be gone then). The feed never calls back into the queue.
void ParameterChanges::queue(std::vector<Entry> entries, Answer answer) {
    std::lock_guard<std::mutex> hold(mutex_);
    if (closed_) {
        // Each entry counts here, repeats of a name included, since merge() is not reached once
        // the queue is closed.
        for (const Entry& e : entries) ++counts_[e.by].discarded;
        if (answer) answer(nullptr);
        return;
    }
    for (Entry& e : entries) merge(std::move(e));
    if (answer) answers_.push_back(std::move(answer));
    if (wake_) wake_();
}

std::future<ParameterValues> ParameterChanges::submit(std::vector<ParameterChange> changes, std::string by) {
    // A std::promise cannot be copied, so the callback holds it through a shared pointer. A
    // refused change throws out of submit() itself; the future fails only when the run ends before
    // the change is applied.
    auto promise = std::make_shared<std::promise<ParameterValues>>();
    std::future<ParameterValues> done = promise->get_future();
    submit(std::move(changes), std::move(by), [promise](const ParameterValues* values) {
        if (values) promise->set_value(*values);
        else promise->set_exception(std::make_exception_ptr(std::runtime_error("the run has ended")));
    });
    return done;
}

void ParameterChanges::submit(std::vector<ParameterChange> changes, std::string by, Answer answer) {
    queue(prepared(changes, by), std::move(answer));
}

void ParameterChanges::post(std::vector<ParameterChange> changes, std::string by) { queue(prepared(changes, by), nullptr); }

// With no entries, the answer still makes the next apply() run, because that checks answers_ as
// well as waiting_.
void ParameterChanges::whenApplied(Answer answer) { queue({}, std::move(answer)); }

// Changes already waiting when the callback is set do not call it; only the next queue() does.
void ParameterChanges::onQueued(std::function<void()> wake) {
    std::lock_guard<std::mutex> hold(mutex_);
    wake_ = std::move(wake);
}

ParameterValues ParameterChanges::values() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return published_;
}

ParameterValues ParameterChanges::hostValues() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return publishedHost_;
}

// Both lists are searched under one hold of the lock, so they come from the same publication.
// Before the first publication there is no value for any name.
std::optional<hostkit::ParameterValue> ParameterChanges::value(const std::string& name) const {
    std::lock_guard<std::mutex> hold(mutex_);
    for (const ParameterValues* list : {&published_, &publishedHost_})
        for (const auto& v : *list)
            if (v.name == name) return v;
    return std::nullopt;
}

ParameterChanges::Counts ParameterChanges::counts(const std::string& by) const {
    std::lock_guard<std::mutex> hold(mutex_);
    // A lookup with find, not the subscript, so asking about a source that queued nothing adds no
    // entry for it.
    const auto found = counts_.find(by);
    return found == counts_.end() ? Counts{} : found->second;
}

ParameterValues ParameterChanges::read(const hostkit::Instance& instance) const {
    ParameterValues values;
    values.reserve(parameters_.size());
    for (const auto& p : parameters_) values.push_back({p.name, instance.parameter(p.index), instance.parameterDisplay(p.index)});
    return values;
}

// Makes values available to other threads without a change having been applied. The instance and
// the stages are read before the lock is taken, so readers wait only for the two moves.
void ParameterChanges::publish(const hostkit::Instance& instance) {
    ParameterValues values = read(instance);
    ParameterValues host = stages_ ? stages_->values() : ParameterValues{};
    std::lock_guard<std::mutex> hold(mutex_);
    published_ = std::move(values);
    publishedHost_ = std::move(host);
}

// Answers queued with nothing before them get the values as they stand, which hold every change
// queued before them: those were taken by an earlier apply().
std::vector<AppliedChange> ParameterChanges::apply(const hostkit::Instance& instance) {
    std::vector<Entry> entries;
    std::vector<Answer> answers;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        if (waiting_.empty() && answers_.empty()) return {};
        // The swap empties the queue in one step: what is queued while these entries are being
        // applied waits for the next apply().
        entries.swap(waiting_);
        answers.swap(answers_);
    }
    std::vector<AppliedChange> applied;
    applied.reserve(entries.size());
    for (const Entry& e : entries) {
        if (e.relearn || e.host) {
            const hostkit::ParameterValue taken = e.relearn ? stages_->relearn() : stages_->apply(*e.host, e.value);
            applied.push_back({taken.name, taken.value, taken.display, e.by, e.replaced});
            continue;
        }
        instance.setParameter(e.index, e.value);
        // The value recorded is read back from the instance after setting it, so it is the one in
        // effect, not necessarily the one asked for.
        applied.push_back({e.name, instance.parameter(e.index), instance.parameterDisplay(e.index), e.by, e.replaced});
    }
    const ParameterValues now = read(instance);
    ParameterValues host = stages_ ? stages_->values() : ParameterValues{};
    {
        std::lock_guard<std::mutex> hold(mutex_);
        published_ = now;
        publishedHost_ = std::move(host);
    }
    // Published first, answered second: a thread woken by its answer finds these values or newer
    // ones in values(). The lock is free by now, so an answer may call back into the queue. It
    // gets the plugin's values only, through a pointer that is good just for the call.
    for (Answer& answer : answers) answer(&now);
    return applied;
}

size_t ParameterChanges::record(std::vector<AppliedChange>& sinceLastFrame, std::vector<AppliedChange> applied) {
    size_t merged = 0;
    for (AppliedChange& change : applied) {
        const auto same = std::find_if(sinceLastFrame.begin(), sinceLastFrame.end(),
                                       [&](const AppliedChange& c) { return c.name == change.name && c.by == change.by; });
        if (same != sinceLastFrame.end()) {
            // Both counts add up, plus one for the displaced change itself: an earlier change with
            // replaced 2 followed by one with replaced 1 gives 1 + 2 + 1 = 4.
            change.replaced += same->replaced + 1;
            sinceLastFrame.erase(same);
            std::lock_guard<std::mutex> hold(mutex_);
            ++counts_[change.by].coalesced;
            ++merged;
        }
        sinceLastFrame.push_back(std::move(change));
    }
    // The net growth of the list: three changes of which one displaced an earlier one return 2.
    // Moving the elements out leaves applied's size as it was.
    return applied.size() - merged;
}

// After this no entry is applied, and everyone still waiting for an answer gets null. The answers
// are called once the lock is released.
void ParameterChanges::close() {
    std::vector<Answer> left;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        closed_ = true;
        for (const Entry& e : waiting_) ++counts_[e.by].discarded;
        waiting_.clear();
        left.swap(answers_);
    }
    for (Answer& answer : left) answer(nullptr);
}

}  // namespace velsark::host
