// One-time login codes and sessions, all in memory: a new run knows none of the old run's.
#include "logins.h"

#include "access.h"

#include <algorithm>

namespace velsark::console {

Logins::Logins(std::optional<std::string> token) : token_(std::move(token)) {}

std::string Logins::newCode(Clock::time_point now) {
    std::lock_guard<std::mutex> lock(mutex_);
    code_ = generatedToken();
    codeExpires_ = now + kCodeLifetime;
    return code_;
}

std::optional<std::string> Logins::exchangeCode(std::string_view code, Clock::time_point now) {
    // token_ is const and needs no lock. An empty code is turned away here because an empty code_
    // means that none is outstanding.
    if (!token_ || code.empty()) return std::nullopt;
    std::lock_guard<std::mutex> lock(mutex_);
    // The code is already expired at the exact moment of codeExpires_. A wrong guess leaves it
    // unspent.
    if (code_.empty() || now >= codeExpires_ || !sameToken(code, code_)) return std::nullopt;
    // Spent under the same lock as the comparison, so two requests bringing the same code cannot
    // both get a session.
    code_.clear();
    return openSession(now);
}

std::optional<std::string> Logins::exchangeToken(std::string_view token, Clock::time_point now) {
    if (!token_ || token.empty() || !sameToken(token, *token_)) return std::nullopt;
    std::lock_guard<std::mutex> lock(mutex_);
    return openSession(now);
}

bool Logins::admits(std::string_view bearer, Clock::time_point now) {
    if (!token_) return true;
    if (bearer.empty()) return false;
    // The token itself is admitted without a session, so it takes none of the kMaxSessions places.
    if (sameToken(bearer, *token_)) return true;
    std::lock_guard<std::mutex> lock(mutex_);
    // Every session is compared, so that the time taken does not tell which one came close.
    Session* found = nullptr;
    for (Session& s : sessions_)
        if (sameToken(bearer, s.id)) found = &s;
    if (found == nullptr) return false;
    // This is the time openSession goes by when it picks the session to drop, so a page in use
    // keeps its place.
    found->lastUsed = now;
    return true;
}

size_t Logins::sessions() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sessions_.size();
}

std::string Logins::openSession(Clock::time_point now) {
    // Room is made before the new session is added: with 64 open, the one with the earliest
    // lastUsed goes and the count stays at 64.
    if (sessions_.size() >= kMaxSessions) {
        const auto oldest = std::min_element(sessions_.begin(), sessions_.end(),
                                             [](const Session& a, const Session& b) { return a.lastUsed < b.lastUsed; });
        sessions_.erase(oldest);
    }
    sessions_.push_back({generatedToken(), now});
    return sessions_.back().id;
}

}  // namespace velsark::console
