#include "shell/splash.h"

#include "core/json.h"

namespace larko {

std::string show_error_script(std::string_view text, std::string_view details) {
  return "window.showError(" + to_compact_json(Json(std::string(text))) + ", " +
         to_compact_json(Json(std::string(details))) + ")";
}

void show_error(WindowShell& shell, std::string_view text, std::string_view details) {
  (void)shell.evaluate_script("main", show_error_script(text, details));
}

}  // namespace larko
