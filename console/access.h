// Who may use the console: loopback bindings, the token, the Host allow-list and the Origin rule.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace velsark::console {

// A numeric address in 127.0.0.0/8 or ::1 (IPv6 may be in brackets; IPv4-mapped forms count).
bool isLoopbackAddress(const std::string& address);
// True when every address the name resolves to is loopback. Throws when it does not resolve.
bool bindsLoopback(const std::string& host);

// The token for a binding, or nothing when none is needed: read from tokenFile when one is named
// (on any binding), else, off loopback, from VELSARK_SERVE_TOKEN or freshly generated. Throws with a
// one-line reason for an unreadable or malformed file.
std::optional<std::string> chooseToken(const std::string& tokenFile, bool loopback);
std::string generatedToken();  // 128 bits from getrandom, as hex
// Compares in time that depends only on the length of `expected`.
bool sameToken(std::string_view given, std::string_view expected);

// The name part of a Host header (no port, lower case, IPv6 without brackets); nothing when malformed.
std::optional<std::string> hostNameOf(std::string_view hostHeader);
// An Origin ("http://host[:port]" or https) that names exactly the Host the request was sent to.
bool originMatchesHost(std::string_view origin, std::string_view hostHeader);

// The names a request's Host may carry: loopback names and addresses, this machine's hostname and
// interface addresses, the bind host, and the extra names the user allowed.
class HostAllowList {
public:
    HostAllowList(const std::string& bindHost, const std::vector<std::string>& extra);
    bool allows(std::string_view hostHeader) const;

private:
    std::set<std::string> names_;
};

// A text safe to echo in a one-line reason: printable ASCII, at most 80 characters.
std::string printable(std::string_view text);

}  // namespace velsark::console
