// The helper protocol as the device agent sees it: the real executable,
// started in a helper run mode, spoken to through pipes.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>

#include <algorithm>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/crypto.h"
#include "core/files.h"
#include "core/process.h"

namespace larko::fingerprint {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

/// One helper process with its standard input and output on pipes.
class HelperProcess {
 public:
  // A failed start is recorded as a test failure and leaves child_ empty; send(), close_input()
  // and the destructor check for that.
  HelperProcess(std::vector<std::string> args,
                std::vector<std::pair<std::string, std::string>> env = {}) {
    SpawnOptions options;
    options.program = LARKO_EXECUTABLE;
    options.args = std::move(args);
    // Start from a clean slate: the mock variables only when a test sets them.
    std::vector<std::string> items;
    for (std::string& item : current_environment()) {
      // The names are matched with their equals sign, so a longer name that merely starts the same
      // way is kept.
      if (item.starts_with("LARKO_FP_MOCK_FINGER=") || item.starts_with("LARKO_FACE_MOCK="))
        continue;
      items.push_back(std::move(item));
    }
    for (auto& [name, value] : env) items.push_back(name + "=" + value);
    options.env = std::move(items);
    options.in = Stdio::pipe();
    options.out = Stdio::pipe();
    options.err = Stdio::pipe();
    auto child = spawn(options);
    if (!child) ADD_FAILURE() << "cannot start the helper: " << child.error();
    if (child) child_.emplace(std::move(*child));
  }

  // Kills a helper that is still there, so a test that stops early leaves no process behind, then
  // waits for it so that it is reaped.
  ~HelperProcess() {
    if (!child_) return;
    child_->kill();
    child_->wait();
  }

  // The assertions return from this function only; the test itself goes on after a failed write.
  void send(std::string_view bytes) {
    ASSERT_TRUE(child_ && child_->stdin_pipe());
    ASSERT_TRUE(write_all(child_->stdin_pipe().get(), bytes));
  }
  // Closes the write end of the pipe. The helper can still read what was sent before, then sees
  // the end of its input.
  void close_input() {
    if (child_) child_->stdin_pipe().reset();
  }

  /// The next line without its line feed; nothing at end of output or when
  /// none came in time.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout = 10s) {
    // Set once, so a line that arrives in several pieces does not get a fresh time-out for each
    // piece.
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      // One read may bring several lines. With two whole lines in the buffer, this call returns
      // the first and the next call returns the second without touching the pipe.
      if (std::size_t end = buffer_.find('\n'); end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return line;
      }
      // Text without a line feed stays in the buffer and is not returned as a line.
      if (ended_ || !fill(deadline)) return std::nullopt;
    }
  }

  /// True when nothing more is written for `period` (or the output ends
  /// with nothing more).
  bool quiet(std::chrono::milliseconds period) {
    auto deadline = Clock::now() + period;
    // Any byte counts as noise, even part of a line, and stays in the buffer for the next
    // read_line().
    while (buffer_.empty() && !ended_ && fill(deadline)) {
    }
    return buffer_.empty();
  }

  /// What the helper wrote to its standard error, once it has ended.
  const std::string& errors() const { return errors_; }

  /// The exit status once the process has ended, nothing if it has not
  /// ended in time or did not exit normally.
  std::optional<int> exit_status(std::chrono::milliseconds timeout = 5s) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      // Asked before the deadline is tested, so the status is looked at once even with a time-out
      // of zero.
      if (auto status = child_->try_wait()) {
        // errors() is empty until this point: standard error is read once, after the process has
        // ended.
        errors_ = read_all(child_->stderr_pipe().get());
        child_.reset();
        // A helper ended by a signal has no exit status to give.
        if (!WIFEXITED(*status)) return std::nullopt;
        return WEXITSTATUS(*status);
      }
      if (Clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(5ms);
    }
  }

 private:
  // Reads what is there before `deadline`; false when nothing came.
  bool fill(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // poll() takes a negative time as no limit, so a deadline that has passed must stop here. With
    // 0 ms left it still polls once, without waiting.
    if (left < 0ms) return false;
    pollfd fd{child_->stdout_pipe().get(), POLLIN, 0};
    // poll() also reports a hang-up, though only POLLIN is asked for; the read below then returns
    // 0 and marks the end.
    if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) return false;
    char bytes[4096];
    ssize_t n = ::read(fd.fd, bytes, sizeof bytes);
    // A read error counts as the end of the output too.
    if (n <= 0) {
      ended_ = true;
      return false;
    }
    buffer_.append(bytes, static_cast<std::size_t>(n));
    return true;
  }

  std::optional<Child> child_;
  // Bytes read from the helper but not yet handed out as lines.
  std::string buffer_;
  std::string errors_;
  // Set by fill() at the end of the output and never cleared.
  bool ended_ = false;
};

