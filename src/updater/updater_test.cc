#include "updater/updater.h"

#include <gtest/gtest.h>

#include <deque>
#include <future>
#include <sstream>

#include "testing/fake_clock.h"
#include "testing/temp_dir.h"
#include "updater/testing/tools.h"

namespace larko::updater {
namespace {

using namespace std::chrono_literals;
using larko::testing::read_text;
using larko::testing::TempDir;
using larko::testing::write_text;
using Clock = std::chrono::steady_clock;

// The loop's waits on a fake clock, which moves only when the loop waits.
// A scripted request arrives the given time into the next wait; otherwise
// every wait runs out.
class FakeUpdaterEnv final : public RequestWait {
 public:
  RequestQueue::Wake wait(Clock::duration timeout) override {
    waits.push_back(timeout);
    // A request that does not fit stays at the front of the queue with its delay unshortened, to
    // be measured again from the next wait. Against a timeout of 120 s, a delay of 50 s arrives
    // and one of 120 s does not.
    if (!requests_.empty() && requests_.front() < timeout) {
      clock.advance(std::chrono::duration_cast<std::chrono::milliseconds>(requests_.front()));
      requests_.pop_front();
      InstallRequest request;
      // The future must be taken before the request is moved out in the next statement.
      replies.push_back(request.get_future());
      return {RequestQueue::Wake::Kind::kRequest, std::move(request)};
    }
    clock.advance(std::chrono::duration_cast<std::chrono::milliseconds>(timeout));
    return {RequestQueue::Wake::Kind::kTimeout, std::nullopt};
  }
  void request_after(Clock::duration delay) { requests_.push_back(delay); }
  Clock::duration since_start() { return clock.now() - start_; }

  larko::testing::FakeClock clock{Clock::time_point() + 1000h};
  std::vector<Clock::duration> waits;
  /// The replies to the scripted requests, in order.
  std::vector<InstallReplyWait> replies;

 private:
  // Initialised after clock, which is declared first; in the other order it would read a clock not
  // yet built.
  const Clock::time_point start_ = clock.now();
  std::deque<Clock::duration> requests_;
};

// Builds a till service answer with no open orders. In these tests 130 minutes lies inside the
// quiet window and 600 outside it. Without a store the key is left out altogether.
Json guard_answer(bool card_busy, std::uint32_t minutes, std::string store = "") {
  Json answer = {
      {"update_guard", {{"open_orders", 0}, {"card_busy", card_busy}, {"local_minutes", minutes}}}};
  if (!store.empty()) answer["store"] = store;
  return answer;
}

// The loops' work is faked in these tests: nothing may reach the network.
class NoNetwork final : public HttpClient {
 public:
  std::expected<long, HttpFailure> fetch(const HttpRequest& request, const BodySink&) override {
    ADD_FAILURE() << "the loop asked for " << request.url;
    return std::unexpected(HttpFailure{"no network in this test"});
  }
};

class UpdaterLoopTest : public ::testing::Test {
 protected:
  UpdaterLoopTest() {
    settings_.base = "https://u.example";
    settings_.enabled = true;
    settings_.interval = std::chrono::duration<std::uint64_t>(900);
    std::filesystem::create_directories(context_.updates);
  }

  UpdaterActions actions() {
    UpdaterActions a;
    a.check = [this](const UpdateSettings& settings) -> std::expected<void, std::string> {
      checks.push_back(env_.since_start());
      stores.push_back(settings.store);
      if (check_error.empty()) return {};
      return std::unexpected(check_error);
    };
    a.status = [this]() -> std::optional<Json> {
      ++status_calls;
      // An empty queue plays a silent service. The last answer is never removed, so two queued
      // answers give the first once and the second from then on.
      if (answers.empty()) return std::nullopt;
      Json answer = answers.front();
      if (answers.size() > 1) answers.pop_front();
      return answer;
    };
    a.install = [this](const PendingUpdate& pending) {
      installed.push_back(pending.version);
      return install_succeeds;
    };
    return a;
  }

  // Without the file, the record points to an image that does not exist. The ASSERT returns only
  // from this helper, so after a failed write the calling test runs on.
  void pend(const std::string& version, bool with_file = true) {
    const auto file = release_path(context_.updates, version);
    if (with_file) write_text(file, "image");
    ASSERT_TRUE(write_pending(context_.updates, PendingUpdate{version, file.string(), "s", 1}));
  }

  std::vector<std::string> logged() const { return testing::logged_messages(context_.log); }

