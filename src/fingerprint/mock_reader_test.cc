/*
 * Checks the mock reader, the missing reader and the openers that choose between readers. Most
 * mock tests queue touches through the handles, run one operation and compare its result and
 * progress items. Where a capture has to be waiting, the enrolment runs on a second thread and the
 * progress log tells the test how far it has come.
 */
#include "fingerprint/mock_reader.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "fingerprint/openers.h"

namespace larko::fingerprint {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The 4 is written out instead of taken from kStages, so changing the number of stages makes the
// comparisons below fail.
EnrollProgress stage(std::uint32_t k) { return EnrollProgress{EnrollProgress::Stage{k, 4}}; }
EnrollProgress another_finger() {
  return EnrollProgress{EnrollProgress::Retry{std::string(MockReader::kAnotherFinger)}};
}

/// Collects progress items; waits for a given count from another thread.
class ProgressLog {
 public:
  ProgressSink sink() {
    // The sink holds a pointer to this log, so the log must outlive the operation that reports to
    // it.
    return [this](const EnrollProgress& item) {
      std::lock_guard lock(lock_);
      items_.push_back(item);
      changed_.notify_all();
    };
  }
  bool wait_for(std::size_t count) {
    std::unique_lock lock(lock_);
    // The predicate is tested before sleeping, so items that arrived earlier count. The result is
    // false if 10 seconds pass without enough items.
    return changed_.wait_for(lock, 10s, [&] { return items_.size() >= count; });
  }
  std::vector<EnrollProgress> items() {
    std::lock_guard lock(lock_);
    // Returns a copy made under the lock, as the enrolling thread may still be adding items.
    return items_;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<EnrollProgress> items_;
};

TEST(MissingReader, ReportsItsReasonAndRefusesCaptures) {
  MissingReader reader("no reader here");
  EXPECT_EQ(reader.status(), (ReaderStatus{.model = "",
                                           .format = "none",
                                           .error = "no reader here",
                                           .stages = 0,
                                           .present = false,
                                           .per_till = false}));
  ProgressLog log;
  EXPECT_EQ(reader.enroll(log.sink(), 1s).error(), ReaderError::no_reader("no reader here"));
  EXPECT_EQ(reader.identify({}, 1s).error(), ReaderError::no_reader("no reader here"));
  EXPECT_TRUE(reader.delete_template("mock1:a"));
  ReaderHandles handles = reader.handles();
  // Even without a reader the canceller can be called, while the toucher is empty and must be
  // tested before use.
  ASSERT_TRUE(handles.canceller);
  handles.canceller();
  EXPECT_FALSE(handles.toucher);
}

TEST(ReaderOpeners, OnlyTheExactNameMockGivesTheMock) {
  // Both automatic finger variables are set for all cases, so the reader name alone has to decide.
  // The match is exact: other case or a trailing space doesn't give the mock.
  MapEnvironment env{{"LARKO_FP_MOCK_FINGER", "a"}, {"LARKO_FACE_MOCK", "b"}};
  struct Case {
    std::string name;
    bool mock;
  } cases[] = {{"mock", true},  {"Mock", false}, {"MOCK", false},
               {"auto", false}, {"", false},     {"mock ", false}};
  for (const Case& c : cases) {
    EXPECT_EQ(open_fingerprint_reader(c.name, "dev", env)->status().present, c.mock) << c.name;
    EXPECT_EQ(open_face_reader(c.name, "dev", env)->status().present, c.mock) << c.name;
  }
  // Every other name is the native reader, which finds no device on a test
  // machine; a build without one is the missing reader.
  EXPECT_EQ(open_fingerprint_reader("auto", "", env)->status().error,
            LARKO_LIBFPRINT_BUILT ? "No fingerprint reader is connected to this till"
                                  : std::string(kNoFingerprintSupport));
  EXPECT_EQ(open_face_reader("auto", "", env)->status().error, std::string(kNoFaceSupport));
}

TEST(ReaderOpeners, EachHelperReadsItsOwnAutomaticFinger) {
  // With an automatic finger an identify with no time at all still matches;
  // without one it times out at once.
  using Opener =
      std::unique_ptr<Reader> (*)(const std::string&, const std::string&, const Environment&);
  // `finger` is the id expected from the identify, and an empty one means a time-out is expected.
  // The crossed rows give one helper the other's variable, which must have no effect. An empty
  // value and one that is not UTF-8 must act like no value.
  struct Case {
    const char* what;
    Opener open;
    MapEnvironment env;
    std::optional<std::string> finger;
  } cases[] = {
      {"fingerprint", open_fingerprint_reader, {{"LARKO_FP_MOCK_FINGER", "a"}}, "a"},
      {"fingerprint, empty", open_fingerprint_reader, {{"LARKO_FP_MOCK_FINGER", ""}}, {}},
      {"fingerprint, not UTF-8", open_fingerprint_reader, {{"LARKO_FP_MOCK_FINGER", "\xff"}}, {}},
      {"fingerprint, face variable", open_fingerprint_reader, {{"LARKO_FACE_MOCK", "a"}}, {}},
      {"face", open_face_reader, {{"LARKO_FACE_MOCK", "b"}}, "b"},
      {"face, fingerprint variable", open_face_reader, {{"LARKO_FP_MOCK_FINGER", "a"}}, {}},
  };
  for (const Case& c : cases) {
    std::unique_ptr<Reader> reader = c.open("mock", "", c.env);
    std::vector<GalleryEntry> gallery = {{"a", MockReader::template_of("a")},
                                         {"b", MockReader::template_of("b")}};
    // Nothing is touched, so with no time to wait just an automatic finger can give a match.
    auto match = reader->identify(gallery, 0ms);
    if (c.finger) {
      ASSERT_TRUE(match) << c.what;
      EXPECT_EQ(*match, c.finger) << c.what;
    } else {
      EXPECT_EQ(match.error(), ReaderError::timeout()) << c.what;
    }
  }
}

TEST(MockReader, StatusNamesTheMock) {
  EXPECT_EQ(MockReader({}).status(), (ReaderStatus{.model = "Mock reader",
                                                   .format = "mock",
                                                   .error = std::nullopt,
                                                   .stages = 4,
                                                   .present = true,
                                                   .per_till = false}));
}

TEST(MockReader, EnrolmentKeepsOnlyTheFirstFinger) {
  MockReader reader({});
  ReaderHandles handles = reader.handles();
  // The "b" in third place brings a retry item between stages 2 and 3 and doesn't count, so five
  // touches fill four stages.
  for (const char* finger : {"a", "a", "b", "a", "a"}) handles.toucher(finger);
  ProgressLog log;
  auto bytes = reader.enroll(log.sink(), 1s);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, "mock1:a");
  EXPECT_EQ(log.items(), (std::vector{stage(1), stage(2), another_finger(), stage(3), stage(4)}));
}

TEST(MockReader, EarlierTouchesAreTakenAndTheRestAwaited) {
  MockReader reader({});
  ReaderHandles handles = reader.handles();
  for (int i = 0; i < 3; ++i) handles.toucher("a");
  ProgressLog log;
  // Runs on its own thread because the enrolment blocks once the three queued touches are used up.
  auto enrolment = std::async(std::launch::async, [&] { return reader.enroll(log.sink(), 10s); });
  ASSERT_TRUE(log.wait_for(3));
  // A time-out of this short wait shows the enrolment has not returned with three captures kept.
  EXPECT_EQ(enrolment.wait_for(50ms), std::future_status::timeout);  // waits for the fourth
  handles.toucher("a");
  auto bytes = enrolment.get();
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, "mock1:a");
  EXPECT_EQ(log.items().size(), 4u);
}

