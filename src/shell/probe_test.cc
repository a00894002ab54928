#include "shell/probe.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <deque>
#include <functional>
#include <thread>

#include "core/crypto.h"
#include "core/files.h"
#include "core/json.h"
#include "shell/splash.h"
#include "shell/supervisor.h"
#include "shell/till_service.h"
#include "shell/testing/fake_window_shell.h"
#include "testing/fake_clock.h"
#include "testing/temp_dir.h"

namespace larko {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using testing::FakeWindowShell;

constexpr char kKey[] = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// ---- The proof ---------------------------------------------------------------------

TEST(ShellProof, MatchesTheSharedVectors) {
  auto text = read_file(LARKO_SHELL_PROOF_VECTORS, 1 << 20);
  ASSERT_TRUE(text) << text.error().text;
  auto vectors = parse_json(*text);
  ASSERT_TRUE(vectors) << vectors.error();
  EXPECT_EQ((*vectors)["label"], kShellProofLabel);
  ASSERT_FALSE((*vectors)["cases"].empty());
  for (const Json& c : (*vectors)["cases"]) {
    const std::string key = c["key"], challenge = c["challenge"];
    const std::uint16_t port = c["port"];
    EXPECT_EQ(shell_proof_message(challenge, port), c["message"]);
    EXPECT_EQ(shell_proof(key, challenge, port), c["proof"]) << c["message"];
  }
}

// ---- Reading an answer ---------------------------------------------------------------

TEST(ProbeReading, AnswersTable) {
  const std::string challenge = "00112233445566778899aabbccddeeff";
  const std::string proof = shell_proof(kKey, challenge, 7101);
  std::string upper = proof;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string wrong = shell_proof("another key", challenge, 7101);
  const std::string ok = "HTTP/1.1 200 OK\r\n";

  struct Case {
    const char* name;
    std::string answer;
    ProbeOutcome outcome;
  };
  using enum ProbeOutcome;
  const std::vector<Case> cases = {
      {"proof header", ok + "x-larko-shell-proof: " + proof + "\r\n\r\n", kProven},
      {"HTTP/1.0", "HTTP/1.0 200 OK\r\nx-larko-shell-proof: " + proof + "\r\n\r\n", kProven},
      {"upper-case name and digits", ok + "X-LARKO-SHELL-PROOF: " + upper + "\r\n\r\n", kProven},
      {"white space around name and value",
       ok + "Content-Type: text/plain\r\n \tX-Larko-Shell-Proof \t:  " + proof + " \t\r\n\r\nok",
       kProven},
      {"bare line feeds, no blank line", "HTTP/1.1 200 OK\nx-larko-shell-proof: " + proof, kProven},
      {"line without colon skipped", ok + "x-larko-shell-proof\r\nx-larko-shell-proof:" + proof,
       kProven},
      {"invalid UTF-8 elsewhere", ok + "X-Junk: \xff\xfe\x80\r\nx-larko-shell-proof: " + proof,
       kProven},
      {"status 204", "HTTP/1.1 204 No Content\r\nx-larko-shell-proof: " + proof + "\r\n\r\n",
       kWithoutProof},
      {"HTTP/2", "HTTP/2 200\r\nx-larko-shell-proof: " + proof + "\r\n\r\n", kWithoutProof},
      {"first matching header decides",
       ok + "x-larko-shell-proof: " + wrong + "\r\nx-larko-shell-proof: " + proof + "\r\n\r\n",
       kWithoutProof},
      {"proof in the body", ok + "Server: x\r\n\r\nx-larko-shell-proof: " + proof + "\r\n",
       kWithoutProof},
      {"wrong proof", ok + "x-larko-shell-proof: " + wrong + "\r\n\r\n", kWithoutProof},
      {"proof cut short", ok + "x-larko-shell-proof: " + proof.substr(0, 40), kWithoutProof},
      {"similar header name", ok + "x-larko-shell-proofs: " + proof + "\r\n\r\n", kWithoutProof},
      {"no proof header", ok + "Content-Length: 2\r\n\r\nok", kWithoutProof},
      {"status line only", "HTTP/1.1 200", kWithoutProof},
      {"short answer", "HTTP/1.1 20", kWithoutProof},
      {"one byte", "H", kWithoutProof},
      {"not UTF-8 at all", "\xff\xfe\xfd", kWithoutProof},
      {"empty answer", "", kNoAnswer},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(read_health_answer(c.answer, proof), c.outcome) << c.name;
  }
}

// ---- Real sockets ---------------------------------------------------------------------

/// A server on 127.0.0.1 that takes one connection, reads the request up to
/// its blank line, sends `respond(request)` and then either closes or stays
/// silent until the client goes.
class OneShotServer {
 public:
  OneShotServer(std::function<std::string(const std::string&)> respond, bool close_after)
      : respond_(std::move(respond)), close_after_(close_after) {
    listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_.get(), 1) != 0 ||
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
      throw std::runtime_error("cannot listen");
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~OneShotServer() {
    if (thread_.joinable()) thread_.join();
  }