  TempDir dir_;
  FakeUpdaterEnv env_;
  NoNetwork http_;
  UpdateContext context_{.updates = dir_ / "updates",
                         .log = dir_ / "update.log",
                         .running_version = "0.2.58",
                         .http = http_,
                         .clock = env_.clock};
  UpdateSettings settings_;
  std::vector<Clock::duration> checks;
  std::vector<std::string> stores;
  std::string check_error;
  std::deque<Json> answers;
  int status_calls = 0;
  std::vector<std::string> installed;
  bool install_succeeds = false;
};

TEST_F(UpdaterLoopTest, ChecksAfterTwoMinutesThenOneIntervalAfterEachCheck) {
  UpdaterLoop loop(context_, settings_, env_, actions());
  for (int i = 0; i < 32; ++i) ASSERT_TRUE(loop.step());
  // Waits: 120 s, then 60 s each; checks at 120 s and 120 + 900 s.
  EXPECT_EQ(env_.waits.front(), Clock::duration(120s));
  for (std::size_t i = 1; i < env_.waits.size(); ++i)
    EXPECT_EQ(env_.waits[i], Clock::duration(60s));
  EXPECT_EQ(checks, (std::vector<Clock::duration>{120s, 1020s, 1920s}));
}

TEST_F(UpdaterLoopTest, EachRequestRestartsTheWait) {
  UpdaterLoop loop(context_, settings_, env_, actions());
  env_.request_after(50s);
  env_.request_after(100s);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(loop.step());
  EXPECT_EQ(env_.replies.size(), 2u);
  EXPECT_EQ(env_.waits, (std::vector<Clock::duration>{120s, 120s, 120s}));
  EXPECT_EQ(checks, (std::vector<Clock::duration>{270s}));
}

TEST_F(UpdaterLoopTest, AFailedCheckIsLoggedAndTheScheduleHolds) {
  check_error = "no cloud url";
  UpdaterLoop loop(context_, settings_, env_, actions());
  for (int i = 0; i < 17; ++i) ASSERT_TRUE(loop.step());
  EXPECT_EQ(checks, (std::vector<Clock::duration>{120s, 1020s}));
  EXPECT_EQ(logged(),
            (std::vector<std::string>{"check failed: no cloud url", "check failed: no cloud url"}));
}

TEST_F(UpdaterLoopTest, IntervalBeyondTheClockSaturates) {
  settings_.interval =
      std::chrono::duration<std::uint64_t>(std::numeric_limits<std::uint64_t>::max());
  UpdaterLoop loop(context_, settings_, env_, actions());
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(loop.step());
  EXPECT_EQ(checks.size(), 1u);
  EXPECT_EQ(loop.next_check(), Clock::time_point::max());
  EXPECT_EQ(saturating_add(Clock::time_point(), std::chrono::duration<std::uint64_t>(60)),
            Clock::time_point() + 60s);
}

TEST_F(UpdaterLoopTest, UnknownStoreIsAskedOfTheTillService) {
  struct Case {
    const char* store;
    std::optional<Json> answer;
    std::string used;
    int status_calls;
  };
  const Case cases[] = {
      {"", guard_answer(false, 0, "s1"), "s1", 1},
      {"pending", Json{{"status", {{"store", "s2"}}}}, "s2", 1},
      {"pending", Json{{"store", "pending"}}, "pending", 1},
      {"", std::nullopt, "", 1},
      {"known", guard_answer(false, 0, "s1"), "known", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.store);
    settings_.store = c.store;
    answers.clear();
    if (c.answer) answers.push_back(*c.answer);
    stores.clear();
    status_calls = 0;
    UpdaterLoop loop(context_, settings_, env_, actions());
    ASSERT_TRUE(loop.step());
    EXPECT_EQ(stores, std::vector<std::string>{c.used});
    EXPECT_EQ(status_calls, c.status_calls);  // no pending update: no guard exchange
  }
}

TEST_F(UpdaterLoopTest, StalePendingRecordsAreDeletedWithoutAskingTheGuard) {
  settings_.store = "known";
  for (auto [version, with_file] :
       {std::pair{"0.2.58", true}, std::pair{"0.2.1", true}, std::pair{"0.3.0", false}}) {
    SCOPED_TRACE(version);
    pend(version, with_file);
    UpdaterLoop loop(context_, settings_, env_, actions());
    ASSERT_TRUE(loop.step());
    EXPECT_FALSE(std::filesystem::exists(context_.updates / kPendingFile));
    EXPECT_EQ(status_calls, 0);
    EXPECT_TRUE(installed.empty());
    if (with_file) {
      EXPECT_TRUE(std::filesystem::exists(release_path(context_.updates, version)));
    }
  }
}

TEST_F(UpdaterLoopTest, WaitingStatusIsLoggedOncePerChange) {
  settings_.store = "known";
  pend("0.3.0");
  struct Case {
    const char* name;
    std::vector<Json> answers;  // one a tick
    std::vector<std::string> lines;
  };
  const Json busy = guard_answer(true, 600), outside = guard_answer(false, 600);
  const Case cases[] = {
      {"ten identical ticks",
       std::vector<Json>(10, busy),
       {"0.3.0 ready: a card payment is in progress"}},
      {"A, B, A",
       {busy, outside, busy},
       {"0.3.0 ready: a card payment is in progress", "0.3.0 ready: waiting for the quiet window",
        "0.3.0 ready: a card payment is in progress"}},
      {"silence, then nothing new",
       {Json(nullptr), Json(nullptr)},
       {"0.3.0 ready: till service not answering"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(context_.log);
    check_error = "";
    UpdaterLoop loop(context_, settings_, env_, actions());
    for (const Json& answer : c.answers) {
      answers = {answer};
      ASSERT_TRUE(loop.step());
    }
    EXPECT_EQ(logged(), c.lines);
    EXPECT_TRUE(installed.empty());
  }
}

TEST_F(UpdaterLoopTest, QuietTillInstallsTheReadyUpdate) {
  settings_.store = "known";
  pend("0.3.0");
  answers = {guard_answer(true, 130), guard_answer(false, 130)};
  UpdaterLoop loop(context_, settings_, env_, actions());
  ASSERT_TRUE(loop.step());
  EXPECT_TRUE(installed.empty());
  ASSERT_TRUE(loop.step());
  EXPECT_EQ(installed, std::vector<std::string>{"0.3.0"});
}

TEST_F(UpdaterLoopTest, AFailedInstallationIsTriedAgainAfterAGrowingWait) {
  settings_.store = "known";
  pend("0.3.0");
  answers = {guard_answer(false, 130)};  // quiet, inside the window, every minute
  UpdaterLoop loop(context_, settings_, env_, actions());
  std::vector<Clock::duration> tries;
  for (int minute = 0; minute < 40; ++minute) {
    const std::size_t before = installed.size();
    ASSERT_TRUE(loop.step());
    if (installed.size() > before) tries.push_back(env_.since_start());
  }
  // At 2 minutes, then 5 minutes after that, then 10 more.
  EXPECT_EQ(tries, (std::vector<Clock::duration>{2min, 7min, 17min, 37min}));

  // Someone at the till asks: it tries at once, whatever the wait.
  env_.request_after(1s);
  ASSERT_TRUE(loop.step());
  EXPECT_EQ(installed.size(), tries.size() + 1);

  // A newer release does not inherit the wait of the old one.
  const std::size_t before = installed.size();
  pend("0.3.1");
  ASSERT_TRUE(loop.step());
  EXPECT_EQ(installed.size(), before + 1);
  EXPECT_EQ(installed.back(), "0.3.1");
}

TEST_F(UpdaterLoopTest, RequestFromTheTillIsAnsweredBeforeTheInstall) {
  struct Case {
    const char* what;
    std::optional<std::string> pending;  // the version waiting, with its file
    std::optional<Json> status;
    InstallReply reply;
    std::vector<std::string> installed;
  };
  Json open_orders = guard_answer(false, 600);  // outside the quiet window
  open_orders["update_guard"]["open_orders"] = 4;
  const std::vector<Case> cases = {
      {"nothing waiting",
       std::nullopt,
       open_orders,
       std::unexpected(std::string("no update is waiting")),
       {}},
      {"waiting one not newer",
       "0.2.58",
       open_orders,
       std::unexpected(std::string("no update is waiting")),
       {}},
      {"till service silent",
       "0.3.0",
       std::nullopt,
       std::unexpected(std::string("till service not answering")),
       {}},
      {"card payment",
       "0.3.0",
       guard_answer(true, 130),
       std::unexpected(std::string("a card payment is in progress")),
       {}},
      {"open orders outside the quiet window", "0.3.0", open_orders, "0.3.0", {"0.3.0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(context_.updates);
    std::filesystem::create_directories(context_.updates);
    std::filesystem::remove(context_.log);
    installed.clear();
    env_.replies.clear();
    if (c.pending) pend(*c.pending);
    answers.clear();
    if (c.status) answers.push_back(*c.status);
    // The reply must be there before the installation starts: the install
    // looks at it.
    std::optional<InstallReply> seen_by_install;
    UpdaterActions a = actions();
    a.install = [&](const PendingUpdate& pending) {
      seen_by_install = *env_.replies.back().get();
      installed.push_back(pending.version);
      return false;
    };
    UpdaterLoop loop(context_, settings_, env_, a);
    env_.request_after(1s);
    ASSERT_TRUE(loop.step());
    ASSERT_EQ(env_.replies.size(), 1u);
    EXPECT_EQ(installed, c.installed);
    if (c.installed.empty()) {
      EXPECT_EQ(*env_.replies.back().get(), c.reply);
      EXPECT_EQ(logged(), std::vector<std::string>{});
    } else {
      EXPECT_EQ(seen_by_install, c.reply);
      EXPECT_EQ(logged(), std::vector<std::string>{"0.3.0 installing now (asked on the till)"});
    }
  }
}

TEST_F(UpdaterLoopTest, FallbackChecksAfterThirtySecondsThenEverySixHours) {
  check_error = "offline";
  pend("0.3.0");
  FallbackLoop loop(context_, settings_, env_, actions());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(loop.step());
  EXPECT_EQ(env_.waits, (std::vector<Clock::duration>{30s, 21600s, 21600s}));
  EXPECT_EQ(checks, (std::vector<Clock::duration>{30s, 21630s, 43230s}));
  EXPECT_EQ(logged(), std::vector<std::string>(3, "stable channel check failed: offline"));
  // No guard: installed at every turn it is still there.
  EXPECT_EQ(installed, std::vector<std::string>(3, "0.3.0"));
  EXPECT_EQ(status_calls, 0);

  pend("0.2.58");
  ASSERT_TRUE(loop.step());
  EXPECT_FALSE(std::filesystem::exists(context_.updates / kPendingFile));
  EXPECT_EQ(installed.size(), 3u);
}

// The updater's parts as the shell holds them: the handles the context
// borrows live until the group has joined the thread that uses them.
struct ShellUpdater {
  explicit ShellUpdater(const std::filesystem::path& dir)
      : context{.updates = dir / "updates",
                .log = dir / "update.log",
                .running_version = "0.2.58",
                .http = http,
                .clock = clock,
                .stop = threads.token()} {}
  ~ShellUpdater() { threads.stop_and_join(); }

  ThreadGroup threads;
  CurlHttpClient http{HttpOptions{std::nullopt, threads.token()}};
  SystemClock clock;
  UpdateContext context;
};

TEST(UpdaterThreads, StartStopAndJoin) {
  TempDir dir;
  Control control;
  UpdateSettings off;
  {
    ShellUpdater updater(dir.path());
    EXPECT_EQ(start_updater(control, updater.context, off, 0, nullptr, waiting_installer(),
                            updater.threads),
              nullptr);
  }
  EXPECT_FALSE(control.has_sender());

  UpdateSettings on = off;
  on.enabled = true;
  on.base = "http://127.0.0.1:9";
  {
    ShellUpdater updater(dir.path());
    auto thread = start_updater(control, updater.context, on, 0, nullptr, waiting_installer(),
                                updater.threads);
    ASSERT_NE(thread, nullptr);
    EXPECT_TRUE(control.has_sender());
    // A request reaches the thread and is answered.
    InstallRequest request;
    auto reply = request.get_future();
    ASSERT_TRUE(control.send(std::move(request)));
    auto answer = reply.wait_until(std::chrono::steady_clock::now() + 30s);
    ASSERT_TRUE(answer.has_value());
    EXPECT_FALSE(answer->has_value());
    // The group's stop wakes the two-minute wait at once.
    const auto started = Clock::now();
    updater.threads.stop_and_join();
    EXPECT_LT(Clock::now() - started, 30s);
    EXPECT_FALSE(control.send(InstallRequest()));
  }
  {
    ShellUpdater updater(dir / "data");
    auto fallback = start_fallback_updater(updater.context, waiting_installer(), updater.threads);
    EXPECT_TRUE(std::filesystem::is_directory(dir / "data"));
  }  // stopped and joined with the group
  EXPECT_FALSE(std::filesystem::exists(dir / "data" / "update.log"));
}

}  // namespace
}  // namespace larko::updater
