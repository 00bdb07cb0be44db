// Loopback tests, token choice and comparison, and the Host and Origin checks.
#include "access.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

namespace velsark::console {
namespace {

// The unsigned char parameter matters: std::tolower is undefined for negative values, which a
// plain char above 0x7f can be.
std::string lowered(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// Turns "[::1]" into "::1", the form inet_pton accepts; text without both brackets comes back
// unchanged.
std::string unbracketed(const std::string& host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
    return host;
}

bool loopbackV4(const in_addr& a) { return (ntohl(a.s_addr) >> 24) == 127; }

bool loopbackV6(const in6_addr& a) { return IN6_IS_ADDR_LOOPBACK(&a) || (IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr[12] == 127); }

bool loopbackSockaddr(const sockaddr* address) {
    if (address->sa_family == AF_INET) return loopbackV4(reinterpret_cast<const sockaddr_in*>(address)->sin_addr);
    if (address->sa_family == AF_INET6) return loopbackV6(reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr);
    return false;
}

// IPv6 literals in one canonical text, so that "::1" and "0:0::1" meet; other names unchanged.
std::string canonicalName(const std::string& name) {
    in6_addr v6{};
    if (inet_pton(AF_INET6, name.c_str(), &v6) == 1) {
        char text[INET6_ADDRSTRLEN];
        if (inet_ntop(AF_INET6, &v6, text, sizeof text) != nullptr) return text;
    }
    return name;
}

bool tokenCharacter(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '~' || c == '-';
}

// Surrounding whitespace is trimmed before the checks, so a file ending in a newline works.
// Whitespace inside the token is refused.
std::string tokenFromFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) throw std::runtime_error("cannot read token file " + path + ": " + std::strerror(errno));
    std::ostringstream text;
    text << file.rdbuf();
    std::string token = text.str();
    while (!token.empty() && std::isspace(static_cast<unsigned char>(token.back()))) token.pop_back();
    // For an empty token find_first_not_of returns npos, and the min turns that into a valid count
    // of 0.
    token.erase(0, std::min(token.size(), token.find_first_not_of(" \t\r\n")));
    if (token.empty()) throw std::runtime_error("token file " + path + " is empty");
    if (token.size() > 256) throw std::runtime_error("token file " + path + " holds more than 256 characters");
    if (!std::all_of(token.begin(), token.end(), tokenCharacter))
        throw std::runtime_error("token file " + path + ": a token may hold only letters, digits and . _ ~ -");
    return token;
}

}  // namespace

// Reads address literals only and resolves nothing, so "localhost" gives false here.
bool isLoopbackAddress(const std::string& address) {
    const std::string bare = unbracketed(address);
    in_addr v4{};
    if (inet_pton(AF_INET, bare.c_str(), &v4) == 1) return loopbackV4(v4);
    in6_addr v6{};
    if (inet_pton(AF_INET6, bare.c_str(), &v6) == 1) return loopbackV6(v6);
    return false;
}

// Resolves the name and answers true only if every address found is loopback; one outside address
// makes it false. A name that cannot be resolved throws, so the caller never gets a guess.
bool bindsLoopback(const std::string& host) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* found = nullptr;
    const int status = getaddrinfo(unbracketed(host).c_str(), nullptr, &hints, &found);
    if (status != 0) throw std::runtime_error("cannot resolve console host \"" + printable(host) + "\": " + gai_strerror(status));
    // Frees the list on both returns below.
    std::unique_ptr<addrinfo, void (*)(addrinfo*)> owner(found, freeaddrinfo);
    for (const addrinfo* a = found; a != nullptr; a = a->ai_next)
        if (!loopbackSockaddr(a->ai_addr)) return false;
    return true;
}

std::string generatedToken() {
    unsigned char bytes[16];
    size_t filled = 0;
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
    // continues from what is already filled.
    while (filled < sizeof bytes) {
        const ssize_t got = getrandom(bytes + filled, sizeof bytes - filled, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) throw std::runtime_error(std::string("cannot generate a console token: getrandom: ") + std::strerror(errno));
        filled += static_cast<size_t>(got);
    }
    static const char digits[] = "0123456789abcdef";
    std::string token;
    for (unsigned char b : bytes) {
        // High half first: byte 0xa7 becomes "a7", and 16 bytes make 32 characters.
        token += digits[b >> 4];
        token += digits[b & 15];
    }
    return token;
}

// The first source that applies wins: the token file, even on loopback; then no token at all for
// loopback; then the environment; then a fresh random token. On loopback the environment variable
// is therefore not consulted. A bad file or variable throws and does not fall through to the next
// source.
std::optional<std::string> chooseToken(const std::string& tokenFile, bool loopback) {
    if (!tokenFile.empty()) return tokenFromFile(tokenFile);
    if (loopback) return std::nullopt;
    const char* fromEnvironment = std::getenv("VELSARK_SERVE_TOKEN");
    // A variable set to nothing counts as unset.
    if (fromEnvironment != nullptr && *fromEnvironment != '\0') {
        const std::string token = fromEnvironment;
        if (!std::all_of(token.begin(), token.end(), tokenCharacter) || token.size() > 256)
            throw std::runtime_error("VELSARK_SERVE_TOKEN may hold only letters, digits and . _ ~ - (at most 256)");
        return token;
    }
    return generatedToken();
}

