// Who is logged in to a console that needs its token. The long-term token never has to reach a
// browser's address bar or storage:
//   - the URL the host prints carries a one-time login code (in its #fragment, so that it never
//     travels in a request line), valid once and for a few minutes;
//   - the page exchanges the code, or the token typed into its login form, for a session id the
//     server makes (128 random bits) and keeps in memory; the page keeps the id in localStorage,
//     which belongs to one origin, port included, and sends it as "Authorization: Bearer";
//   - a session ends with the run; at most kMaxSessions live at once, the one unused longest
//     giving way to a new one.
// Nothing is ever put in a cookie: cookies ignore ports, so any would reach every other server on
// the same host. Every comparison takes time that depends only on the length of what is known.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velsark::console {

class Logins {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr size_t kMaxSessions = 64;
    static constexpr auto kCodeLifetime = std::chrono::minutes(5);

    // `token`: the console's long-term token; nothing when it needs none (then nothing else here applies).
    explicit Logins(std::optional<std::string> token);

    bool required() const { return token_.has_value(); }
    // A fresh one-time code, valid for kCodeLifetime from now; it replaces any earlier one.
    std::string newCode(Clock::time_point now = Clock::now());
    // A new session for a valid, unspent code (which is then spent) or for the token; nothing otherwise.
    std::optional<std::string> exchangeCode(std::string_view code, Clock::time_point now = Clock::now());
    std::optional<std::string> exchangeToken(std::string_view token, Clock::time_point now = Clock::now());
    // True for a live session or the token itself.
    bool admits(std::string_view bearer, Clock::time_point now = Clock::now());
    size_t sessions() const;

private:
    std::string openSession(Clock::time_point now);  // with mutex_ held

    struct Session {
        std::string id;
        Clock::time_point lastUsed;
    };
    const std::optional<std::string> token_;
    mutable std::mutex mutex_;
    std::string code_;  // empty: spent, or none made
    Clock::time_point codeExpires_{};
    std::vector<Session> sessions_;
};

}  // namespace velsark::console