  std::uint16_t port() const { return port_; }
  /// The request received; waits for the server to finish first.
  const std::string& request() {
    if (thread_.joinable()) thread_.join();
    return request_;
  }

 private:
  void serve() {
    UniqueFd peer(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!peer) return;
    char buffer[4096];
    while (request_.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(peer.get(), buffer, sizeof buffer, 0);
      if (n <= 0) return;
      request_.append(buffer, static_cast<std::size_t>(n));
    }
    (void)write_all(peer.get(), respond_(request_));
    if (close_after_) return;
    while (::recv(peer.get(), buffer, sizeof buffer, 0) > 0) {
    }
  }

  std::function<std::string(const std::string&)> respond_;
  bool close_after_;
  UniqueFd listener_;
  std::uint16_t port_ = 0;
  std::string request_;
  std::thread thread_;
};

std::string challenge_of(const std::string& request) {
  const std::string prefix = "X-Larko-Shell-Challenge: ";
  std::size_t at = request.find(prefix);
  if (at == std::string::npos) return "";
  at += prefix.size();
  return request.substr(at, request.find("\r\n", at) - at);
}

TEST(ProbeSocket, ProvenAnswerFromTheOwnAgent) {
  std::atomic<std::uint16_t> port = 0;
  OneShotServer server(
      [&port](const std::string& request) {
        return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nx-larko-shell-proof: " +
               shell_proof(kKey, challenge_of(request), port) + "\r\n\r\n{\"ok\":true}";
      },
      /*close_after=*/true);
  port = server.port();
  EXPECT_EQ(probe_health(port, kKey), ProbeOutcome::kProven);
  const std::string challenge = challenge_of(server.request());
  EXPECT_EQ(server.request(), health_request(challenge));
  EXPECT_EQ(server.request(),
            "GET /health HTTP/1.0\r\nHost: 127.0.0.1\r\nX-Larko-Shell-Challenge: " + challenge +
                "\r\n\r\n");
  ASSERT_EQ(challenge.size(), 32u);
  EXPECT_EQ(challenge.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(ProbeSocket, AnotherKeyIsNotAProof) {
  std::atomic<std::uint16_t> port = 0;
  OneShotServer server(
      [&port](const std::string& request) {
        return "HTTP/1.0 200 OK\r\nx-larko-shell-proof: " +
               shell_proof(std::string(64, 'f'), challenge_of(request), port) + "\r\n\r\n";
      },
      true);
  port = server.port();
  EXPECT_EQ(probe_health(port, kKey), ProbeOutcome::kWithoutProof);
}

TEST(ProbeSocket, SilentServerIsNoAnswer) {
  OneShotServer server([](const std::string&) { return std::string(); }, /*close_after=*/false);
  EXPECT_EQ(probe_health(server.port(), kKey), ProbeOutcome::kNoAnswer);
}

TEST(ProbeSocket, AnswerHeldOpenPastTheLimitIsReadUpToIt) {
  // A peer that never closes: the first 65536 bytes are what counts.
  std::atomic<std::uint16_t> port = 0;
  OneShotServer server(
      [&port](const std::string& request) {
        return "HTTP/1.1 200 OK\r\nx-larko-shell-proof: " +
               shell_proof(kKey, challenge_of(request), port) + "\r\n\r\n" +
               std::string(100000, 'x');
      },
      false);
  port = server.port();
  auto answer = exchange_health(port, health_request("00"));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->size(), 65536u);
}

TEST(ProbeSocket, NothingListeningIsNoAnswer) {
  std::uint16_t port = 0;
  {
    OneShotServer closed([](const std::string&) { return std::string(); }, true);
    port = closed.port();
    // Connect once so the server thread ends, then the listener closes.
    (void)exchange_health(port, "\r\n\r\n");
  }
  EXPECT_EQ(exchange_health(port, health_request("00")), std::nullopt);
  EXPECT_EQ(probe_health(port, kKey), ProbeOutcome::kNoAnswer);
}

// ---- With a real child ------------------------------------------------------------------

TEST(ProbeWithAgent, OwnChildIsProvenAndItsTillScreenShown) {
  // A free port: bound without connecting, so nothing lingers on it.
  std::uint16_t port = 0;
  {
    UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
    port = ntohs(address.sin_port);
  }
  // A stand-in agent on Node.js: answers the health request with the proof
  // made from the key in its environment, ends when its input ends.
  testing::TempDir dir;
  AgentLaunch launch{.node = dir / "node",
                     .agent_program = dir / "agent.mjs",
                     .runtime_file = dir / "agent.runtime.json",
                     .log = dir / "agent.log",
                     .shell_key = random_hex(32)};
  testing::write_text(launch.agent_program, R"(
    import http from 'node:http';
    import crypto from 'node:crypto';
    const key = process.env.LARKO_SHELL_KEY;
    const port = )" + std::to_string(port) + R"(;
    http.createServer((req, res) => {
      const challenge = req.headers['x-larko-shell-challenge'];
      const proof = crypto.createHmac('sha256', key)
          .update(`larko-shell-proof1|${challenge}|127.0.0.1:${port}`).digest('hex');
      res.writeHead(200, {'X-Larko-Shell-Proof': proof});
      res.end('{}');
    }).listen(port, '127.0.0.1');
    process.stdin.on('end', () => process.exit(0));
    process.stdin.resume();
  )");
  testing::write_text(launch.node, "#!/bin/sh\nexec node \"$@\"\n");
  ::chmod(launch.node.c_str(), 0755);

  auto sidecar = std::make_shared<Sidecar>();
  ThreadGroup threads;
  ASSERT_TRUE(start_supervisor(sidecar, launch, threads));
  FakeWindowShell shell;
  MapEnvironment environment;
  PageRecovery recovery;
  RealProbeEnv env;
  SystemClock clock;
  ProbeLoop loop(shell, *sidecar, recovery, ProbeInputs{port, launch.log, "/", launch.shell_key},
                 env, clock, environment, threads.token());
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!loop.showing() && std::chrono::steady_clock::now() < deadline) loop.step();

  const std::string till = "http://127.0.0.1:" + std::to_string(port) + "/";
  EXPECT_TRUE(loop.showing()) << testing::read_text(launch.log);
  EXPECT_EQ(shell.args_of("navigate"), std::vector<std::string>{till});
  EXPECT_TRUE(TillService{port}.is_own_service_url(till));
  EXPECT_EQ(sidecar->proven_generation(), 1u);
  EXPECT_EQ(sidecar->accepted_generation(), 1u);

  sidecar->stop();
  threads.stop_and_join();
  EXPECT_EQ(sidecar->accepted_generation(), 0u);
  EXPECT_EQ(probe_health(port, launch.shell_key), ProbeOutcome::kNoAnswer);
}

// ---- The loop ---------------------------------------------------------------------------

/// Scripted probe outcomes; records the clock's sleeps with the number of
/// window calls made before each, and the diagnostic lines.
class FakeProbeEnv : public ProbeEnv {
 public:
  FakeProbeEnv(FakeWindowShell& shell, testing::FakeClock& clock) : shell_(shell), clock_(clock) {
    clock_.on_sleep = [this](milliseconds duration) {
      sleeps.push_back({duration, shell_.calls().size()});
    };
  }