// Walks the full expected length without stopping at the first mismatch, so the time taken does
// not tell how many leading characters were right. Differences are only ORed in, so none can be
// undone: "abc" against "abd" leaves 7, and a wrong length starts at 1.
bool sameToken(std::string_view given, std::string_view expected) {
    unsigned difference = given.size() == expected.size() ? 0u : 1u;
    for (size_t i = 0; i < expected.size(); ++i) {
        const unsigned char g = i < given.size() ? static_cast<unsigned char>(given[i]) : 0u;
        difference |= g ^ static_cast<unsigned char>(expected[i]);
    }
    return difference == 0;
}

// Splits a Host header into name and port, checks both and returns only the name:
// "Example.com:8080" gives "example.com" and "[0:0::1]:80" gives "::1". Malformed input gives
// nullopt.
std::optional<std::string> hostNameOf(std::string_view hostHeader) {
    std::string_view name = hostHeader, port;
    if (!name.empty() && name.front() == '[') {
        const size_t close = name.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        const std::string_view rest = name.substr(close + 1);
        // After the bracket comes either nothing or a colon with a port; "[::1]x" and "[::1]:" are
        // refused.
        if (!rest.empty() && (rest.front() != ':' || rest.size() == 1)) return std::nullopt;
        port = rest.empty() ? rest : rest.substr(1);
        name = name.substr(1, close - 1);
        if (name.find(':') == std::string_view::npos) return std::nullopt;  // brackets hold IPv6 only
    } else {
        const size_t colon = name.find(':');
        if (colon != std::string_view::npos) {
            port = name.substr(colon + 1);
            name = name.substr(0, colon);
            if (port.empty() || port.find(':') != std::string_view::npos) return std::nullopt;  // bare IPv6 too
        }
    }
    if (name.empty() || port.size() > 5) return std::nullopt;
    for (char c : port)
        if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
    // The colon is allowed for bracketed IPv6; in the other branch the name was already cut at its
    // first colon.
    for (char c : name)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_' || c == ':')) return std::nullopt;
    return canonicalName(lowered(name));
}

bool originMatchesHost(std::string_view origin, std::string_view hostHeader) {
    for (std::string_view scheme : {std::string_view("http://"), std::string_view("https://")}) {
        if (origin.size() > scheme.size() && lowered(origin.substr(0, scheme.size())) == scheme)
            return lowered(origin.substr(scheme.size())) == lowered(hostHeader);
    }
    return false;
}

// Collects the names once, at construction; an interface address gained later is not added.
// Entries are stored in the form hostNameOf returns, because allows compares them exactly.
HostAllowList::HostAllowList(const std::string& bindHost, const std::vector<std::string>& extra) {
    for (const char* name : {"localhost", "ip6-localhost", "ip6-loopback"}) names_.insert(name);
    const std::string bound = canonicalName(lowered(unbracketed(bindHost)));
    // The wildcard addresses mean "listen everywhere" and name no particular host, so they are
    // left out.
    if (bound != "0.0.0.0" && bound != "::") names_.insert(bound);
    char hostname[256] = {};
    // The size passed is one less than the zeroed buffer, so the text stays terminated even if the
    // name is truncated.
    if (gethostname(hostname, sizeof hostname - 1) == 0 && hostname[0] != '\0') names_.insert(lowered(hostname));
    ifaddrs* interfaces = nullptr;
    if (getifaddrs(&interfaces) == 0) {
        for (const ifaddrs* i = interfaces; i != nullptr; i = i->ifa_next) {
            // getifaddrs may list an interface without an address, so the null test must come
            // before the family is read.
            if (i->ifa_addr == nullptr || (i->ifa_addr->sa_family != AF_INET && i->ifa_addr->sa_family != AF_INET6)) continue;
            char text[INET6_ADDRSTRLEN] = {};
            const void* raw = i->ifa_addr->sa_family == AF_INET
                                  ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr)
                                  : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr);
            if (inet_ntop(i->ifa_addr->sa_family, raw, text, sizeof text) != nullptr) names_.insert(text);
        }
        freeifaddrs(interfaces);
    }
    for (const std::string& name : extra) {
        // Extras follow the Host header's rules: a port is dropped, and an IPv6 address needs its
        // brackets.
        const auto parsed = hostNameOf(name);
        if (!parsed) throw std::runtime_error("allowed host \"" + printable(name) + "\" is not a host name");
        names_.insert(*parsed);
    }
}

bool HostAllowList::allows(std::string_view hostHeader) const {
    const auto name = hostNameOf(hostHeader);
    if (!name) return false;
    return isLoopbackAddress(*name) || names_.count(*name) != 0;
}

// Makes outside text fit for an error message: bytes beyond printable ASCII become "?", so line
// breaks and terminal codes cannot get through, and the result is at most 83 characters.
std::string printable(std::string_view text) {
    std::string out;
    for (char c : text.substr(0, 80)) out += (c >= 0x20 && c < 0x7f) ? c : '?';
    if (text.size() > 80) out += "...";
    return out;
}

}  // namespace velsark::console