/// One step of an exchange: bytes the agent writes (a line feed is added
/// unless `raw`), then the lines the helper must answer with. `out` comes in
/// that order; the lines in `also` come from the other thread and may fall
/// anywhere among them.
struct Step {
  std::string in;
  // Left empty when no reply is expected at once. play() then goes on without waiting, so a stray
  // line turns up in a later step and fails the comparison there.
  std::vector<std::string> out = {};
  std::vector<std::string> also = {};
  // For input that brings its own line feeds, such as several requests in one write.
  bool raw = false;
};

// Sends each step, reads as many lines as it names, then compares. The helper's two threads race
// for the output, so a cancel may give failed 5, ok 10, failed 7. Here ok 10 is found in also and
// taken out, and what remains, failed 5 and failed 7, must equal out.
void play(HelperProcess& helper, const std::vector<Step>& steps) {
  for (const Step& step : steps) {
    SCOPED_TRACE(step.in);
    helper.send(step.raw ? step.in : step.in + "\n");
    std::vector<std::string> got;
    for (std::size_t i = 0; i < step.out.size() + step.also.size(); ++i) {
      auto line = helper.read_line();
      // Leaves play() at the first missing line, so the later steps are not sent.
      ASSERT_TRUE(line) << "no line " << i + 1 << " of " << step.out.size() + step.also.size();
      got.push_back(*line);
    }
    std::vector<std::string> also = step.also;
    std::vector<std::string> ordered;
    for (const std::string& line : got) {
      auto it = std::find(also.begin(), also.end(), line);
      if (it != also.end()) {
        // Each entry accounts for one line only. A second copy of the same line falls through to
        // the ordered ones and fails there.
        also.erase(it);
      } else {
        ordered.push_back(line);
      }
    }
    EXPECT_TRUE(also.empty()) << "missing: " << (also.empty() ? "" : also.front());
    EXPECT_EQ(ordered, step.out);
  }
}

// Must come before play(), which would otherwise count the ready line as the first reply.
void expect_ready(HelperProcess& helper) { EXPECT_EQ(helper.read_line(), R"({"ready":true})"); }

// The id is pasted in as JSON text, so 1, null and a quoted "x" all work. Members stand in key
// order, as the helper writes them, because replies are compared as plain text.
std::string ok(std::string_view id, std::string_view result = "{}") {
  return R"({"id":)" + std::string(id) + R"(,"ok":true,"result":)" + std::string(result) + "}";
}
// The error text is not escaped here, so it must hold no quotes or backslashes.
std::string failed(std::string_view id, std::string_view code, std::string_view error) {
  return R"({"code":")" + std::string(code) + R"(","error":")" + std::string(error) + R"(","id":)" +
         std::string(id) + R"(,"ok":false})";
}
// The total is fixed at 4, the number of stages the mock gives in its status reply.
std::string stage(std::string_view id, int k) {
  return R"({"id":)" + std::string(id) + R"(,"progress":{"of":4,"stage":)" + std::to_string(k) +
         "}}";
}
// This is a request, which the helper parses, so its members need not be in key order.
std::string touch(std::string_view id, std::string_view finger) {
  return R"({"id":)" + std::string(id) + R"(,"op":"touch","finger":")" + std::string(finger) +
         R"("})";
}
// The mock's template is a fixed prefix and the finger's name: for a, the 7 bytes mock1:a become
// the 10 characters bW9jazE6YQ.
std::string mock_template(std::string_view finger) {
  return base64url_encode("mock1:" + std::string(finger));
}

// Without a reader: the native backend finds none on a test machine; a build
// without one says so.
constexpr std::string_view kNoFingerprint =
    LARKO_LIBFPRINT_BUILT
        ? "No fingerprint reader is connected to this till"
        : "This till app was built without fingerprint support (Linux: build with --features "
          "libfprint)";