TEST(MockReader, CancelDuringEnrolmentDropsTheKeptCaptures) {
  MockReader reader({});
  ReaderHandles handles = reader.handles();
  handles.toucher("a");
  ProgressLog log;
  auto enrolment = std::async(std::launch::async, [&] { return reader.enroll(log.sink(), 10s); });
  ASSERT_TRUE(log.wait_for(1));
  // The first progress item proves the capturing flag is up, so this cancel is not ignored. If the
  // second capture isn't asleep yet, it still finds the cancel before it waits.
  handles.canceller();  // while the second capture waits
  EXPECT_EQ(enrolment.get().error(), ReaderError::cancelled());

  // The next enrolment starts afresh, with no cancel left over.
  for (const char* finger : {"b", "b", "b", "b"}) handles.toucher(finger);
  ProgressLog again;
  auto bytes = reader.enroll(again.sink(), 1s);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, "mock1:b");
  EXPECT_EQ(again.items(), (std::vector{stage(1), stage(2), stage(3), stage(4)}));
}

TEST(MockReader, CancelWhileIdleLeavesNoTrace) {
  MockReader reader({});
  ReaderHandles handles = reader.handles();
  // No operation is running, so the canceller returns before it sets anything. The identify below
  // would otherwise end as cancelled instead of taking the touch.
  handles.canceller();
  handles.toucher("a");
  auto match = reader.identify({}, 1s);
  ASSERT_TRUE(match);
  // The gallery is empty, so the capture succeeds and the id inside the result is empty.
  EXPECT_EQ(*match, std::nullopt);
}

