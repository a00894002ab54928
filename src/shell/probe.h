#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/env.h"
#include "core/start_trace.h"
#include "core/thread_group.h"
#include "shell/page_recovery.h"
#include "shell/sidecar.h"
#include "shell/window_shell.h"

namespace larko {

// ---- The health exchange ---------------------------------------------------

/// The fixed label that starts the proof text; the device agent uses the same.
inline constexpr char kShellProofLabel[] = "larko-shell-proof1";

/// What one health request found on the till service port.
enum class ProbeOutcome { kNoAnswer, kWithoutProof, kProven };

/// The exact bytes of a health request carrying `challenge`.
std::string health_request(std::string_view challenge);

/// The text the proof is computed over: label, challenge and
/// "127.0.0.1:{port}" joined with "|".
std::string shell_proof_message(std::string_view challenge, std::uint16_t port);

/// The proof the shell's own device agent answers with: HMAC-SHA256 keyed
/// with the shell key's text, as 64 lowercase hexadecimal digits.
std::string shell_proof(std::string_view shell_key, std::string_view challenge, std::uint16_t port);

/// Reads what the service sent back (possibly cut short) against the proof
/// expected for this request's challenge.
ProbeOutcome read_health_answer(std::string_view bytes, std::string_view expected_proof);

/// Sends `request` on a fresh connection to 127.0.0.1:`port` (500 ms to
/// connect, 1 s per read, 5 s in all) and gives what came back, at most
/// 65536 bytes, up to the peer's close, a failed read or a limit. Nothing
/// when no connection could be made or the request could not be sent.
std::optional<std::string> exchange_health(std::uint16_t port, std::string_view request);

/// One health probe with a fresh challenge.
ProbeOutcome probe_health(std::uint16_t port, std::string_view shell_key);

// ---- The probe loop ----------------------------------------------------------

/// What the start-up sequence hands to the probe thread.
struct ProbeInputs {
  std::uint16_t port = 0;
  std::filesystem::path agent_log;  ///< shown to support in the messages
  std::string screen_path;          ///< the station's screen path, starting with "/"
  std::string shell_key;
  /// Notes the first answer, the first proof and the till screen's request
  /// when set; it must outlive the loop.
  StartTrace* trace = nullptr;
};

/// The outside world of the probe loop besides time: the network and
/// standard error, so its states are checked without either.
class ProbeEnv {
 public:
  virtual ~ProbeEnv() = default;
  virtual ProbeOutcome probe(std::uint16_t port, std::string_view shell_key) = 0;
  /// Writes one diagnostic line (without its line feed) to standard error.
  virtual void diagnostic(std::string_view line) = 0;
};

/// probe_health and standard error.
class RealProbeEnv final : public ProbeEnv {
 public:
  ProbeOutcome probe(std::uint16_t port, std::string_view shell_key) override;
  void diagnostic(std::string_view line) override;
};

/// The probe loop's state and one turn of it at a time: probe, then move the
/// main window, record `proven_generation`, show messages and sleep as the
/// outcome asks. Holds references only; all of them must outlive it.
class ProbeLoop {
 public:
  /// Reads the main window's address now: it is where the window goes back
  /// to when another program answers or the page ends. `environment` gives
  /// LARKO_DEVTOOLS. Its sleeps are on `clock`, and end early when `stop`
  /// is requested or the till screen's page ends.
  ProbeLoop(WindowSet& windows, Sidecar& sidecar, PageRecovery& recovery, ProbeInputs inputs,
            ProbeEnv& env, Clock& clock, const Environment& environment, std::stop_token stop);

  /// One probe and what follows from it, including its sleep.
  void step();
  /// Steps until the stop is requested; a failure inside a step is logged
  /// and the loop goes on.
  void run();

  bool showing() const { return showing_; }
  const std::string& till_screen_address() const { return till_address_; }

 private:
  void on_proven(std::uint64_t generation);
  void after_page_ended(PageEnd why);
  void back_to_splash();
  void leave_silent_port();
  void show_port_taken();
  void sleep(std::chrono::milliseconds duration);
  void mark(std::string_view what);

  WindowSet& windows_;
  const std::unique_ptr<ShellWindow> main_;  ///< the till window
  Sidecar& sidecar_;
  PageRecovery& recovery_;
  ProbeInputs inputs_;
  ProbeEnv& env_;
  Clock& clock_;
  const Environment& environment_;
  std::stop_token stop_;
  std::string till_address_;
  std::optional<std::string> splash_address_;

  bool showing_ = false;
  std::chrono::steady_clock::time_point wait_start_;
  std::uint64_t loaded_generation_ = 0;
  bool devtools_handled_ = false;
  /// When a proven agent was last seen running: a till screen with none
  /// behind it and a silent port is taken down 10 s after that.
  std::chrono::steady_clock::time_point agent_seen_;
};

/// Starts the probe loop on a thread of `threads` with the real environment
/// and returns at once. It runs until the group stops, which cuts its sleeps
/// short; `windows` must stay valid until then. The thread shares ownership of
/// the sidecar and the page recovery and owns `inputs`. Fails only when the
/// thread cannot be started.
std::expected<void, std::string> start_probe(WindowSet& windows, ProbeInputs inputs,
                                             std::shared_ptr<Sidecar> sidecar,
                                             std::shared_ptr<PageRecovery> recovery,
                                             const Environment& environment, ThreadGroup& threads);

}  // namespace larko
