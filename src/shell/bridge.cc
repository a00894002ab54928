#include "shell/bridge.h"

namespace larko {
namespace {

constexpr std::string_view kEmbeddedScheme = "larko:";

}  // namespace

BridgeFrame read_bridge_frame(std::string_view message) {
  const std::size_t newline = message.find('\n');
  if (newline == std::string_view::npos) return {{}, message};
  return {message.substr(0, newline), message.substr(newline + 1)};
}

PageCaller bridge_caller(std::string_view label, const BridgeFrame& frame,
                         const std::optional<ShownDocument>& shown) {
  PageCaller caller;
  caller.label = std::string(label);
  caller.current_document = shown && !frame.token.empty() && frame.token == shown->token;
  if (caller.current_document) caller.page_url = shown->url;
  caller.document = std::string(frame.token);
  return caller;
}

bool may_open(std::string_view target, std::string_view shown, std::string& shell_navigation) {
  if (!target.starts_with(kEmbeddedScheme)) return true;
  if (!shell_navigation.empty() && shell_navigation == target) {
    shell_navigation.clear();
    return true;
  }
  return shown.empty() || shown.starts_with(kEmbeddedScheme);
}

}  // namespace larko
