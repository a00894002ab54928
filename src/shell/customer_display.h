#pragma once

#include "core/json.h"
#include "shell/window_shell.h"

namespace larko {

/// Opens or closes the customer-facing window "customer" showing the till
/// service's customer display page: full screen and borderless on another
/// monitor when there is one, else an ordinary window beside the till.
/// Answers {"screen": "second" | "window" | "closed"} or an error text.
CommandResult customer_display(WindowSet& windows, Displays& displays, const Json& args);

}  // namespace larko