constexpr std::string_view kNoFace =
    "This till app was built without face support (build with --features face-camera)";
// Carries id 2, so it fits only an enrolment sent with that id.
constexpr std::string_view kAnotherFinger =
    R"({"id":2,"progress":{"retry":"That's another finger: use the same one"}})";

// The enrolment request gives no line by itself: each touch yields one stage, and the fourth also
// yields the template. The touch replies come from the main thread, so they stand in also. The
// gallery holds the template just enrolled, so the last touch finds emp-12.
TEST(HelperExchange, TheTypicalExchangeWithTheMock) {
  HelperProcess helper({"--fingerprint-helper", "mock", "till-1"});
  expect_ready(helper);
  play(
      helper,
      {
          {R"({"id":1,"op":"status"})",
           {ok("1",
               R"({"error":null,"format":"mock","model":"Mock reader","per_till":false,"present":true,"stages":4})")}},
          {R"({"id":2,"op":"enroll","timeout_ms":60000})"},
          {touch("3", "left-index"), {stage("2", 1)}, {ok("3")}},
          {touch("4", "left-index"), {stage("2", 2)}, {ok("4")}},
          {touch("5", "left-index"), {stage("2", 3)}, {ok("5")}},
          {touch("6", "left-index"),
           {stage("2", 4), ok("2", R"({"template":"bW9jazE6bGVmdC1pbmRleA"})")},
           {ok("6")}},
          {R"({"id":7,"op":"identify","gallery":[{"id":"emp-12","template":"bW9jazE6bGVmdC1pbmRleA"}]})"},
          {touch("8", "left-index"), {ok("7", R"({"id":"emp-12"})")}, {ok("8")}},
      });
  // Catches surplus lines after the last step, which play() does not look for.
  EXPECT_TRUE(helper.quiet(100ms));
}

// The reader's name is case-sensitive: Mock with a capital does not give the mock. Without a
// reader, captures fail with no_reader even when their time-out is zero, a delete succeeds, and a
// touch is refused because the handles hold no toucher.
TEST(HelperExchange, WithoutAReaderEveryOperationStillAnswers) {
  struct Case {
    std::vector<std::string> args;
    std::string_view reason;
  } cases[] = {
      {{"--fingerprint-helper"}, kNoFingerprint},
      {{"--fingerprint-helper", "auto"}, kNoFingerprint},
      {{"--fingerprint-helper", "Mock", "till-1"}, kNoFingerprint},
      {{"--face-helper"}, kNoFace},
      {{"--face-helper", "auto", "", "extra"}, kNoFace},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    HelperProcess helper(c.args);
    expect_ready(helper);
    const std::string reason(c.reason);
    play(
        helper,
        {
            {R"({"id":1,"op":"status"})",
             {ok("1",
                 R"({"error":")" + reason +
                     R"(","format":"none","model":"","per_till":false,"present":false,"stages":0})")}},
            {R"({"id":2,"op":"enroll"})", {failed("2", "no_reader", reason)}},
            {R"({"id":3,"op":"identify","gallery":[]})", {failed("3", "no_reader", reason)}},
            {R"({"id":4,"op":"delete","template":"bW9jazE6YQ"})", {ok("4")}},
            {touch("5", "a"), {failed("5", "failed", "only the mock reader takes touches")}},
            {R"({"id":6,"op":"cancel"})", {ok("6")}},
            {R"({"id":7,"op":"enroll","timeout_ms":0})", {failed("7", "no_reader", reason)}},
        });
    // The end of input is a normal end: status 0 and nothing on standard error.
    helper.close_input();
    EXPECT_EQ(helper.exit_status(), 0);
    EXPECT_EQ(helper.errors(), "");
  }
}