  struct Sleep {
    milliseconds duration;
    std::size_t calls_before;
    bool operator==(const Sleep&) const = default;
  };
  std::deque<ProbeOutcome> outcomes;
  std::function<void()> during_probe;
  std::vector<Sleep> sleeps;
  std::vector<std::string> lines;

  ProbeOutcome probe(std::uint16_t port, std::string_view key) override {
    EXPECT_EQ(port, 7101);
    EXPECT_EQ(key, kKey);
    if (during_probe) during_probe();
    if (outcomes.empty()) {
      ADD_FAILURE() << "probed more often than scripted";
      return ProbeOutcome::kNoAnswer;
    }
    ProbeOutcome outcome = outcomes.front();
    outcomes.pop_front();
    return outcome;
  }
  void diagnostic(std::string_view line) override { lines.emplace_back(line); }

 private:
  FakeWindowShell& shell_;
  testing::FakeClock& clock_;
};

/// A device agent that runs until the test says otherwise.
class RunningChild : public AgentChild {
 public:
  std::optional<bool> has_ended() override { return false; }
  void close_input() override {}
  void kill() override {}
};

class ProbeLoopTest : public ::testing::Test {
 protected:
  static constexpr char kSplash[] = "larko://app/index.html";
  static constexpr char kTill[] = "http://127.0.0.1:7101/kds?agent=7101";
  const std::string not_started_ = show_error_script(
      "The till service hasn't started yet. It keeps trying in the background. If this stays, "
      "restart the till; if it still stays, contact support.",
      "Agent log: /var/lib/larko/till-1/agent.log");
  const std::string port_taken_ = show_error_script(
      "Another program is answering on the till service's port, so the till waits for its own "
      "service. If this stays, restart the till; if it still stays, contact support.",
      "Port 7101 answered /health without this app's proof. Agent log: "
      "/var/lib/larko/till-1/agent.log");
  const std::string back_line_ =
      "[shell] port 7101 answered without the agent's proof: back to the splash";
  const std::string restart_line_ =
      "[shell] the till service restarted: loading the till screen from it again";

