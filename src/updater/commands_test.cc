/*
 * Runs both commands through tables of cases against a real Control and RequestQueue. The install
 * test plays the updater and the ending shell on two extra threads while the call blocks on the
 * test's own. The status test writes real record files into a fresh directory per case, then
 * compares the whole JSON value and checks which files remain.
 */
#include "updater/commands.h"

#include <gtest/gtest.h>

#include <thread>

#include "testing/temp_dir.h"
#include "updater/failure.h"
#include "updater/records.h"

namespace larko::updater {
namespace {

using namespace std::chrono_literals;
using larko::testing::TempDir;
using larko::testing::write_text;

TEST(UpdateNow, AnswersTable) {
  struct Case {
    const char* what;
    bool sender = true;
    // Stops the queue before the call, so the push is refused and no wait begins.
    bool stopped_before = false;
    /// What the updater thread does with the request: nothing (it is busy),
    /// drop it (it stops), or answer it.
    enum class Updater { kBusy, kStops, kAnswers } updater = Updater::kAnswers;
    InstallReply reply = "0.3.0";
    // Requests a stop about 50 ms after the case starts, well inside the one-minute limit.
    bool stopping = false;
    std::expected<std::string, std::string> result;
  };
  using enum Case::Updater;
  const std::string busy = "the updater is busy; try again in a minute";
  const std::vector<Case> cases = {
      {"updates off", false, false, kAnswers, "0.3.0", false,
       std::unexpected(std::string("updates are off on this till"))},
      {"updater ended", true, true, kAnswers, "0.3.0", false,
       std::unexpected(std::string("the updater has stopped"))},
      {"updater busy past the wait", true, false, kBusy, "0.3.0", false, std::unexpected(busy)},
      {"updater stops without answering", true, false, kStops, "0.3.0", false,
       std::unexpected(busy)},
      {"the shell ends meanwhile", true, false, kBusy, "0.3.0", true, std::unexpected(busy)},
      {"installing", true, false, kAnswers, "0.3.0", false, "0.3.0"},
      {"refused by the updater", true, false, kAnswers,
       std::unexpected(std::string("a card payment is in progress")), false,
       std::unexpected(std::string("a card payment is in progress"))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Control control;
    auto queue = std::make_shared<RequestQueue>();
    if (c.sender) control.set_sender(queue);
    if (c.stopped_before) queue->stop();
    std::thread updater([&] {
      // A busy updater leaves the request in the queue, neither answered nor dropped, so only the
      // limit or the stop token can end the wait.
      if (!c.sender || c.stopped_before || c.updater == kBusy) return;
      // Works whichever thread gets there first: a request already queued is returned at once, a
      // later one wakes the wait.
      RequestQueue::Wake woke = queue->wait(1min);
      ASSERT_EQ(woke.kind, RequestQueue::Wake::Kind::kRequest);
      if (c.updater == kStops) return;  // the request is dropped unanswered
      woke.request->set_value(c.reply);
    });
    // Answers come at once; only a busy updater lets the wait run out, and
    // the shell's end cuts a long wait short.
    const auto limit = c.updater == kBusy && !c.stopping ? 100ms : std::chrono::milliseconds(1min);
    std::stop_source stop;
    std::thread stopper([&] {
      if (!c.stopping) return;
      std::this_thread::sleep_for(50ms);
      stop.request_stop();
    });
    EXPECT_EQ(update_now(control, limit, stop.get_token()), c.result);
    // Both threads use this iteration's locals by reference, so they must end before those go out
    // of scope.
    updater.join();
    stopper.join();
  }
}

TEST(UpdateStatus, AnswersTable) {
  struct Case {
    const char* what;
    bool enabled = true;
    std::optional<std::string> pending;  // with its file
    std::optional<std::string> failed;   // the version of the failure record
    Json status;
    // Whether the failure file is still there after the status call. With updates off the call
    // returns before reading the record, so the file stays.
    bool record_kept = false;
    bool downloads = true;  // false: not installed as an image
  };
  const Json ready = {{"version", "0.2.59"}, {"at", 1700000000}};
  const Json failure = {{"version", "0.2.59"}, {"reason", "disk full"}};
  const std::vector<Case> cases = {
      {"updates off", false, "0.2.59", "0.2.59", nullptr, true},
      {"nothing", true, std::nullopt, std::nullopt, nullptr},
      {"an update ready", true, "0.2.59", std::nullopt, ready},
      {"ready, and its install failed",
       true,
       "0.2.59",
       "0.2.59",
       {{"version", "0.2.59"}, {"at", 1700000000}, {"failed", failure}},
       true},
      {"failed, download gone", true, std::nullopt, "0.2.59", {{"failed", failure}}, true},
      {"the failed version runs now", true, std::nullopt, "0.2.58", nullptr, false},
      {"another version waits",
       true,
       "0.2.60",
       "0.2.59",
       {{"version", "0.2.60"}, {"at", 1700000000}},
       false},
      {"waiting one already installed", true, "0.2.58", std::nullopt, nullptr},
      {"a till its package manager updates",
       true,
       std::nullopt,
       std::nullopt,
       {{"updated_by", "the system's package manager"}},
       false,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const auto updates = dir.path() / "updates";
    std::filesystem::create_directories(updates);
    if (c.pending) {
      // The record names the file at this path, so the image is written first and the pending
      // update is complete when it is read.
      const auto file = release_path(updates, *c.pending);
      write_text(file, "image");
      ASSERT_TRUE(
          write_pending(updates, PendingUpdate{*c.pending, file.string(), "s", 1700000000}));
    }
    // The system's long error text is expected back as the short reason "disk full".
    if (c.failed) write_last_failure(updates, *c.failed, "No space left on device (os error 28)");
    Control control;
    // Having a sender is all that turns updates on here; nothing is sent through this queue.
    if (c.enabled) control.set_sender(std::make_shared<RequestQueue>());
    // Each case runs 0.2.58, so a waiting 0.2.59 or 0.2.60 is reported, while a waiting 0.2.58
    // gives null.
    Json status = update_status(control, updates, "0.2.58", c.downloads);
    if (status.is_object() && status.contains("failed")) {
      // The table holds no failure time, so only its type is checked and it is removed before the
      // objects are compared.
      EXPECT_TRUE(status["failed"]["at"].is_number_unsigned());
      status["failed"].erase("at");
    }
    EXPECT_EQ(status, c.status);
    // A failure of 0.2.59 keeps its file while 0.2.59 waits or nothing does, but the file is gone
    // once 0.2.60 waits.
    EXPECT_EQ(std::filesystem::exists(updates / kLastFailureFile), c.failed && c.record_kept);
  }
}

}  // namespace
}  // namespace larko::updater
