#include "shell/probe.h"

#include <glib.h>

#include <algorithm>
#include <exception>

#include "core/crypto.h"
#include "core/glib_ptr.h"
#include "core/log_line.h"
#include "core/loopback.h"
#include "core/text.h"
#include "shell/splash.h"
#include "shell/till_service.h"

namespace larko {
namespace {

using namespace std::chrono_literals;

constexpr char kProofHeader[] = "x-larko-shell-proof";
// 500 ms to connect, 1 s per read, 65536 bytes; and 5 s in all, so that a
// peer sending a byte a second cannot hold the probe for hours.
constexpr LoopbackLimits kHealthLimits{500ms, 1s, 5s, 65536};

constexpr auto kWaitingInterval = 400ms;
constexpr auto kShowingInterval = 2s;
constexpr auto kBackToSplashPause = 800ms;
constexpr auto kPortTakenAfter = 5s;
constexpr auto kNotStartedAfter = 20s;
// While the till screen shows: how long the port may stay silent with no
// proven agent running before the screen is taken down. Longer than a quick
// agent restart, which keeps the screen.
constexpr auto kSilentWhileShowingLimit = 10s;

constexpr char kNotStartedMessage[] =
    "The till service hasn't started yet. It keeps trying in the background. If this stays, "
    "restart the till; if it still stays, contact support.";
constexpr char kPortTakenMessage[] =
    "Another program is answering on the till service's port, so the till waits for its own "
    "service. If this stays, restart the till; if it still stays, contact support.";
constexpr char kPageEndedMessage[] =
    "The till screen stopped unexpectedly and is being loaded again.";

// Invalid sequences (and NUL bytes) become U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes) {
  if (bytes.empty()) return {};
  GUniquePtr<gchar> valid(g_utf8_make_valid(bytes.data(), static_cast<gssize>(bytes.size())));
  return std::string(valid.get());
}

}  // namespace

std::string health_request(std::string_view challenge) {
  std::string request = "GET /health HTTP/1.0\r\nHost: 127.0.0.1\r\nX-Larko-Shell-Challenge: ";
  request.append(challenge);
  request.append("\r\n\r\n");
  return request;
}

std::string shell_proof_message(std::string_view challenge, std::uint16_t port) {
  std::string message = kShellProofLabel;
  message.push_back('|');
  message.append(challenge);
  message.append("|127.0.0.1:");
  message.append(std::to_string(port));
  return message;
}

std::string shell_proof(std::string_view shell_key, std::string_view challenge,
                        std::uint16_t port) {
  return hmac_sha256_hex(shell_key, shell_proof_message(challenge, port));
}

ProbeOutcome read_health_answer(std::string_view bytes, std::string_view expected_proof) {
  const std::string text = decode_utf8_lossy(bytes);
  if (text.empty()) return ProbeOutcome::kNoAnswer;
  const HttpAnswer answer = read_http_answer(text);
  if (answer.status != 200) return ProbeOutcome::kWithoutProof;
  // The first proof header decides; later ones are not looked at.
  const std::optional<std::string_view> proof = answer.header(kProofHeader);
  if (!proof) return ProbeOutcome::kWithoutProof;
  return equal_constant_time(ascii_lower(*proof), expected_proof) ? ProbeOutcome::kProven
                                                                  : ProbeOutcome::kWithoutProof;
}

std::optional<std::string> exchange_health(std::uint16_t port, std::string_view request) {
  return loopback_exchange(port, request, kHealthLimits);
}

ProbeOutcome probe_health(std::uint16_t port, std::string_view shell_key) {
  const std::string challenge = random_hex(16);
  std::optional<std::string> answer = exchange_health(port, health_request(challenge));
  if (!answer) return ProbeOutcome::kNoAnswer;
  return read_health_answer(*answer, shell_proof(shell_key, challenge, port));
}

ProbeOutcome RealProbeEnv::probe(std::uint16_t port, std::string_view shell_key) {
  return probe_health(port, shell_key);
}

void RealProbeEnv::diagnostic(std::string_view line) { write_diagnostic(line); }

ProbeLoop::ProbeLoop(WindowSet& windows, Sidecar& sidecar, PageRecovery& recovery,
                     ProbeInputs inputs, ProbeEnv& env, Clock& clock,
                     const Environment& environment, std::stop_token stop)
    : windows_(windows),
      main_(windows.window(kMainWindow)),
      sidecar_(sidecar),
      recovery_(recovery),
      inputs_(std::move(inputs)),
      env_(env),
      clock_(clock),
      environment_(environment),
      stop_(std::move(stop)),
      till_address_(TillService{inputs_.port}.address(inputs_.screen_path)),
      wait_start_(clock.now()) {
  if (auto url = main_->current_url()) splash_address_ = *url;
}