// The steps without replies are lines that are not JSON. [1,2] is JSON, so it must be answered,
// with a null id and an empty op.
TEST(HelperExchange, RequestReadingEdgeCases) {
  HelperProcess helper({"--fingerprint-helper"});
  expect_ready(helper);
  // In bW9jazE6YR, 10 characters carry 60 bits but 7 bytes need 56, and the 4 left over must be
  // zero. Q is 16, which ends in 0000; R is 17, which ends in 0001, so that text is refused. -_8
  // carries 18 bits, the bytes fb and ff and two zero bits, so it is accepted. An object used as
  // an id comes back with its members in key order.
  play(
      helper,
      {
          {R"({"op":"status","id":1})"
           "\r",
           {ok("1",
               R"({"error":")" + std::string(kNoFingerprint) +
                   R"(","format":"none","model":"","per_till":false,"present":false,"stages":0})")}},
          {"[1,2]", {failed("null", "failed", "unknown op ")}},
          {"this is not json"},
          {""},
          {R"({"id":1,"op":"status"} trailing)"},
          {R"({"id":2,"op":"Status"})", {failed("2", "failed", "unknown op Status")}},
          {R"({"id":3})", {failed("3", "failed", "unknown op ")}},
          {R"({"id":4,"op":["status"]})", {failed("4", "failed", "unknown op ")}},
          {R"({"op":"cancel"})", {ok("null")}},
          {R"({"id":{"b":[1.5,"x"],"a":"é"},"op":"cancel"})", {ok(R"({"a":"é","b":[1.5,"x"]})")}},
          // Templates and data: unpadded base64url only.
          {R"({"id":5,"op":"delete","template":"bW9jazE6YQ=="})",
           {failed("5", "failed", "template missing")}},
          {R"({"id":6,"op":"delete","template":"bW9jazE+YQ"})",
           {failed("6", "failed", "template missing")}},
          {R"({"id":7,"op":"delete","template":"bW9jazE6YR"})",
           {failed("7", "failed", "template missing")}},
          {R"({"id":8,"op":"delete"})", {failed("8", "failed", "template missing")}},
          {R"({"id":9,"op":"delete","template":"-_8"})", {ok("9")}},
          {R"({"id":10,"op":"protect","data":"bW9jazE6YQ"})",
           {failed("10", "failed", "unsupported")}},
          {R"({"id":11,"op":"protect","data":"bW9jazE6YQ="})",
           {failed("11", "failed", "data missing")}},
          {R"({"id":12,"op":"unprotect","data":"bW9ja/E6YQ"})",
           {failed("12", "failed", "data missing")}},
          {R"({"id":13,"op":"unprotect","data":"bW9jazE6YQ"})",
           {failed("13", "failed", "unsupported")}},
          {R"({"id":14,"op":"unprotect"})", {failed("14", "failed", "data missing")}},
      });
  // A last line without a line feed is still read at the end of input.
  helper.send(R"({"id":15,"op":"cancel"})");
  helper.close_input();
  // A cancel is answered on the main thread, so its reply is written before the end of input
  // closes the output. A queued request has no such promise.
  EXPECT_EQ(helper.read_line(), ok("15"));
  EXPECT_EQ(helper.read_line(1s), std::nullopt);
  EXPECT_EQ(helper.exit_status(), 0);
  EXPECT_EQ(helper.errors(), "");
}

// The byte ff never occurs in UTF-8. The line before it is answered, and the helper then ends
// without reaching the one after it, though all three arrive in one write.
TEST(HelperExchange, InvalidUtf8EndsTheHelper) {
  HelperProcess helper({"--fingerprint-helper", "mock"});
  expect_ready(helper);
  helper.send(R"({"id":1,"op":"cancel"})"
              "\n\xff\n"
              R"({"id":2,"op":"cancel"})"
              "\n");
  EXPECT_EQ(helper.read_line(), ok("1"));
  EXPECT_EQ(helper.exit_status(), 0);  // while its input is still open
  EXPECT_EQ(helper.read_line(1s), std::nullopt);
}

TEST(HelperExchange, ClosingInputDuringAnEnrolmentEndsAtOnce) {
  HelperProcess helper({"--fingerprint-helper", "mock"});
  expect_ready(helper);
  // The enrolment has passed one of its four stages and is waiting for the next touch when the
  // input closes.
  play(helper, {{R"({"id":2,"op":"enroll"})"}, {touch("3", "a"), {stage("2", 1)}, {ok("3")}}});
  auto start = Clock::now();
  helper.close_input();
  EXPECT_EQ(helper.exit_status(), 0);
  // Tighter than the 5 s that exit_status() allows, so a slow end fails here even when the status
  // is right.
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_EQ(helper.read_line(1s), std::nullopt);  // no enrol reply
}

