#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "shell/sidecar.h"
#include "shell/till_service.h"
#include "shell/window_shell.h"

namespace larko {

/// The refusal a guarded command gets from a page that is not trusted.
inline constexpr char kUntrustedScreen[] =
    "This screen did not come from this till's own service. Restart the till app.";

/// The navigation watcher of the main window. Trust belongs to the document
/// that is really shown: it is granted only when a navigation that aimed at
/// the proven own service commits a new document there and finishes loading
/// while the same device-agent generation is still accepted. A navigation
/// that fails, is cancelled or never commits (an answer without content, a
/// download, `window.stop()`) grants nothing and leaves the document that
/// stays with the trust it had. Events of other windows are ignored. Used on
/// the window's thread only.
class NavigationWatcher {
 public:
  explicit NavigationWatcher(Sidecar& sidecar) : sidecar_(sidecar) {}

  /// The till service whose pages may be trusted, once a configuration has
  /// loaded (start-up). Before that no page is.
  void set_service(TillService service) { service_ = service; }
  const TillService& service() const { return service_; }

  /// The engine asks whether a navigation to `target` may start, in the main
  /// frame or a frame inside it (the engine does not tell which).
  void on_decision(std::string_view label, std::string_view target);
  /// The main frame started loading. Its target is the last decision's: the
  /// engine does not tell the provisional address reliably at this point.
  void on_started(std::string_view label);
  /// The main frame's load was redirected to `target`.
  void on_redirected(std::string_view label, std::string_view target);
  /// A new document was committed at `url`; the old one is gone.
  void on_committed(std::string_view label, std::string_view url);
  /// The main frame's load ended (loaded, failed or cancelled) at `url`.
  void on_finished(std::string_view label, std::string_view url);
  /// The page's process ended: its document, and any load under way, are
  /// gone with it.
  void on_process_ended(std::string_view label);

  /// The command guard for guarded commands: nothing when the call comes
  /// from the trusted till screen in the main window, else the refusal.
  std::optional<std::string> trusts(const CommandCall& call) const;
  /// The accepted generation the main window's document was confirmed for
  /// when it finished loading; 0 for none.
  std::uint64_t page_token() const { return page_token_; }
  /// The accepted generation when the current navigation began, 0 when it
  /// did not aim at the own till service.
  std::uint64_t navigation_token() const { return navigation_token_; }

 private:
  std::uint64_t own_token(std::string_view url) const;

  Sidecar& sidecar_;
  TillService service_;
  std::uint64_t navigation_token_ = 0;
  std::uint64_t page_token_ = 0;
  /// The last navigation decision since the last load started: its target
  /// and the accepted generation then, before any request went out.
  bool decided_ = false;
  std::string decided_target_;
  std::uint64_t decided_token_ = 0;
  /// The trust of the document shown when the current load started; it
  /// keeps it when the load commits nothing.
  std::uint64_t document_token_ = 0;
  bool loading_ = false;
  bool committed_ = false;
  std::uint64_t committed_token_ = 0;
};


}  // namespace larko
