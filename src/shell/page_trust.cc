#include "shell/page_trust.h"

namespace larko {
namespace {

constexpr std::string_view kMain = kMainWindow;

}  // namespace

std::uint64_t NavigationWatcher::own_token(std::string_view url) const {
  return service_.is_own_service_url(url) ? sidecar_.accepted_generation() : 0;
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
  if (!loading_) document_token_ = page_token_;
  loading_ = true;
  committed_ = false;
  page_token_ = 0;
  // The target is the one the engine decided on, before it sent any
  // request; the generation accepted then must still be the accepted one.
  const bool claimed =
      decided_ && decided_token_ != 0 && own_token(decided_target_) == decided_token_;
  navigation_token_ = claimed ? decided_token_ : 0;
  decided_ = false;
}

void NavigationWatcher::on_redirected(std::string_view label, std::string_view target) {
  if (label != kMain) return;
  // Any step off the proven service ends the navigation's claim.
  const std::uint64_t token = navigation_token_;
  if (token == 0 || own_token(target) != token) navigation_token_ = 0;
}

void NavigationWatcher::on_committed(std::string_view label, std::string_view url) {
  if (label != kMain) return;
  // A new document: whatever the old one had is gone with it.
  page_token_ = 0;
  document_token_ = 0;
  committed_ = true;
  const std::uint64_t token = navigation_token_;
  committed_token_ = token != 0 && own_token(url) == token ? token : 0;
}

void NavigationWatcher::on_finished(std::string_view label, std::string_view url) {
  if (label != kMain) return;
  loading_ = false;
  const std::uint64_t token = committed_ ? committed_token_ : document_token_;
  const bool trusted = token != 0 && own_token(url) == token;
  page_token_ = trusted ? token : 0;
  document_token_ = trusted ? token : 0;
}

void NavigationWatcher::on_process_ended(std::string_view label) {
  if (label != kMain) return;
  page_token_ = 0;
  navigation_token_ = 0;
  decided_ = false;
  document_token_ = 0;
  loading_ = false;
  committed_ = false;
  committed_token_ = 0;
}

std::optional<std::string> NavigationWatcher::trusts(const CommandCall& call) const {
  if (call.label == kMain && page_token_ != 0 && sidecar_.accepted_generation() == page_token_ &&
      call.page_url && service_.is_own_service_url(*call.page_url))
    return std::nullopt;
  return std::string(kUntrustedScreen);
}

}  // namespace larko