// The request is sent without waiting for the ready line. run_helper() writes that line before it
// reads any input, so the order holds however early the request comes.
TEST(HelperExchange, ReadyLineComesBeforeAnythingIsRead) {
  HelperProcess helper({"--fingerprint-helper", "mock"});
  helper.send(R"({"id":1,"op":"cancel"})"
              "\n");
  EXPECT_EQ(helper.read_line(), R"({"ready":true})");
  EXPECT_EQ(helper.read_line(), ok("1"));
}

// Requests are ranked by id here, not by when they were sent: after cancel 10, id 9 is refused
// though it comes later, and id 11 runs. A text id or a missing one is refused too.
TEST(HelperExchange, CancelFloorStopsEverythingSentBeforeIt) {
  HelperProcess helper({"--fingerprint-helper", "mock"});
  expect_ready(helper);
  play(helper, {{R"({"id":5,"op":"enroll"})"},    // waits for a finger
                {R"({"id":7,"op":"enroll"})"}});  // waits behind it
  std::this_thread::sleep_for(100ms);             // the first capture is under way
  // Request 5 is stopped in the middle of its capture and 7 is refused when its turn comes. Both
  // lines come from the reader thread, so their order is fixed, while ok 10 may fall anywhere
  // among them. Touches are not held back by the floor.
  play(helper,
       {
           {R"({"id":10,"op":"cancel"})",
            {failed("5", "cancelled", "Cancelled"), failed("7", "cancelled", "Cancelled")},
            {ok("10")}},
           {R"({"id":9,"op":"enroll"})", {failed("9", "cancelled", "Cancelled")}},
           {R"({"id":"x","op":"status"})", {failed(R"("x")", "cancelled", "Cancelled")}},
           {R"({"op":"status"})", {failed("null", "cancelled", "Cancelled")}},
           {R"({"id":4,"op":"cancel"})", {ok("4")}},  // the floor stays at 10
           {R"({"id":8,"op":"identify","timeout_ms":0})", {failed("8", "cancelled", "Cancelled")}},
           {touch(R"("x")", "a"), {ok(R"("x")")}},
           {touch("null", "a"), {ok("null")}},
           // The cancelled enrolments took no capture: the two touches are
           // still there for this one.
           {R"({"id":11,"op":"enroll"})", {stage("11", 1), stage("11", 2)}},
           {touch("12", "a"), {stage("11", 3)}, {ok("12")}},
           {touch("13", "a"),
            {stage("11", 4), ok("11", R"({"template":"bW9jazE6YQ"})")},
            {ok("13")}},
       });
}

// Ids grow through the script for a reason: a cancel raises the floor to its own id, so a later
// enrolment with a lower id would be refused instead of run.
TEST(HelperExchange, MockEnrolmentFlows) {
  HelperProcess helper({"--fingerprint-helper", "mock"});
  expect_ready(helper);
  // The refused b costs no progress: the next a gives stage 3. Touches that name no finger still
  // enrol, and their template bW9jazE6 is the bare 6-byte prefix mock1: with nothing after it.
  play(helper,
       {
           // a, a, b, a, a: the b is refused.
           {R"({"id":2,"op":"enroll"})"},
           {touch("3", "a"), {stage("2", 1)}, {ok("3")}},
           {touch("4", "a"), {stage("2", 2)}, {ok("4")}},
           {touch("5", "b"), {std::string(kAnotherFinger)}, {ok("5")}},
           {touch("6", "a"), {stage("2", 3)}, {ok("6")}},
           {touch("7", "a"), {stage("2", 4), ok("2", R"({"template":"bW9jazE6YQ"})")}, {ok("7")}},
           // Three touches before the enrolment are taken at once.
           {touch("8", "c"), {ok("8")}},
           {touch("9", "c"), {ok("9")}},
           {touch("10", "c"), {ok("10")}},
           {R"({"id":11,"op":"enroll"})", {stage("11", 1), stage("11", 2), stage("11", 3)}},
           {touch("12", "c"),
            {stage("11", 4), ok("11", "{\"template\":\"" + mock_template("c") + "\"}")},
            {ok("12")}},
           // Cancel during the second capture; the next enrolment starts afresh.
           {R"({"id":13,"op":"enroll"})"},
           {touch("14", "d"), {stage("13", 1)}, {ok("14")}},
           {R"({"id":15,"op":"cancel"})", {failed("13", "cancelled", "Cancelled")}, {ok("15")}},
           {R"({"id":16,"op":"enroll"})"},
           {touch("17", "e"), {stage("16", 1)}, {ok("17")}},
           {touch("18", "e"), {stage("16", 2)}, {ok("18")}},
           {touch("19", "e"), {stage("16", 3)}, {ok("19")}},
           {touch("20", "e"),
            {stage("16", 4), ok("16", "{\"template\":\"" + mock_template("e") + "\"}")},
            {ok("20")}},
           // A stray cancel while nothing runs leaves nothing behind.
           {R"({"id":21,"op":"cancel"})", {ok("21")}},
           {R"({"id":22,"op":"enroll"})"},
           {R"({"op":"touch"})", {stage("22", 1)}, {ok("null")}},
           {R"({"op":"touch"})", {stage("22", 2)}, {ok("null")}},
           {R"({"op":"touch"})", {stage("22", 3)}, {ok("null")}},
           {R"({"op":"touch"})",
            {stage("22", 4), ok("22", R"({"template":"bW9jazE6"})")},
            {ok("null")}},
       });
}

