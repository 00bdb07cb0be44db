// The HTTP face of the console: the checks every request passes and the handlers behind them.
#pragma once

#include "access.h"
#include "http_server.h"
#include "hub.h"
#include "live_state.h"
#include "logins.h"

#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace velsark::console {

// Why the run did not apply a change: the answer's status (400 a value it refused, 409 a relearn
// it cannot make, 503 it could not take it) and a one-line reason.
struct ChangeFailure {
    int status;
    std::string reason;
};
// The parameters after a change, or why the run did not apply it.
using ChangeResult = std::variant<std::vector<ParameterState>, ChangeFailure>;
// Asks whether the change took effect: nothing while it is on its way. `stopping`: answer at once.
using ChangeProgress = std::function<std::optional<ChangeResult>(bool stopping)>;

struct RouteContext {
    Logins& logins;
    const HostAllowList& hosts;
    LiveState& live;
    Hub& hub;
    std::function<ChangeProgress(ParameterChanges)> applyChanges;  // never waits
    std::function<ChangeProgress()> relearn;                       // never waits
};

constexpr size_t kMaxBody = 64 * 1024;
constexpr size_t kMaxLoginBody = 4 * 1024;

// The screen and the answers of every request. `context` outlives the server.
HttpHandlers consoleHandlers(const RouteContext& context);

}  // namespace velsark::console
