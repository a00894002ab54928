/*
 * Exercises the helper's request handling at three depths: request lines worked off on one thread,
 * the shared parts (cancel floor, channel, line reader) on their own, and run_helper over real
 * pipes. A line first goes through handle_line, which replies at once or puts the parsed JSON into
 * a channel; serve_request then takes it from there and calls the reader. Both write to the same
 * HelperOutput, so the order of the replies shows which of the two answered. Replies are compared
 * as whole strings, so the order of their JSON keys counts too.
 */
#include "fingerprint/helper.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <future>
#include <thread>

#include "core/files.h"
#include "core/unique_fd.h"
#include "fingerprint/line_reader.h"
#include "fingerprint/mock_reader.h"
#include "fingerprint/protocol.h"

namespace larko::fingerprint {
namespace {

using namespace std::chrono_literals;

/// The lines a HelperOutput wrote, without their line feeds.
class Lines {
 public:
  HelperOutput& output() { return output_; }
  std::vector<std::string> take() {
    // Taking empties the list, so a test that sends several times sees just the replies to its
    // latest send.
    std::lock_guard lock(lock_);
    return std::exchange(lines_, {});
  }

 private:
  std::mutex lock_;
  std::vector<std::string> lines_;
  // The callback holds `this`, so a Lines must stay where it was built. Its two checks make sure
  // that a write is one whole line: the first line feed found must also be the last byte.
  HelperOutput output_{[this](std::string_view bytes) {
    EXPECT_TRUE(bytes.ends_with('\n'));
    EXPECT_EQ(bytes.find('\n'), bytes.size() - 1);
    std::lock_guard lock(lock_);
    lines_.emplace_back(bytes.substr(0, bytes.size() - 1));
  }};
};

/// A reader that answers at once with what the test set, and remembers what
/// it was asked.
class FakeReader final : public Reader {
 public:
  std::vector<EnrollProgress> progress;
  // Two bytes whose base64url form is "-_8": it shows both characters that differ from plain
  // base64, and that no padding is written.
  std::expected<TemplateBytes, ReaderError> enrolled = TemplateBytes("\xfb\xff");
  // Three outcomes fit in here: an error, a match with its id, and, as set here, a success that
  // matched nobody.
  std::expected<std::optional<std::string>, ReaderError> identified = std::optional<std::string>();
  // A default-made expected<void> is a success, so deletes work unless a test sets an error.
  std::expected<void, ReaderError> deleted;

  std::vector<std::string> calls;
  // No test expects -1, so a reader that was never asked can't pass for one that got a timeout of
  // 0.
  std::chrono::milliseconds timeout{-1};
  std::vector<GalleryEntry> gallery;
  std::string deleted_template;

  ReaderStatus status() override {
    calls.push_back("status");
    return ReaderStatus{.model = "Fake", .format = "fake", .stages = 2, .present = true};
  }
  std::expected<TemplateBytes, ReaderError> enroll(const ProgressSink& sink,
                                                   std::chrono::milliseconds t) override {
    calls.push_back("enroll");
    timeout = t;
    // Progress goes to the sink before the result is returned, so its lines must stand ahead of
    // the final reply.
    for (const EnrollProgress& item : progress) sink(item);
    return enrolled;
  }
  std::expected<std::optional<std::string>, ReaderError> identify(
      std::span<const GalleryEntry> g, std::chrono::milliseconds t) override {
    calls.push_back("identify");
    timeout = t;
    // Copied, because a span owns nothing and the test looks at the entries after serve_request
    // has returned.
    gallery.assign(g.begin(), g.end());
    return identified;
  }
  std::expected<void, ReaderError> delete_template(std::string_view bytes) override {
    calls.push_back("delete");
    deleted_template = bytes;
    return deleted;
  }
  ReaderHandles handles() override { return {}; }
};

/// The two threads' work done in turn on one thread: lines go through
/// handle_line, then everything queued through serve_request.
class HelperRequests : public ::testing::Test {
 protected:
  // Handles all lines first and serves the queue afterwards, so replies from handle_line always
  // come before those from serve_request. A cancel therefore meets requests that are still
  // waiting, with no timing involved.
  std::vector<std::string> send(std::initializer_list<std::string_view> lines) {
    Channel<Json> requests;
    MainThread main{out_.output(), floor_, handles, requests};
    for (std::string_view line : lines) EXPECT_TRUE(handle_line(line, main));
    // Without the close, the loop below would wait for ever once the queue is empty; closed,
    // receive first hands out what is queued and then gives nullopt.
    requests.close_sender();
    while (auto request = requests.receive())
      serve_request(reader, *request, floor_, out_.output());
    return out_.take();
  }