TEST(HelperExchange, TwoEnrolmentsRunOneAfterTheOther) {
  HelperProcess helper({"--fingerprint-helper", "mock"});
  expect_ready(helper);
  // Eight touches first, then both requests in one write.
  std::string touches;
  // Ids 100 to 103 touch with a and 104 to 107 with b, so the first enrolment uses up the a
  // touches and leaves four b touches for the second.
  for (int i = 0; i < 8; ++i) touches += touch(std::to_string(100 + i), i < 4 ? "a" : "b") + "\n";
  std::vector<std::string> touch_replies;
  for (int i = 0; i < 8; ++i) touch_replies.push_back(ok(std::to_string(100 + i)));
  // The ten lines of the second step all come from the reader thread, so their order is fixed: no
  // stage of enrolment 2 may come before the reply to enrolment 1.
  play(helper, {
                   {touches, {}, touch_replies, /*raw=*/true},
                   {R"({"id":1,"op":"enroll"})"
                    "\n"
                    R"({"id":2,"op":"enroll"})"
                    "\n",
                    {stage("1", 1), stage("1", 2), stage("1", 3), stage("1", 4),
                     ok("1", R"({"template":"bW9jazE6YQ"})"), stage("2", 1), stage("2", 2),
                     stage("2", 3), stage("2", 4), ok("2", R"({"template":"bW9jazE6Yg"})")},
                    {},
                    /*raw=*/true},
               });
}

// emp-2 and emp-3 hold the same template, and the earlier one must be named. The template of emp-4
// ends in an equals sign, which the strict decoder refuses, yet the request is still served.
TEST(HelperExchange, IdentifyNamesTheFirstMatchingEntry) {
  HelperProcess helper({"--fingerprint-helper", "mock"});
  expect_ready(helper);
  const std::string a = mock_template("a"), b = mock_template("b");
  const std::string gallery =
      R"([{"id":"emp-1","template":")" + b + R"("},{"id":"emp-2","template":")" + a +
      R"("},{"id":"emp-3","template":")" + a + R"("},{"id":"emp-4","template":")" + a + R"(="}])";
  // A gallery that is not a list still leads to a capture, which ends with a null id, as it does
  // for the unknown finger z.
  play(helper, {
                   {R"({"id":1,"op":"identify","gallery":)" + gallery + "}"},
                   {touch("2", "a"), {ok("1", R"({"id":"emp-2"})")}, {ok("2")}},
                   {R"({"id":3,"op":"identify","gallery":)" + gallery + "}"},
                   {touch("4", "z"), {ok("3", R"({"id":null})")}, {ok("4")}},
                   {R"({"id":5,"op":"identify","gallery":"emp-1"})"},
                   {touch("6", "a"), {ok("5", R"({"id":null})")}, {ok("6")}},
               });
}