  ProbeLoopTest() {
    sidecar_.started(std::make_unique<RunningChild>());
  }

  ProbeLoop& loop() {
    if (!loop_)
      loop_ = std::make_unique<ProbeLoop>(
          shell_, sidecar_, recovery_,
          ProbeInputs{7101, "/var/lib/larko/till-1/agent.log", "/kds?agent=7101", kKey}, env_,
          clock_, environment_, stop_.get_token());
    return *loop_;
  }
  /// Runs one step per outcome.
  void steps(std::initializer_list<ProbeOutcome> outcomes) {
    loop();
    for (ProbeOutcome outcome : outcomes) {
      env_.outcomes.push_back(outcome);
      loop_->step();
    }
  }
  /// Brings the loop to showing the till screen of generation 1.
  void showing() {
    steps({ProbeOutcome::kProven});
    ASSERT_TRUE(loop_->showing());
    shell_.clear_calls();
    env_.sleeps.clear();
  }
  std::vector<milliseconds> sleep_durations() const {
    std::vector<milliseconds> out;
    for (const auto& s : env_.sleeps) out.push_back(s.duration);
    return out;
  }
  std::vector<std::string> scripts() const { return shell_.args_of("evaluate_script"); }
  std::vector<std::string> navigations() const { return shell_.args_of("navigate"); }