void ProbeLoop::step() {
  if (std::optional<PageEnd> ended = recovery_.take_ended()) {
    after_page_ended(*ended);
    return;
  }
  // Read before connecting: a proof counts only for the child that was
  // running all along.
  const std::uint64_t generation = sidecar_.generation();
  const ProbeOutcome outcome = env_.probe(inputs_.port, inputs_.shell_key);
  if (outcome != ProbeOutcome::kNoAnswer) mark("the till service answered");
  switch (outcome) {
    case ProbeOutcome::kProven:
      on_proven(generation);
      return;
    case ProbeOutcome::kWithoutProof:
      sidecar_.unproven();
      if (showing_) {
        back_to_splash();
        return;
      }
      if (clock_.now() - wait_start_ > kPortTakenAfter) {
        show_port_taken();
        sleep(kWaitingInterval);
        return;
      }
      break;  // early in the wait: as if nothing answered
    case ProbeOutcome::kNoAnswer:
      break;
  }
  if (showing_) {
    // The till screen stays while the agent restarts; its own requests fail
    // until the agent is back. But a page whose origin is held by something
    // that never answers, with no proven agent behind it, must not stay.
    if (sidecar_.accepted_generation() != 0) {
      agent_seen_ = clock_.now();
      sleep(kShowingInterval);
      return;
    }
    if (clock_.now() - agent_seen_ >= kSilentWhileShowingLimit) {
      leave_silent_port();
      return;
    }
    // No agent behind the screen: look as often as while waiting, so that
    // a restarted agent's screen comes back, or a dead one goes, sooner.
    sleep(kWaitingInterval);
    return;
  }
  if (clock_.now() - wait_start_ > kNotStartedAfter)
    show_error(*main_, kNotStartedMessage, "Agent log: " + inputs_.agent_log.string());
  sleep(kWaitingInterval);
}

void ProbeLoop::on_proven(std::uint64_t generation) {
  agent_seen_ = clock_.now();
  // The agent changed while the probe waited: a request that waited in the
  // till's socket while no agent ran is answered by the next one. Its proof
  // counts for no generation and moves nothing; the next probe asks again.
  if (sidecar_.generation() != generation) return;
  sidecar_.proven(generation);
  mark("first proof");
  // Other windows whose page ended come back only from the proven agent.
  if (sidecar_.accepted_generation() != 0)
    for (const std::string& label : recovery_.take_due(clock_.now()))
      (void)windows_.window(label)->reload();
  if (!showing_) {
    // After a page ended, the next load waits for the backoff.
    if (const auto wait = recovery_.reload_at() - clock_.now(); wait > 0ms) {
      sleep(std::min(std::chrono::ceil<std::chrono::milliseconds>(wait),
                     std::chrono::milliseconds(kWaitingInterval)));
      return;
    }
    mark("till screen requested");
    (void)main_->navigate(till_address_);
    showing_ = true;
    loaded_generation_ = generation;
    if (!devtools_handled_ && environment_.get("LARKO_DEVTOOLS") == "1") {
      (void)main_->open_devtools();
      devtools_handled_ = true;
    }
    return;  // probe again at once
  }
  if (sidecar_.proven_generation() == generation && loaded_generation_ != generation) {
    env_.diagnostic("[shell] the till service restarted: loading the till screen from it again");
    (void)main_->navigate(till_address_);
    loaded_generation_ = generation;
  }
  sleep(kShowingInterval);
}

void ProbeLoop::after_page_ended(PageEnd why) {
  // The page and its trust are gone; the splash says why until the till
  // screen is loaded again from a proven agent.
  if (splash_address_) (void)main_->navigate(*splash_address_);
  showing_ = false;
  loaded_generation_ = 0;
  sleep(kBackToSplashPause);
  show_error(*main_, kPageEndedMessage,
             "The page process ended: " + std::string(page_end_reason(why)) +
                 ". Agent log: " + inputs_.agent_log.string());
}

void ProbeLoop::back_to_splash() {
  env_.diagnostic("[shell] port " + std::to_string(inputs_.port) +
                  " answered without the agent's proof: back to the splash");
  if (splash_address_) (void)main_->navigate(*splash_address_);
  wait_start_ = clock_.now();
  // The splash page needs a moment to load before it can show the message.
  sleep(kBackToSplashPause);
  show_port_taken();
  showing_ = false;
  sleep(kShowingInterval);
}

void ProbeLoop::leave_silent_port() {
  env_.diagnostic("[shell] port " + std::to_string(inputs_.port) +
                  " gave no answer and no proven agent runs: back to the splash");
  if (splash_address_) (void)main_->navigate(*splash_address_);
  wait_start_ = clock_.now();
  sleep(kBackToSplashPause);
  show_error(*main_, kNotStartedMessage, "Agent log: " + inputs_.agent_log.string());
  showing_ = false;
  sleep(kWaitingInterval);
}

void ProbeLoop::show_port_taken() {
  show_error(
      *main_, kPortTakenMessage,
      "Port " + std::to_string(inputs_.port) +
          " answered /health without this app's proof. Agent log: " + inputs_.agent_log.string());
}

void ProbeLoop::sleep(std::chrono::milliseconds duration) {
  recovery_.sleep_for(clock_, duration, stop_);
}

void ProbeLoop::mark(std::string_view what) {
  if (inputs_.trace) inputs_.trace->mark(what);
}

void ProbeLoop::run() {
  while (!stop_.stop_requested()) {
    try {
      step();
    } catch (const std::exception& error) {
      env_.diagnostic(std::string("[shell] health probe failed: ") + error.what());
      sleep(kWaitingInterval);
    }
  }
}

std::expected<void, std::string> start_probe(WindowSet& windows, ProbeInputs inputs,
                                             std::shared_ptr<Sidecar> sidecar,
                                             std::shared_ptr<PageRecovery> recovery,
                                             const Environment& environment, ThreadGroup& threads) {
  return threads.start("probe", [&windows, &environment, inputs = std::move(inputs),
                        sidecar = std::move(sidecar),
                        recovery = std::move(recovery)](std::stop_token stop) mutable {
    RealProbeEnv env;
    SystemClock clock;
    ProbeLoop loop(windows, *sidecar, *recovery, std::move(inputs), env, clock, environment,
                   std::move(stop));
    loop.run();
  });
}

}  // namespace larko
