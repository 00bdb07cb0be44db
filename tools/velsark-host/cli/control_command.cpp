// velsark-host control: one request to a running run's control port, and its reply on stdout. The
// verbs are the control port's own table (live::controlVerbs), so a request the port learns is a
// verb here without more.
#include "cli.h"

#include "hostkit.h"
#include "live.h"
#include "report/report.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace velsark::host {
namespace {

// "PORT" alone is on this machine.
live::Target controlTarget(const std::string& text) {
    const bool portOnly = !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
    try {
        return live::resolveTarget(portOnly ? "127.0.0.1:" + text : text, 0);
    } catch (const std::invalid_argument& error) {
        throw HostError(std::string("control: ") + error.what(), kExitUsage);
    }
}

// The whole text has to be a number: "0.5" passes, "0.5x" is refused because strtod stops before
// the end. "nan" and "inf" are numbers to strtod, so they pass too.
double valueOf(const std::string& text) {
    char* end = nullptr;
    errno = 0;
    // For an empty text strtod is not called and `end` stays null, so the check below asks about
    // the empty text and the null before it reads *end.
    const double value = text.empty() ? 0.0 : std::strtod(text.c_str(), &end);
    if (text.empty() || end == nullptr || *end != '\0') throw HostError("control: VALUE is not a number: \"" + text + "\"", kExitUsage);
    return value;
}

// The values that are not finite are spelled out here, so floatText is given finite numbers only.
std::string valueText(float value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    return hostkit::floatText(value);
}

}  // namespace

std::string controlVerbsHelp() {
    std::string text = "verbs:\n";
    for (const live::ControlVerb& v : live::controlVerbs()) {
        std::string call = std::string(v.word) + (*v.usage != '\0' ? " " : "") + v.usage;
        // Pads to a column of 20 so that the meanings line up; a call of 19 characters or more
        // gets two spaces instead, so it never runs into its meaning.
        call.resize(std::max<size_t>(call.size() + 2, 20), ' ');
        text += "  " + call + v.meaning + "\n";
    }
    return text;
}

int runControl(const ControlCall& options) {
    const live::ControlVerb* verb = live::verbNamed(options.verb);
    if (verb == nullptr) throw HostError("control: no verb \"" + options.verb + "\" (see velsark-host control --help)", kExitUsage);
    const size_t wanted = verb->arguments == live::Arguments::kNone ? 0 : verb->arguments == live::Arguments::kName ? 1 : 2;
    // The indexing of `arguments` below relies on this exact count. It is checked before the
    // address is resolved or the token file is read.
    if (options.arguments.size() != wanted)
        throw HostError("control " + std::string(verb->word) + (wanted == 0 ? " takes nothing more" : std::string(" takes ") + verb->usage),
                        kExitUsage);
    const live::Target target = controlTarget(options.address);
    std::string token;
    if (!options.tokenFile.empty()) {
        try {
            token = live::readTokenFile(options.tokenFile);
        } catch (const std::invalid_argument& error) {
            throw HostError(std::string("control: ") + error.what(), kExitUsage);
        }
    }
    const std::string name = wanted > 0 ? options.arguments[0] : std::string();
    const double value = wanted > 1 ? valueOf(options.arguments[1]) : 0.0;

    const std::vector<uint8_t> request = live::controlRequest(*verb, token, name, value);
    // Rounded up, so a fraction of a millisecond never shortens the wait: 0.0015 s becomes 2 ms.
    const auto timeout = std::chrono::milliseconds(static_cast<long long>(std::ceil(options.timeout * 1000)));
    const std::optional<std::vector<uint8_t>> reply = live::exchange(target, request, timeout);
    live::ControlReply read;
    // Silence and a reply that cannot be read end the same way, as a failure; a reply that lists
    // errors is a refusal and gets the usage status below.
    if (!reply || !live::readControlReply(reply->data(), reply->size(), read))
        throw HostError("no reply: wrong token, wrong port, or no run listening", kExitFailure);
    if (!read.errors.empty()) throw HostError("the run refused it: " + read.errors.front(), kExitUsage);
    for (const live::ParameterValue& v : read.values)
        std::printf("%s=%s (%s)\n", v.name.c_str(), valueText(v.value).c_str(), v.display.c_str());
    std::fflush(stdout);
    return kExitSuccess;
}

}  // namespace velsark::host
