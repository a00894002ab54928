#include "shell/page_trust.h"

#include <array>

namespace larko {

void on_navigation_started(Sidecar& sidecar, std::string_view label, std::string_view target) {
  if (label != "main") return;
  sidecar.page_token.store(0);
  sidecar.navigation_token.store(
      sidecar.is_own_service_url(target) ? sidecar.accepted_generation() : 0);
}

void on_load_finished(Sidecar& sidecar, std::string_view label, std::string_view url) {
  if (label != "main") return;
  const std::uint64_t token = sidecar.navigation_token.load();
  const bool trusted =
      token != 0 && sidecar.is_own_service_url(url) && sidecar.accepted_generation() == token;
  sidecar.page_token.store(trusted ? token : 0);
}

bool is_guarded_command(std::string_view command) {
  constexpr std::array<std::string_view, 6> guarded = {
      "reset_device",      "update_status",    "update_now",
      "fingerprint_allow", "customer_display", "restart_app"};
  for (std::string_view name : guarded)
    if (name == command) return true;
  return false;
}

std::optional<std::string> guard_command(Sidecar& sidecar, const CommandCall& call) {
  if (!is_guarded_command(call.command)) return std::nullopt;
  const std::uint64_t page = sidecar.page_token.load();
  if (call.label == "main" && page != 0 && sidecar.accepted_generation() == page &&
      call.page_url && sidecar.is_own_service_url(*call.page_url))
    return std::nullopt;
  return std::string(kUntrustedScreen);
}

}  // namespace larko
