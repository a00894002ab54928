#include "shell/splash.h"

#include "core/json.h"

namespace larko {

namespace {

// A JSON string literal that is also safe as script text: U+2028 and U+2029
// are escaped like the other line breaks.
std::string script_string(std::string_view text) {
  std::string json = to_compact_json(Json(std::string(text)));
  std::string out;
  out.reserve(json.size());
  for (std::size_t i = 0; i < json.size(); ++i) {
    if (json.compare(i, 3, "\xE2\x80\xA8") == 0) {
      out += "\\u2028";
      i += 2;
    } else if (json.compare(i, 3, "\xE2\x80\xA9") == 0) {
      out += "\\u2029";
      i += 2;
    } else {
      out += json[i];
    }
  }
  return out;
}

}  // namespace

std::string show_error_script(std::string_view text, std::string_view details) {
  return "window.showError(" + script_string(text) + ", " + script_string(details) + ")";
}

void show_error(ShellWindow& main, std::string_view text, std::string_view details) {
  (void)main.evaluate_script(show_error_script(text, details));
}

}  // namespace larko