TEST(MockReader, OneDeadlineCoversTheWholeEnrolment) {
  MockReader reader({});
  ReaderHandles handles = reader.handles();
  handles.toucher("a");
  // Each touch comes well within the time-out of the one before, the last
  // one after the time-out of the whole enrolment.
  std::jthread toucher([&](std::stop_token stop) {
    for (int i = 0; i < 3 && !stop.stop_requested(); ++i) {
      std::this_thread::sleep_for(200ms);
      handles.toucher("a");
    }
  });
  ProgressLog log;
  auto start = Clock::now();
  EXPECT_EQ(reader.enroll(log.sink(), 500ms).error(), ReaderError::timeout());
  EXPECT_GE(Clock::now() - start, 500ms);
  EXPECT_LT(log.items().size(), 4u);
}

TEST(MockReader, TimesOutWithoutAFinger) {
  MockReader reader({});
  auto start = Clock::now();
  EXPECT_EQ(reader.identify({}, 100ms).error(), ReaderError::timeout());
  auto waited = Clock::now() - start;
  EXPECT_GE(waited, 100ms);
  EXPECT_LT(waited, 5s);
  // With no time and no touch the capture ends at its first look at the clock, without sleeping.
  EXPECT_EQ(reader.identify({}, 0ms).error(), ReaderError::timeout());
}

TEST(MockReader, IdentifyNamesTheFirstMatchingEntry) {
  MockReader reader({});
  ReaderHandles handles = reader.handles();
  // Two entries share the template of "a", so the order of the gallery decides and "emp-2" is
  // given, never "emp-3".
  std::vector<GalleryEntry> gallery = {{"emp-1", MockReader::template_of("b")},
                                       {"emp-2", MockReader::template_of("a")},
                                       {"emp-3", MockReader::template_of("a")}};
  struct Case {
    const char* finger;
    std::optional<std::string> id;
  } cases[] = {{"a", "emp-2"}, {"b", "emp-1"}, {"c", std::nullopt}, {"", std::nullopt}};
  // Each touch is used up by its own identify, so one reader serves all cases. The empty finger
  // becomes the bare prefix, which equals no entry.
  for (const Case& c : cases) {
    handles.toucher(c.finger);
    auto match = reader.identify(gallery, 1s);
    ASSERT_TRUE(match) << c.finger;
    EXPECT_EQ(*match, c.id) << c.finger;
  }
}

TEST(MockReader, EmptyFingerGivesThePrefixAlone) {
  MockReader reader({});
  ReaderHandles handles = reader.handles();
  // Four empty touches fill the four stages: an empty name is a finger like another, not a missing
  // touch.
  for (int i = 0; i < 4; ++i) handles.toucher("");
  ProgressLog log;
  EXPECT_EQ(reader.enroll(log.sink(), 1s), TemplateBytes("mock1:"));
}

TEST(MockReader, AutomaticFingerIgnoresTouchesAndDeadline) {
  MockReader reader("auto-finger");
  ReaderHandles handles = reader.handles();
  handles.toucher("a");
  ProgressLog log;
  auto start = Clock::now();
  // The time-out is zero, yet the enrolment succeeds, because an automatic capture returns before
  // it looks at the queue or the deadline.
  auto bytes = reader.enroll(log.sink(), 0ms);
  auto took = Clock::now() - start;
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, "mock1:auto-finger");
  EXPECT_EQ(log.items(), (std::vector{stage(1), stage(2), stage(3), stage(4)}));
  // Each of the four captures pauses for 300 ms, so the enrolment takes at least 1200 ms.
  EXPECT_GE(took, 4 * MockReader::kAutomaticCapture);
  EXPECT_LT(took, 10s);
}

// The mock keeps no templates, so deleting succeeds even for bytes that it never made.
TEST(MockReader, DeleteSucceeds) { EXPECT_TRUE(MockReader({}).delete_template("anything")); }

}  // namespace
}  // namespace larko::fingerprint
