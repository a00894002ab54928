#include "shell/page_trust.h"

namespace larko {
namespace {

constexpr std::string_view kMain = "main";

}  // namespace

std::uint64_t NavigationWatcher::own_token(std::string_view url) {
  return sidecar_.is_own_service_url(url) ? sidecar_.accepted_generation() : 0;
}

void NavigationWatcher::on_decision(std::string_view label, std::string_view target) {
  if (label != kMain) return;
  decided_target_ = std::string(target);
  decided_token_ = own_token(target);
  decided_ = true;
}

void NavigationWatcher::on_started(std::string_view label) {
  if (label != kMain) return;
  // A load that replaces a load still in progress keeps what the shown
  // document had; page_token is already 0 then.
  if (!loading_) document_token_ = sidecar_.page_token.load();
  loading_ = true;
  committed_ = false;
  sidecar_.page_token.store(0);
  // The target is the one the engine decided on, before it sent any
  // request; the generation accepted then must still be the accepted one.
  const bool claimed =
      decided_ && decided_token_ != 0 && own_token(decided_target_) == decided_token_;
  sidecar_.navigation_token.store(claimed ? decided_token_ : 0);
  decided_ = false;
}

void NavigationWatcher::on_redirected(std::string_view label, std::string_view target) {
  if (label != kMain) return;
  // Any step off the proven service ends the navigation's claim.
  const std::uint64_t token = sidecar_.navigation_token.load();
  if (token == 0 || own_token(target) != token) sidecar_.navigation_token.store(0);
}

void NavigationWatcher::on_committed(std::string_view label, std::string_view url) {
  if (label != kMain) return;
  // A new document: whatever the old one had is gone with it.
  sidecar_.page_token.store(0);
  document_token_ = 0;
  committed_ = true;
  const std::uint64_t token = sidecar_.navigation_token.load();
  committed_token_ = token != 0 && own_token(url) == token ? token : 0;
}

void NavigationWatcher::on_finished(std::string_view label, std::string_view url) {
  if (label != kMain) return;
  loading_ = false;
  const std::uint64_t token = committed_ ? committed_token_ : document_token_;
  const bool trusted = token != 0 && own_token(url) == token;
  sidecar_.page_token.store(trusted ? token : 0);
  document_token_ = trusted ? token : 0;
}

void NavigationWatcher::on_process_ended(std::string_view label) {
  if (label != kMain) return;
  sidecar_.page_token.store(0);
  sidecar_.navigation_token.store(0);
  decided_ = false;
  document_token_ = 0;
  loading_ = false;
  committed_ = false;
  committed_token_ = 0;
}

std::optional<std::string> guard_command(Sidecar& sidecar, const CommandCall& call) {
  const std::uint64_t page = sidecar.page_token.load();
  if (call.label == kMain && page != 0 && sidecar.accepted_generation() == page && call.page_url &&
      sidecar.is_own_service_url(*call.page_url))
    return std::nullopt;
  return std::string(kUntrustedScreen);
}

}  // namespace larko
