// The HTTP face of the console: the checks every request passes and the handlers behind them.
#pragma once

#include "access.h"
#include "hub.h"
#include "live_state.h"

#include <httplib.h>

#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace velsark::console {

// The parameters after a change, or a one-line reason why the run did not apply it.
using ChangeResult = std::variant<std::vector<ParameterState>, std::string>;

struct RouteContext {
    std::optional<std::string> token;
    const HostAllowList& hosts;
    std::string cookieName;  // carries the token once a page was opened with ?token=
    LiveState& live;
    Hub& hub;
    std::function<ChangeResult(ParameterChanges)> applyChanges;
};

constexpr size_t kMaxBody = 64 * 1024;

// Installs the checks, the page, the API and the event stream. `context` outlives the server.
void installRoutes(httplib::Server& http, const RouteContext& context);

}  // namespace velsark::console