  FakeReader reader;
  ReaderHandles handles;
  std::vector<std::string> touches;
  int cancels = 0;

 private:
  Lines out_;
  // Lives as long as the test, not one send: a cancel keeps its effect on the requests of later
  // sends.
  CancelFloor floor_;
};

// Op names are case-sensitive, and an op that is missing or not a string is reported as an unknown
// op with an empty name. The id comes back with the JSON type it had, here numbers and the string
// "e".
TEST_F(HelperRequests, QueuedOperationsAnswerInOrder) {
  reader.progress = {EnrollProgress{EnrollProgress::Stage{1, 2}},
                     EnrollProgress{EnrollProgress::Retry{"again"}},
                     EnrollProgress{EnrollProgress::Stage{2, 2}}};
  EXPECT_EQ(
      send({R"({"id":1,"op":"status"})", R"({"op":"enroll","id":"e"})",
            R"({"id":3,"op":"delete","template":"bW9jazE6YQ"})", R"({"id":4,"op":"Status"})",
            R"({"id":5})", R"({"id":6,"op":7})"}),
      (std::vector<std::string>{
          R"({"id":1,"ok":true,"result":{"error":null,"format":"fake","model":"Fake","per_till":false,"present":true,"stages":2}})",
          R"({"id":"e","progress":{"of":2,"stage":1}})",
          R"({"id":"e","progress":{"retry":"again"}})",
          R"({"id":"e","progress":{"of":2,"stage":2}})",
          R"({"id":"e","ok":true,"result":{"template":"-_8"}})",
          R"({"id":3,"ok":true,"result":{}})",
          R"({"code":"failed","error":"unknown op Status","id":4,"ok":false})",
          R"({"code":"failed","error":"unknown op ","id":5,"ok":false})",
          R"({"code":"failed","error":"unknown op ","id":6,"ok":false})",
      }));
  // The three unknown ops never reached the reader.
  EXPECT_EQ(reader.calls, (std::vector<std::string>{"status", "enroll", "delete"}));
  EXPECT_EQ(reader.deleted_template, "mock1:a");
}

// A ReaderError becomes a reply with ok false, its kind as the code and its message as the error.
TEST_F(HelperRequests, ReaderErrorsBecomeFailureReplies) {
  reader.enrolled = std::unexpected(ReaderError::duplicate());
  reader.identified = std::unexpected(ReaderError::retry("Press harder"));
  reader.deleted = std::unexpected(ReaderError::failed("busy"));
  EXPECT_EQ(
      send({R"({"id":1,"op":"enroll"})", R"({"id":2,"op":"identify"})",
            R"({"id":3,"op":"delete","template":""})"}),
      (std::vector<std::string>{
          R"({"code":"duplicate","error":"This finger is already enrolled on this till","id":1,"ok":false})",
          R"({"code":"retry","error":"Press harder","id":2,"ok":false})",
          R"({"code":"failed","error":"busy","id":3,"ok":false})",
      }));
}

TEST_F(HelperRequests, IdentifyGetsTheGalleryAndTheTimeout) {
  // Asks for 500000 ms, which is cut to 120000. Entry "x" has a padded template, which does not
  // decode; it is left out and the rest of the request goes on, so one entry remains.
  reader.identified = std::optional<std::string>("emp-12");
  EXPECT_EQ(
      send(
          {R"({"id":7,"op":"identify","timeout_ms":500000,"gallery":[{"id":"emp-12","template":"bW9jazE6YQ"},{"id":"x","template":"bW9jazE6YQ="}]})"}),
      std::vector<std::string>{R"({"id":7,"ok":true,"result":{"id":"emp-12"}})"});
  EXPECT_EQ(reader.timeout, 120000ms);
  ASSERT_EQ(reader.gallery.size(), 1u);
  EXPECT_EQ(reader.gallery[0].template_bytes, "mock1:a");

  // No match is still ok true, with a null id. This request names neither gallery nor timeout: the
  // reader gets an empty gallery and identify's default of 30000 ms.
  reader.identified = std::optional<std::string>();
  EXPECT_EQ(send({R"({"id":8,"op":"identify"})"}),
            std::vector<std::string>{R"({"id":8,"ok":true,"result":{"id":null}})"});
  EXPECT_EQ(reader.timeout, 30000ms);
  EXPECT_TRUE(reader.gallery.empty());
}

// Four ways to have no usable template: absent, padded with "==", holding a character outside the
// alphabet, and an array instead of a string. All are refused before the reader is asked.
TEST_F(HelperRequests, DeleteNeedsAValidTemplate) {
  for (std::string_view line :
       {R"({"id":1,"op":"delete"})", R"({"id":1,"op":"delete","template":"bW9jazE6YQ=="})",
        R"({"id":1,"op":"delete","template":"bW9j*azE6YQ"})",
        R"({"id":1,"op":"delete","template":["bW9jazE6YQ"]})"}) {
    EXPECT_EQ(send({line}),
              std::vector<std::string>{
                  R"({"code":"failed","error":"template missing","id":1,"ok":false})"})
        << line;
  }
  EXPECT_TRUE(reader.calls.empty());
}

// The handles are empty here: a touch is then refused, while a cancel still succeeds. For protect
// and unprotect the data is checked first, so padding, a "+", a missing field or a number gives
// "data missing", and data that decodes gets as far as "unsupported".
TEST_F(HelperRequests, MainThreadAnswersTouchCancelAndProtectAtOnce) {
  struct Case {
    std::string_view line, reply;
  } cases[] = {
      {R"({"id":1,"op":"touch","finger":"a"})",
       R"({"code":"failed","error":"only the mock reader takes touches","id":1,"ok":false})"},
      {R"({"id":2,"op":"cancel"})", R"({"id":2,"ok":true,"result":{}})"},
      {R"({"op":"cancel"})", R"({"id":null,"ok":true,"result":{}})"},
      {R"({"id":3,"op":"protect","data":"bW9jazE6YQ"})",
       R"({"code":"failed","error":"unsupported","id":3,"ok":false})"},
      {R"({"id":4,"op":"unprotect","data":""})",
       R"({"code":"failed","error":"unsupported","id":4,"ok":false})"},
      {R"({"id":5,"op":"protect","data":"bW9jazE6YQ=="})",
       R"({"code":"failed","error":"data missing","id":5,"ok":false})"},
      {R"({"id":6,"op":"unprotect","data":"bW9jazE6Y+"})",
       R"({"code":"failed","error":"data missing","id":6,"ok":false})"},
      {R"({"id":7,"op":"protect"})",
       R"({"code":"failed","error":"data missing","id":7,"ok":false})"},
      {R"({"id":8,"op":"unprotect","data":1})",
       R"({"code":"failed","error":"data missing","id":8,"ok":false})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(send({c.line}), std::vector<std::string>{std::string(c.reply)}) << c.line;
  }
  EXPECT_TRUE(reader.calls.empty());
}

TEST_F(HelperRequests, TouchAndCancelReachTheHandles) {
  // Must be set before send, which builds its MainThread from the handles. A finger that is
  // missing or null arrives as an empty name.
  handles.toucher = [&](std::string_view finger) { touches.emplace_back(finger); };
  handles.canceller = [&] { ++cancels; };
  EXPECT_EQ(send({R"({"id":1,"op":"touch","finger":"left-index"})", R"({"id":2,"op":"touch"})",
                  R"({"id":3,"op":"touch","finger":null})", R"({"id":4,"op":"cancel"})"}),
            (std::vector<std::string>{
                R"({"id":1,"ok":true,"result":{}})", R"({"id":2,"ok":true,"result":{}})",
                R"({"id":3,"ok":true,"result":{}})", R"({"id":4,"ok":true,"result":{}})"}));
  EXPECT_EQ(touches, (std::vector<std::string>{"left-index", "", ""}));
  EXPECT_EQ(cancels, 1);
}

// Such a line is dropped without a reply, yet handle_line still returns true (send checks it), so
// bad input does not end the helper. The last line shows that text after a complete object spoils
// it.
TEST_F(HelperRequests, LinesThatAreNotJsonGetNoReply) {
  EXPECT_EQ(send({"", "\n", "\r\n", "{", "op=status", R"({"id":1,"op":"status"} x)"}),
            std::vector<std::string>{});
  EXPECT_TRUE(reader.calls.empty());
}

// These parse, so unlike broken lines they are queued and answered, with a null id because there
// is none to repeat.
TEST_F(HelperRequests, JsonThatIsNotAnObjectIsAnUnknownOp) {
  EXPECT_EQ(send({"[1,2]", "42", R"("status")", "null"}),
            std::vector<std::string>(
                4, R"({"code":"failed","error":"unknown op ","id":null,"ok":false})"));
}

// The cancel raises the floor to 10. When the queue is served, 7 and 9 lie below it and are
// refused, while 10 and 11 run. Ids that are no whole number ("11", 10.5, missing) can't be
// compared and are refused too once a floor is set. Touch, protect and cancel ignore the floor.
// Had the cancel with id 5 lowered it, 7 and 9 would have run.
TEST_F(HelperRequests, CancelFloorRefusesEarlierQueuedRequests) {
  // All lines are handled before anything is served, so the enroll with id 7
  // is still waiting when the cancel with id 10 comes.
  EXPECT_EQ(
      send({R"({"id":7,"op":"enroll"})", R"({"id":10,"op":"cancel"})", R"({"id":9,"op":"enroll"})",
            R"({"id":10,"op":"status"})", R"({"id":"11","op":"status"})", R"({"op":"status"})",
            "[1]", R"({"id":10.5,"op":"status"})", R"({"id":3,"op":"touch"})",
            R"({"id":4,"op":"protect","data":""})", R"({"id":5,"op":"cancel"})",
            R"({"id":11,"op":"identify"})"}),
      (std::vector<std::string>{
          R"({"id":10,"ok":true,"result":{}})",
          R"({"code":"failed","error":"only the mock reader takes touches","id":3,"ok":false})",
          R"({"code":"failed","error":"unsupported","id":4,"ok":false})",
          R"({"id":5,"ok":true,"result":{}})",
          R"({"code":"cancelled","error":"Cancelled","id":7,"ok":false})",
          R"({"code":"cancelled","error":"Cancelled","id":9,"ok":false})",
          R"({"id":10,"ok":true,"result":{"error":null,"format":"fake","model":"Fake","per_till":false,"present":true,"stages":2}})",
          R"({"code":"cancelled","error":"Cancelled","id":"11","ok":false})",
          R"({"code":"cancelled","error":"Cancelled","id":null,"ok":false})",
          R"({"code":"cancelled","error":"Cancelled","id":null,"ok":false})",
          R"({"code":"cancelled","error":"Cancelled","id":10.5,"ok":false})",
          R"({"id":11,"ok":true,"result":{"id":null}})",
      }));
  // A lower cancel did not lower the floor; nothing below it ran.
  EXPECT_EQ(reader.calls, (std::vector<std::string>{"status", "identify"}));
}

// Zero is a valid timeout and is kept, and more than 120000 is cut to that. A negative, fractional
// or text value counts as absent and gives the op's default: 60000 for enroll, 30000 for identify.
TEST_F(HelperRequests, TimeoutsReachTheReaderClampedOrDefaulted) {
  struct Case {
    std::string_view line;
    std::chrono::milliseconds timeout;
  } cases[] = {
      {R"({"op":"enroll"})", 60000ms},
      {R"({"op":"enroll","timeout_ms":0})", 0ms},
      {R"({"op":"enroll","timeout_ms":500000})", 120000ms},
      {R"({"op":"enroll","timeout_ms":-5})", 60000ms},
      {R"({"op":"enroll","timeout_ms":2.5})", 60000ms},
      {R"({"op":"identify","timeout_ms":"5"})", 30000ms},
      {R"({"op":"identify","timeout_ms":1500})", 1500ms},
  };
  for (const Case& c : cases) {
    // These requests have no id and are served just because no cancel has raised the floor in this
    // test.
    send({c.line});
    EXPECT_EQ(reader.timeout, c.timeout) << c.line;
  }
}

// handle_line returns false only when it has to queue a request and nobody will receive it. The
// cancel and the broken line need no queue, so they still give true; the lost status gets no
// reply.
TEST(HelperMainThread, EndsWhenTheReaderThreadHasGone) {
  Lines out;
  CancelFloor floor;
  ReaderHandles handles;
  Channel<Json> requests;
  MainThread main{out.output(), floor, handles, requests};
  requests.close_receiver();
  EXPECT_TRUE(handle_line(R"({"id":1,"op":"cancel"})", main));  // answered on the main thread
  EXPECT_TRUE(handle_line("not json", main));
  EXPECT_FALSE(handle_line(R"({"id":2,"op":"status"})", main));
  EXPECT_EQ(out.take(), std::vector<std::string>{R"({"id":1,"ok":true,"result":{}})"});
}

TEST(CancelFloor, OnlyRisesUnderConcurrentRaises) {
  CancelFloor floor;
  floor.raise(5);
  floor.raise(3);
  EXPECT_EQ(floor.get(), 5u);
  std::atomic<bool> fell = false;
  std::vector<std::jthread> raisers;
  for (int t = 0; t < 4; ++t) {
    raisers.emplace_back([&, t] {
      std::uint64_t seen = 0;
      for (std::uint64_t i = 0; i < 20000; ++i) {
        // The four threads raise interleaved values (t, 4 + t, 8 + t, ...), so they keep
        // overtaking one another. A raise that compared and stored in separate steps could put a
        // smaller value over a larger one, which `fell` is there to notice.
        floor.raise(i * 4 + static_cast<std::uint64_t>(t));
        std::uint64_t now = floor.get();
        if (now < seen) fell = true;
        seen = now;
      }
    });
  }
  // Destroying the jthreads joins them, so the checks below read final values.
  raisers.clear();
  EXPECT_FALSE(fell);
  // The largest value raised is 79999, by thread 3 in its last round.
  EXPECT_EQ(floor.get(), 19999u * 4 + 3);
}

TEST(Channel, DeliversInOrderAndEndsWhenEitherSideCloses) {
  Channel<int> channel;
  std::jthread sender([&] {
    for (int i = 0; i < 1000; ++i) channel.send(i);
  });
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(channel.receive(), i);

  // The pause lets receive most likely be waiting already, so the send has to wake it.
  std::jthread closer([&] {
    std::this_thread::sleep_for(20ms);
    channel.send(7);
    channel.close_sender();
  });
  EXPECT_EQ(channel.receive(), 7);  // still delivered after the close
  EXPECT_EQ(channel.receive(), std::nullopt);

  Channel<int> gone;
  gone.close_receiver();
  // This false is what makes handle_line end once the reader thread is gone.
  EXPECT_FALSE(gone.send(1));
}

// LineReader over a pipe that the test fills.
class LineReading : public ::testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read_.reset(fds[0]);
    write_.reset(fds[1]);
  }
  std::vector<std::string> read_all_lines(std::string_view input) {
    // Written from a second thread because a long input does not fit into the pipe, and writing it
    // all before reading would block for ever. If the reader stops early, the input must fit, or
    // joining the writer would hang.
    std::jthread writer([&] {
      (void)write_all(write_.get(), input);
      // Closing the write end is what gives the reader its end of input.
      write_.reset();
    });
    LineReader reader(read_.get());
    std::vector<std::string> lines;
    while (auto line = reader.next()) lines.push_back(*line);
    EXPECT_EQ(reader.next(), std::nullopt);  // stays ended
    return lines;
  }
  UniqueFd read_, write_;
};

// Lines keep their line ending, including a carriage return, and an empty line is still a line.
TEST_F(LineReading, SplitsAtLineFeedsAndKeepsAnUnendedLastLine) {
  EXPECT_EQ(read_all_lines("a\r\nb\n\nc"), (std::vector<std::string>{"a\r\n", "b\n", "\n", "c"}));
}

TEST_F(LineReading, LongLinesCrossReadChunks) {
  // Longer than a pipe's usual 64 KiB, so the line can't arrive in one read; the short line after
  // it must come out whole.
  std::string long_line(200000, 'x');
  EXPECT_EQ(read_all_lines("1\n" + long_line + "\n2\n"),
            (std::vector<std::string>{"1\n", long_line + "\n", "2\n"}));
}

// The first bad sequence ends the input for good: in the first case "b" is never given, though it
// is valid. Lines before it are still delivered.
TEST_F(LineReading, InvalidUtf8EndsTheInput) {
  struct Case {
    std::string input;
    std::vector<std::string> lines;
  } cases[] = {
      {"a\n\xff\nb\n", {"a\n"}},
      {"a\n\xc3\xa9\n", {"a\n", "\xc3\xa9\n"}},
      {"a\n\xc3\n", {"a\n"}},                                  // cut sequence
      {"a\n\xed\xa0\x80\n", {"a\n"}},                          // surrogate
      {"a\n\xc0\xaf\n", {"a\n"}},                              // overlong
      {"a\n\xc3", {"a\n"}},                                    // cut at end of input
      {std::string("a\0b\n", 4), {std::string("a\0b\n", 4)}},  // NUL is UTF-8
  };
  for (Case& c : cases) {
    // A new pipe for each case: the writer closed the last one's write end, and bytes after an
    // invalid sequence may be left in it.
    SetUp();
    EXPECT_EQ(read_all_lines(c.input), c.lines);
  }
}

// run_helper itself, in this process, over pipes.
class InProcessHelper : public ::testing::Test {
 protected:
  void SetUp() override {
    int in[2], out[2];
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    helper_in_.reset(in[0]);
    to_helper_.reset(in[1]);
    from_helper_.reset(out[0]);
    helper_out_.reset(out[1]);
  }