  FakeWindowShell shell_;
  Sidecar sidecar_;
  PageRecovery recovery_;
  MapEnvironment environment_;
  testing::FakeClock clock_;
  FakeProbeEnv env_{shell_, clock_};
  std::stop_source stop_;
  std::unique_ptr<ProbeLoop> loop_;
};

using enum ProbeOutcome;

TEST_F(ProbeLoopTest, WaitingShowsTheNotStartedMessageAfterTwentySeconds) {
  // Each turn sleeps 400 ms; the wait passes 20 s in the 52nd turn.
  for (int i = 0; i < 51; ++i) steps({kNoAnswer});
  EXPECT_EQ(scripts(), std::vector<std::string>{});
  steps({kNoAnswer, kNoAnswer});
  EXPECT_EQ(scripts(), (std::vector<std::string>{not_started_, not_started_}));
  EXPECT_EQ(sleep_durations(), std::vector<milliseconds>(53, 400ms));
  EXPECT_FALSE(loop().showing());
  EXPECT_EQ(navigations(), std::vector<std::string>{});
}

TEST_F(ProbeLoopTest, ProofLoadsTheTillScreenAtOnceThenChecksEveryTwoSeconds) {
  steps({kProven});
  EXPECT_EQ(loop().till_screen_address(), kTill);
  EXPECT_EQ(navigations(), std::vector<std::string>{kTill});
  EXPECT_EQ(sidecar_.proven_generation(), 1u);
  EXPECT_TRUE(env_.sleeps.empty());  // the next probe follows at once

  // While showing: neither a proof of the same child nor silence changes
  // anything, however long it lasts.
  steps({kProven, kNoAnswer});
  for (int i = 0; i < 15; ++i) steps({kNoAnswer});
  EXPECT_EQ(navigations(), std::vector<std::string>{kTill});
  EXPECT_EQ(scripts(), std::vector<std::string>{});
  EXPECT_EQ(sleep_durations(), std::vector<milliseconds>(17, 2s));
  EXPECT_EQ(sidecar_.proven_generation(), 1u);
  EXPECT_TRUE(env_.lines.empty());
}

TEST_F(ProbeLoopTest, AgentRestartReloadsTheTillScreenOnce) {
  showing();
  sidecar_.ended();
  steps({kNoAnswer, kNoAnswer});
  sidecar_.started(std::make_unique<RunningChild>());  // generation 3
  steps({kProven, kProven});
  EXPECT_EQ(navigations(), std::vector<std::string>{kTill});
  EXPECT_EQ(env_.lines, std::vector<std::string>{restart_line_});
  EXPECT_EQ(sidecar_.proven_generation(), 3u);
  // Without an agent the probe looks as often as while waiting.
  EXPECT_EQ(sleep_durations(), (std::vector<milliseconds>{400ms, 400ms, 2s, 2s}));
}

TEST_F(ProbeLoopTest, SilentPortWithoutAProvenAgentTakesTheScreenDown) {
  showing();
  // The agent is gone and whatever holds the port never answers.
  sidecar_.ended();
  for (int i = 0; i < 25; ++i) steps({kNoAnswer});  // 0 .. 9.6 s of silence
  EXPECT_TRUE(loop().showing());
  EXPECT_EQ(shell_.calls(), std::vector<FakeWindowShell::Call>{});
  steps({kNoAnswer});  // 10 s
  EXPECT_FALSE(loop().showing());
  EXPECT_EQ(env_.lines, std::vector<std::string>{
                            "[shell] port 7101 gave no answer and no proven agent runs: back to the "
                            "splash"});
  EXPECT_EQ(shell_.calls(), (std::vector<FakeWindowShell::Call>{
                                {"navigate", "main", kSplash},
                                {"evaluate_script", "main", not_started_},
                            }));
  EXPECT_EQ(env_.sleeps.back(), (FakeProbeEnv::Sleep{400ms, 2}));

  // The agent comes back and proves itself: the till screen again.
  sidecar_.started(std::make_unique<RunningChild>());
  steps({kProven});
  EXPECT_EQ(navigations(), (std::vector<std::string>{kSplash, kTill}));
}

TEST_F(ProbeLoopTest, SilenceCountsOnlyWhileNoProvenAgentRuns) {
  showing();
  sidecar_.ended();
  for (int i = 0; i < 24; ++i) steps({kNoAnswer});  // 9.6 s without an agent
  sidecar_.started(std::make_unique<RunningChild>());
  steps({kProven});  // a restart that proved itself in time
  sidecar_.ended();
  // 2 s after that proof, then 19 × 0.4 s: 9.6 s since it was last seen.
  for (int i = 0; i < 19; ++i) steps({kNoAnswer});
  EXPECT_TRUE(loop().showing());
  // A proven agent that is merely slow to answer keeps the screen.
  sidecar_.proven(sidecar_.started(std::make_unique<RunningChild>()));
  for (int i = 0; i < 20; ++i) steps({kNoAnswer});
  EXPECT_TRUE(loop().showing());
}

TEST_F(ProbeLoopTest, EndedPageGoesToTheSplashAndComesBackAfterTheBackoff) {
  const std::string ended = show_error_script(
      "The till screen stopped unexpectedly and is being loaded again.",
      "The page process ended: it crashed. Agent log: /var/lib/larko/till-1/agent.log");
  showing();
  const auto crash = clock_.now();
  recovery_.main_page_ended(PageEnd::kCrashed, crash);
  loop_->step();  // handles the end before it probes
  EXPECT_FALSE(loop_->showing());
  EXPECT_EQ(shell_.calls(), (std::vector<FakeWindowShell::Call>{
                                {"navigate", "main", kSplash},
                                {"evaluate_script", "main", ended},
                            }));
  // The first end waits 1 s: the splash's 800 ms, then what is left.
  steps({kProven});
  EXPECT_EQ(navigations(), std::vector<std::string>{kSplash});
  steps({kProven});
  EXPECT_EQ(navigations(), (std::vector<std::string>{kSplash, kTill}));
  EXPECT_EQ(clock_.now() - crash, 1s);
  EXPECT_TRUE(loop_->showing());

  // Another end soon after waits twice as long before the till screen.
  shell_.clear_calls();
  const auto again = clock_.now();
  recovery_.main_page_ended(PageEnd::kUnresponsive, again);
  loop_->step();
  while (navigations().size() < 2) steps({kProven});
  EXPECT_EQ(navigations(), (std::vector<std::string>{kSplash, kTill}));
  EXPECT_GE(clock_.now() - again, 2s);
  EXPECT_LT(clock_.now() - again, 2s + 400ms);
}

TEST_F(ProbeLoopTest, AnotherWindowsPageComesBackOnlyFromTheProvenAgent) {
  shell_.add_window("customer", "http://127.0.0.1:7101/customer-display");
  showing();
  auto reloads = [this] { return shell_.args_of("reload", "customer").size(); };
  // Its page ended while the agent that served it went down.
  recovery_.other_page_ended("customer", clock_.now() + 1s);
  sidecar_.ended();
  for (int i = 0; i < 10; ++i) steps({kNoAnswer});  // 4 s: due, but no agent
  // Whatever answers without the proof does not get it back either.
  steps({kWithoutProof});
  EXPECT_EQ(reloads(), 0u);
  // The restarted agent proves itself: now it is loaded again, once.
  sidecar_.started(std::make_unique<RunningChild>());
  steps({kProven, kProven, kProven});
  EXPECT_EQ(reloads(), 1u);
  EXPECT_EQ(shell_.args_of("reload"), std::vector<std::string>{}) << "the main window is the probe's";

  // With a proven agent, not before its wait is over.
  recovery_.other_page_ended("customer", clock_.now() + 5s);
  steps({kProven, kProven, kProven});  // looked at 0, 2 and 4 s on
  EXPECT_EQ(reloads(), 1u);
  steps({kProven});  // 6 s
  EXPECT_EQ(reloads(), 2u);
}

TEST(CrashBackoff, GrowsWhileEndsFollowAndStartsAgainAfterAQuietMinute) {
  struct Case {
    std::chrono::seconds at;
    std::chrono::seconds wait;
  };
  const std::vector<Case> cases = {
      {0s, 1s},   {2s, 2s},   {5s, 4s},    {10s, 8s},  {20s, 16s},
      {40s, 30s}, {75s, 30s}, {164s, 30s},  // 89 s after the last: not yet quiet
      {254s, 30s},                          // its reload 30 s later stayed up just a minute
      {345s, 1s},                           // and this one more than a minute
      {346s, 2s},
  };
  CrashBackoff backoff;
  const std::chrono::steady_clock::time_point start{};
  for (const Case& c : cases)
    EXPECT_EQ(backoff.next(start + c.at), c.wait) << "end at " << c.at.count() << " s";
}

TEST(PageRecovery, SleepEndsWhenThePageEndsOrTheStopIsAsked) {
  PageRecovery recovery;
  SystemClock clock;
  std::stop_source stop;
  std::thread crash([&] {
    std::this_thread::sleep_for(50ms);
    recovery.main_page_ended(PageEnd::kCrashed, std::chrono::steady_clock::now());
  });
  // Far longer than any busy machine needs: it must end with the crash.
  EXPECT_FALSE(recovery.sleep_for(clock, std::chrono::minutes(5), stop.get_token()));
  crash.join();
  // Until the end is taken, a sleep ends at once.
  EXPECT_FALSE(recovery.sleep_for(clock, std::chrono::minutes(5), stop.get_token()));
  EXPECT_EQ(recovery.take_ended(), PageEnd::kCrashed);
  EXPECT_EQ(recovery.take_ended(), std::nullopt);
  EXPECT_TRUE(recovery.sleep_for(clock, 10ms, stop.get_token()));
  std::thread stopper([&] {
    std::this_thread::sleep_for(50ms);
    stop.request_stop();
  });
  EXPECT_FALSE(recovery.sleep_for(clock, std::chrono::minutes(5), stop.get_token()));
  stopper.join();
}

TEST_F(ProbeLoopTest, RunEndsOnceTheStopIsAsked) {
  int probes = 0;
  env_.during_probe = [&] {
    if (++probes == 3) stop_.request_stop();
  };
  env_.outcomes.assign(3, kNoAnswer);
  loop().run();
  EXPECT_EQ(probes, 3);
}

TEST_F(ProbeLoopTest, AProofFromAnotherGenerationThanAskedMovesNothing) {
  // A request that waited in the socket while no agent ran, answered by
  // the one that started meanwhile: no record, no till screen, ask again.
  auto restart = [this] {
    sidecar_.ended();
    sidecar_.started(std::make_unique<RunningChild>());
  };
  env_.during_probe = restart;
  steps({kProven});
  EXPECT_EQ(sidecar_.proven_generation(), 0u);
  EXPECT_EQ(navigations(), std::vector<std::string>{});
  EXPECT_TRUE(env_.sleeps.empty()) << "asked again at once";
  env_.during_probe = nullptr;
  steps({kProven});
  EXPECT_EQ(navigations(), std::vector<std::string>{kTill});
  // Loaded from generation 3, the next proof of it reloads nothing.
  steps({kProven});
  EXPECT_EQ(navigations(), std::vector<std::string>{kTill});
  EXPECT_TRUE(env_.lines.empty());

  // While showing: a restart during a probe reloads only once it is proven.
  env_.during_probe = restart;
  steps({kProven});
  env_.during_probe = nullptr;
  EXPECT_EQ(navigations(), std::vector<std::string>{kTill});
  steps({kProven});
  EXPECT_EQ(navigations(), (std::vector<std::string>{kTill, kTill}));
  EXPECT_EQ(env_.lines, std::vector<std::string>{restart_line_});
}

TEST_F(ProbeLoopTest, TimelineNotesTheProofOfTheRunningChildOnly) {
  std::vector<std::string> lines;
  StartTrace trace(
      0ns, [this] { return clock_.now().time_since_epoch(); },
      [&lines](std::string_view line) { lines.emplace_back(line.substr(line.find(": ") + 2)); });
  loop_ = std::make_unique<ProbeLoop>(
      shell_, sidecar_, recovery_,
      ProbeInputs{7101, "/var/lib/larko/till-1/agent.log", "/kds?agent=7101", kKey, &trace}, env_,
      clock_, environment_, stop_.get_token());
  steps({kNoAnswer});
  EXPECT_EQ(lines, std::vector<std::string>{"process start"});
  // Answered by a child that started during the probe: no proof to note.
  env_.during_probe = [this] {
    sidecar_.ended();
    sidecar_.started(std::make_unique<RunningChild>());
  };
  steps({kProven});
  env_.during_probe = nullptr;
  EXPECT_EQ(lines, (std::vector<std::string>{"process start", "the till service answered"}));
  steps({kProven, kProven});
  EXPECT_EQ(lines, (std::vector<std::string>{"process start", "the till service answered",
                                             "first proof", "till screen requested"}));
}

TEST_F(ProbeLoopTest, ForeignAnswerWhileShowingGoesBackToTheSplash) {
  showing();
  steps({kWithoutProof});
  EXPECT_FALSE(loop().showing());
  EXPECT_EQ(sidecar_.proven_generation(), 0u);
  EXPECT_EQ(env_.lines, std::vector<std::string>{back_line_});
  EXPECT_EQ(shell_.calls(), (std::vector<FakeWindowShell::Call>{
                                {"navigate", "main", kSplash},
                                {"evaluate_script", "main", port_taken_},
                            }));
  // The message comes 800 ms after the navigation, then a 2 s pause.
  EXPECT_EQ(env_.sleeps, (std::vector<FakeProbeEnv::Sleep>{{800ms, 1}, {2s, 2}}));

  // The wait started again: within 5 s a foreign answer shows nothing more.
  shell_.clear_calls();
  env_.sleeps.clear();
  for (int i = 0; i < 5; ++i) steps({kWithoutProof});  // 2.8 s .. 4.4 s into the wait
  EXPECT_EQ(scripts(), std::vector<std::string>{});
  steps({kWithoutProof, kWithoutProof});  // 4.8 s, then 5.2 s
  EXPECT_EQ(scripts(), std::vector<std::string>{port_taken_});
  EXPECT_EQ(sleep_durations(), std::vector<milliseconds>(7, 400ms));

  // Our own agent proves itself again: back to the till screen.
  steps({kProven});
  EXPECT_EQ(navigations(), std::vector<std::string>{kTill});
  EXPECT_EQ(sidecar_.proven_generation(), 1u);
}

TEST_F(ProbeLoopTest, ForeignAnswerWhileWaitingTakesFiveSecondsToReport) {
  // Until 5 s into the wait it counts as no answer (and nothing is shown).
  for (int i = 0; i < 13; ++i) steps({kWithoutProof});  // 0 .. 4.8 s
  EXPECT_EQ(scripts(), std::vector<std::string>{});
  steps({kWithoutProof});  // 5.2 s
  EXPECT_EQ(scripts(), std::vector<std::string>{port_taken_});
  EXPECT_EQ(sleep_durations(), std::vector<milliseconds>(14, 400ms));
  EXPECT_EQ(sidecar_.proven_generation(), 0u);
  EXPECT_TRUE(env_.lines.empty());
}

TEST_F(ProbeLoopTest, DeveloperToolsOpenOnceOnlyForExactlyOne) {
  struct Case {
    std::optional<std::string> value;
    std::size_t opens;
  };
  for (const Case& c :
       std::vector<Case>{{"1", 1}, {"true", 0}, {"", 0}, {" 1", 0}, {std::nullopt, 0}}) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    FakeWindowShell shell;
    Sidecar sidecar;
    sidecar.started(std::make_unique<RunningChild>());
    MapEnvironment environment;
    if (c.value) environment.set("LARKO_DEVTOOLS", *c.value);
    testing::FakeClock clock;
    FakeProbeEnv env(shell, clock);
    PageRecovery recovery;
    ProbeLoop loop(shell, sidecar, recovery, ProbeInputs{7101, "agent.log", "/", kKey}, env, clock,
                   environment, {});
    // Two loads of the till screen, with a trip back to the splash between.
    for (ProbeOutcome outcome : {kProven, kWithoutProof, kProven}) {
      env.outcomes.push_back(outcome);
      loop.step();
    }
    EXPECT_EQ(shell.args_of("navigate").size(), 3u);
    EXPECT_EQ(shell.args_of("open_devtools").size(), c.opens);
  }
}

TEST_F(ProbeLoopTest, WindowFailuresChangeOnlyTheWindow) {
  // No readable splash address at the start, and navigation fails.
  shell_.set_url("main", std::nullopt);
  shell_.fail("navigate");
  steps({kProven});
  EXPECT_TRUE(loop().showing());
  steps({kWithoutProof});
  EXPECT_FALSE(loop().showing());
  // Only the till screen was asked for: there is no splash address to go to.
  EXPECT_EQ(navigations(), std::vector<std::string>{kTill});
  EXPECT_EQ(scripts(), std::vector<std::string>{port_taken_});
}

}  // namespace
}  // namespace larko