TEST(HelperExchange, TimeoutsWithTheMock) {
  HelperProcess helper({"--fingerprint-helper", "mock"});
  expect_ready(helper);
  auto timed_out = [](std::string_view id) {
    return failed(id, "timeout", "No finger on the reader");
  };
  auto start = Clock::now();
  play(helper, {{R"({"id":1,"op":"enroll","timeout_ms":0})", {timed_out("1")}},
                {R"({"id":2,"op":"identify","timeout_ms":0})", {timed_out("2")}}});
  // Zero is a real time-out: both captures must give up at once and not wait for the default.
  EXPECT_LT(Clock::now() - start, 2s);

  // A touch already waiting satisfies a capture with no time at all.
  play(helper, {{touch("3", "a"), {ok("3")}},
                {R"({"id":4,"op":"identify","timeout_ms":0})", {ok("4", R"({"id":null})")}}});

  start = Clock::now();
  play(helper, {{R"({"id":5,"op":"identify","timeout_ms":300})", {timed_out("5")}}});
  // The lower bound shows that the capture really waited; the reply alone would not.
  EXPECT_GE(Clock::now() - start, 300ms);

  // Values that are not plain non-negative integers give the default, so
  // these still wait when a shorter time-out would have ended them.
  for (std::string_view value : {"-5", "2.5", "\"100\"", "1e2", "500000"}) {
    SCOPED_TRACE(value);
    // Every round can use id 6 again, because no cancel is sent and the floor stays at 0.
    helper.send(R"({"id":6,"op":"identify","timeout_ms":)" + std::string(value) + "}\n");
    // Taken at face value, 2.5, "100" and 1e2 would each time out within these 300 ms and break
    // the silence.
    EXPECT_TRUE(helper.quiet(300ms));
    // The touch ends the waiting capture, so the next value starts with nothing running.
    play(helper, {{touch("7", "a"), {ok("6", R"({"id":null})")}, {ok("7")}}});
  }
}

TEST(HelperExchange, AutomaticFingerAnswersAfterAShortPause) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
    std::string finger;
  } cases[] = {
      {{"--fingerprint-helper", "mock"}, {{"LARKO_FP_MOCK_FINGER", "thumb"}}, "thumb"},
      {{"--face-helper", "mock"}, {{"LARKO_FACE_MOCK", "face-1"}}, "face-1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.finger);
    HelperProcess helper(c.args, c.env);
    expect_ready(helper);
    // The face mock's templates have the same form as the fingerprint mock's.
    const std::string tmpl = mock_template(c.finger);
    auto start = Clock::now();
    play(helper, {{R"({"id":1,"op":"enroll"})",
                   {stage("1", 1), stage("1", 2), stage("1", 3), stage("1", 4),
                    ok("1", R"({"template":")" + tmpl + R"("})")}}});
    auto enrolment = Clock::now() - start;
    // No touch is sent, and the bounds fit a pause for each capture: at least 1150 ms for the four
    // here and 280 ms for the single one below.
    EXPECT_GE(enrolment, 1150ms);
    EXPECT_LT(enrolment, 4s);

    start = Clock::now();
    play(helper,
         {{R"({"id":2,"op":"identify","gallery":[{"id":"me","template":")" + tmpl + R"("}]})",
           {ok("2", R"({"id":"me"})")}}});
    auto identification = Clock::now() - start;
    EXPECT_GE(identification, 280ms);
    EXPECT_LT(identification, 2s);
  }
}

// With the variable ignored, the mock has no finger of its own: request 2 times out, and request 3
// is answered with the help of a touch.
TEST(HelperExchange, FaceHelperIgnoresTheFingerprintVariable) {
  HelperProcess helper({"--face-helper", "mock"}, {{"LARKO_FP_MOCK_FINGER", "thumb"}});
  expect_ready(helper);
  play(
      helper,
      {
          {R"({"id":1,"op":"status"})",
           {ok("1",
               R"({"error":null,"format":"mock","model":"Mock reader","per_till":false,"present":true,"stages":4})")}},
          {R"({"id":2,"op":"identify","timeout_ms":0})",
           {failed("2", "timeout", "No finger on the reader")}},
          {R"({"id":3,"op":"identify"})"},
          {touch("4", "face"), {ok("3", R"({"id":null})")}, {ok("4")}},
      });
}

}  // namespace
}  // namespace larko::fingerprint