  // Everything the helper wrote until `quiet` passed without a byte.
  std::string output(std::chrono::milliseconds quiet) {
    std::string text;
    pollfd fd{from_helper_.get(), POLLIN, 0};
    char buffer[4096];
    // The wait starts anew after each read, so `quiet` limits the gap between bytes, not the total
    // time.
    while (::poll(&fd, 1, static_cast<int>(quiet.count())) > 0) {
      ssize_t n = ::read(from_helper_.get(), buffer, sizeof buffer);
      if (n <= 0) break;
      text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
  }

  // run_helper gets bare descriptor numbers, so the fixture keeps ownership and the output pipe
  // stays open after it returns.
  UniqueFd helper_in_, to_helper_, from_helper_, helper_out_;
};

TEST_F(InProcessHelper, ReturnsAtEndOfInputWhileACaptureWaits) {
  ReaderOpener opener = [](const std::string& name, const std::string& device) {
    EXPECT_EQ(name, "mock");
    EXPECT_EQ(device, "till-1");
    return std::make_unique<MockReader>(std::nullopt);
  };
  // One touch gives the first of four stages, so the enrolment goes on waiting until its 1500 ms
  // are over.
  std::string input = R"({"id":1,"op":"enroll","timeout_ms":1500})"
                      "\n"
                      R"({"id":2,"op":"touch","finger":"a"})"
                      "\n";
  ASSERT_TRUE(write_all(to_helper_.get(), input));
  // A thread can't be joined with a time limit; the future tells whether run_helper has returned.
  std::promise<void> returned;
  std::jthread helper([&] {
    run_helper(opener, "mock", "till-1", {helper_in_.get(), helper_out_.get()});
    returned.set_value();
  });
  // The touch reply and the first progress line come from two threads, in
  // either order.
  std::string before = output(300ms);
  ASSERT_TRUE(before.starts_with("{\"ready\":true}\n")) << before;
  std::vector<std::string> rest;
  // Starts at 15, just past the ready line: 14 characters and its line feed.
  for (std::size_t at = 15, end; (end = before.find('\n', at)) != std::string::npos; at = end + 1)
    rest.push_back(before.substr(at, end - at));
  std::sort(rest.begin(), rest.end());
  EXPECT_EQ(rest, (std::vector<std::string>{R"({"id":1,"progress":{"of":4,"stage":1}})",
                                            R"({"id":2,"ok":true,"result":{}})"}));
  // End of input for the helper. About 300 ms of the enrolment's 1500 have gone by, so a helper
  // that waited for the capture would need some 1200 ms more and miss the limit of 1 s. The 2 s of
  // listening at the end reach past that timeout.
  to_helper_.reset();
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(returned.get_future().wait_for(1s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  // The capture times out later; its reply is not written any more.
  EXPECT_EQ(output(2s), "");
}

TEST(InProcessHelperDeathTest, AReaderThreadThatCannotOpenIsFatal) {
  // run_helper starts a thread, so the child process runs the test program afresh instead of going
  // on from a fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ReaderOpener opener = [](const std::string&, const std::string&) -> std::unique_ptr<Reader> {
    return nullptr;
  };
  // Passes only if the process exits with status 1 and its error output contains "reader thread";
  // returning from run_helper would fail.
  EXPECT_EXIT(run_helper(opener, "auto", ""), ::testing::ExitedWithCode(1), "reader thread");
}

}  // namespace
}  // namespace larko::fingerprint
