#pragma once

#include <string>
#include <string_view>

#include "shell/window_shell.h"

namespace larko {

/// The script that calls the splash page's window.showError with two JSON
/// strings, so quotes, line breaks, "</script>" and U+2028 reach the page as
/// text.
std::string show_error_script(std::string_view text, std::string_view details);

/// Shows a message and details for support on the splash page of `main`,
/// the till window. Errors of the evaluation are ignored.
void show_error(ShellWindow& main, std::string_view text, std::string_view details);

}  // namespace larko
