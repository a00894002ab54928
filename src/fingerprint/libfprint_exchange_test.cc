// The fingerprint helper with the libfprint backend, as the device agent
// meets it: the real executable against libfprint's virtual devices, whose
// captures the test makes with the devices' own commands ("SCAN a" presents
// finger a).

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <memory>

#include "core/crypto.h"
#include "core/json.h"
#include "fingerprint/native_rules.h"
#include "fingerprint/testing/helper_process.h"
#include "fingerprint/testing/virtual_device.h"
#include "testing/temp_dir.h"

namespace larko::fingerprint {
namespace {

using namespace std::chrono_literals;
using testing::failed;
using testing::HelperProcess;
using testing::ok;
using testing::play;
using testing::retry;
using testing::stage;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kDeviceStatus =
    R"({"error":null,"format":"virtual_device","model":"Virtual device for debugging","per_till":false,"present":true,"stages":5})";
constexpr std::string_view kStorageStatus =
    R"({"error":null,"format":"virtual_device_storage","model":"Virtual device with storage and identification for debugging","per_till":true,"present":true,"stages":5})";
constexpr std::string_view kNoReader = "No fingerprint reader is connected to this till";
constexpr std::string_view kModel = "Virtual device for debugging";

/// The plain virtual device: verify only, no storage. Its variant with
/// storage identifies and checks duplicates itself.
constexpr const char* kDevice = "FP_VIRTUAL_DEVICE";
constexpr const char* kStorageDevice = "FP_VIRTUAL_DEVICE_STORAGE";

std::string status_reply(std::string_view id, std::string_view status) { return ok(id, status); }

bool fingerprint_service_is_running_here() { return fingerprint_service_running(); }

/// A helper whose virtual device listens in this test's folder, which is
/// also where the till's configuration (and so its device folder) lies.
class VirtualReader : public ::testing::Test {
 protected:
  std::unique_ptr<HelperProcess> start(const char* variable = kDevice,
                                       std::vector<std::string> args = {"--fingerprint-helper",
                                                                        "auto", "till-1"}) {
    HelperProcess::Variables env = {{"LARKO_CONFIG", (dir_ / "config.json").string()}};
    if (variable) env.emplace_back(variable, socket_.string());
    auto helper = std::make_unique<HelperProcess>(LARKO_EXECUTABLE, args, env);
    EXPECT_EQ(helper->read_line(), R"({"ready":true})");
    return helper;
  }

  /// A command for the virtual device, taken while the helper runs a request.
  void device(std::string_view command) {
    ASSERT_TRUE(testing::send_virtual_command(socket_, command));
  }

  /// Answers the request that waits for captures: each finger in turn, and
  /// after each the lines that the helper must write.
  void scan(std::string_view finger, const std::vector<std::string>& lines) {
    SCOPED_TRACE(finger);
    device("SCAN " + std::string(finger));
    testing::expect_lines(*helper_, lines);
  }

  /// Enrols `finger` with request `id` on a device of five stages and gives
  /// the template.
  std::string enrol(int id, std::string_view finger) {
    const std::string rid = std::to_string(id);
    helper_->send(R"({"id":)" + rid +
                  R"(,"op":"enroll"})"
                  "\n");
    for (int k = 1; k <= 4; ++k) scan(finger, {stage(rid, k, 5)});
    device("SCAN " + std::string(finger));
    testing::expect_lines(*helper_, {stage(rid, 5, 5)});
    return enrolled_template(rid);
  }

  /// The template of the enrol reply that comes next.
  std::string enrolled_template(std::string_view id) {
    auto line = helper_->read_line();
    EXPECT_TRUE(line) << "no enrol reply; the helper's errors: " << helper_->errors();
    if (!line) return {};
    auto reply = parse_json(*line);
    EXPECT_TRUE(reply && (*reply)["ok"] == true && (*reply)["id"] == parse_json(id).value())
        << *line;
    if (!reply || !(*reply)["result"]["template"].is_string()) return {};
    return (*reply)["result"]["template"];
  }

  larko::testing::TempDir dir_;
  std::filesystem::path socket_ = dir_ / "fp.sock";
  std::unique_ptr<HelperProcess> helper_;
};

std::string gallery(std::initializer_list<std::pair<std::string, std::string>> entries) {
  std::string text = "[";
  for (const auto& [id, tmpl] : entries) {
    if (text.size() > 1) text += ",";
    text += R"({"id":")" + id + R"(","template":")" + tmpl + R"("})";
  }
  return text + "]";
}

std::string identify(int id, const std::string& entries, std::string_view more = "") {
  return R"({"id":)" + std::to_string(id) + R"(,"op":"identify","gallery":)" + entries +
         std::string(more) + "}";
}

TEST_F(VirtualReader, TheFirstStatusSaysWhichReaderIsThere) {
  const std::string missing =
      R"({"error":")" + std::string(kNoReader) +
      R"(","format":"none","model":"","per_till":false,"present":false,"stages":0})";
  struct Case {
    const char* what;
    const char* variable;
    std::vector<std::string> args;
    std::string status;
  } cases[] = {
      {"auto", kDevice, {"--fingerprint-helper", "auto", "till-1"}, std::string(kDeviceStatus)},
      {"no names", kDevice, {"--fingerprint-helper"}, std::string(kDeviceStatus)},
      {"by driver",
       kDevice,
       {"--fingerprint-helper", "virtual_device", "till-1"},
       std::string(kDeviceStatus)},
      {"by device id",
       kDevice,
       {"--fingerprint-helper", "0", "till-1"},
       std::string(kDeviceStatus)},
      {"a device with storage",
       kStorageDevice,
       {"--fingerprint-helper", "auto", "till-1"},
       std::string(kStorageStatus)},
      {"another driver", kDevice, {"--fingerprint-helper", "uru4000", "till-1"}, missing},
      {"no device", nullptr, {"--fingerprint-helper", "auto", "till-1"}, missing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    helper_ = start(c.variable, c.args);
    play(*helper_, {{R"({"id":1,"op":"status"})", {status_reply("1", c.status)}}});
    if (c.status == missing) {
      play(*helper_,
           {{R"({"id":2,"op":"enroll"})", {failed("2", "no_reader", kNoReader)}},
            {identify(3, gallery({{"a", "RlAz"}})), {failed("3", "no_reader", kNoReader)}},
            {R"({"id":4,"op":"delete","template":"RlAz"})", {ok("4")}}});
    }
  }
}

TEST_F(VirtualReader, EnrolmentReportsEachAcceptedCaptureAndEachRefusal) {
  // The retry kinds of the virtual device are libfprint's: 0 general,
  // 1 too short, 2 not centred, 3 finger to be lifted.
  const std::string refusals[] = {
      "The reader couldn't read the finger, try again",
      "Swipe was too short, try again",
      "Centre your finger on the reader",
      "Lift your finger off the reader, then try again",
  };
  struct Case {
    int stages;
    std::vector<std::pair<int, int>> retries;  ///< (after how many captures, kind)
  } cases[] = {
      {5, {{1, 1}}},
      {2, {{0, 0}}},
      {3, {{2, 2}, {2, 3}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stages);
    // Each case its own finger: the same one again would be a duplicate.
    const std::string finger = "finger-" + std::to_string(c.stages);
    helper_ = start();
    play(*helper_, {{R"({"id":1,"op":"status"})", {status_reply("1", kDeviceStatus)}}});
    helper_->send(R"({"id":2,"op":"enroll"})"
                  "\n");
    if (c.stages != 5) device("SET_ENROLL_STAGES " + std::to_string(c.stages));
    for (int k = 0; k < c.stages; ++k) {
      for (const auto& [after, kind] : c.retries) {
        if (after == k) {
          device("RETRY " + std::to_string(kind));
          testing::expect_lines(*helper_, {retry("2", refusals[kind])});
        }
      }
      scan(finger, {stage("2", k + 1, c.stages)});
    }
    const std::string tmpl = enrolled_template("2");
    auto bytes = base64url_decode(tmpl);
    ASSERT_TRUE(bytes) << tmpl;
    EXPECT_TRUE(bytes->starts_with("FP3"));  // libfprint's serialised print
    EXPECT_NE(bytes->find("virtual_device"), std::string::npos);
  }
}

TEST_F(VirtualReader, IdentifyTakesOneCaptureAndSkipsWhatIsNoPrintOfThisDevice) {
  // A print of another kind of device, made by a helper on the device with
  // storage.
  helper_ = start(kStorageDevice);
  play(*helper_, {{R"({"id":1,"op":"status"})", {status_reply("1", kStorageStatus)}}});
  const std::string other_kind = enrol(2, "a");

  larko::testing::TempDir other;
  socket_ = other / "fp.sock";
  helper_ = start();
  play(*helper_, {{R"({"id":1,"op":"status"})", {status_reply("1", kDeviceStatus)}}});
  const std::string a = enrol(2, "a"), b = enrol(3, "b");
  const std::string mock = base64url_encode("mock1:a");
  const std::string junk = base64url_encode("FP3");  // stops libfprint's own reading
  const std::string entries =
      gallery({{"other", other_kind}, {"mock", mock}, {"junk", junk}, {"emp-a", a}, {"emp-b", b}});
  struct Case {
    const char* finger;
    std::string answer;
  } cases[] = {{"b", R"({"id":"emp-b"})"}, {"a", R"({"id":"emp-a"})"}, {"z", R"({"id":null})"}};
  int id = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.finger);
    helper_->send(identify(id, entries) + "\n");
    scan(c.finger, {ok(std::to_string(id), c.answer)});
    ++id;
  }
  // Nothing in the gallery that this device could match: no finger is asked
  // for, so the scan that follows goes to the next capture.
  play(*helper_, {{identify(20, gallery({{"other", other_kind}, {"mock", mock}})),
                   {ok("20", R"({"id":null})")}},
                  {identify(21, "[]"), {ok("21", R"({"id":null})")}}});
  helper_->send(identify(22, entries) + "\n");
  scan("a", {ok("22", R"({"id":"emp-a"})")});
}

TEST_F(VirtualReader, AFingerEnrolledAgainOnThisTillIsADuplicateUntilDeleted) {
  helper_ = start();
  play(*helper_, {{R"({"id":1,"op":"status"})", {status_reply("1", kDeviceStatus)}}});
  const std::string a = enrol(2, "a");
  const std::string duplicate =
      failed("3", "duplicate", "This finger is already enrolled on this till");
  helper_->send(R"({"id":3,"op":"enroll"})"
                "\n");
  for (int k = 1; k <= 4; ++k) scan("a", {stage("3", k, 5)});
  scan("a", {stage("3", 5, 5), duplicate});
  const std::string b = enrol(4, "b");  // another finger is welcome

  // The next helper on this till still knows both.
  helper_ = start();
  play(*helper_, {{R"({"id":1,"op":"status"})", {status_reply("1", kDeviceStatus)}}});
  helper_->send(R"({"id":3,"op":"enroll"})"
                "\n");
  for (int k = 1; k <= 4; ++k) scan("b", {stage("3", k, 5)});
  scan("b", {stage("3", 5, 5), duplicate});
  // Deleted, a finger may be enrolled again; deleting again, or deleting what
  // was never enrolled, is no error.
  play(*helper_, {{R"({"id":5,"op":"delete","template":")" + a + R"("})", {ok("5")}},
                  {R"({"id":6,"op":"delete","template":")" + a + R"("})", {ok("6")}},
                  {R"({"id":7,"op":"delete","template":"bW9jazE6YQ"})", {ok("7")}}});
  EXPECT_FALSE(enrol(8, "a").empty());
}

TEST_F(VirtualReader, ADeviceWithStorageIdentifiesAndFindsDuplicatesItself) {
  helper_ = start(kStorageDevice);
  play(*helper_, {{R"({"id":1,"op":"status"})", {status_reply("1", kStorageStatus)}}});
  const std::string a = enrol(2, "a"), b = enrol(3, "b");
  // The device refuses the finger at its first capture.
  helper_->send(R"({"id":4,"op":"enroll"})"
                "\n");
  scan("a", {failed("4", "duplicate", "This finger is already enrolled on this till")});
  helper_->send(identify(5, gallery({{"emp-a", a}, {"emp-b", b}})) + "\n");
  scan("b", {ok("5", R"({"id":"emp-b"})")});
  // Deleted from the sensor, the finger may be enrolled again.
  play(*helper_, {{R"({"id":6,"op":"delete","template":")" + a + R"("})", {ok("6")}},
                  {R"({"id":7,"op":"delete","template":")" + a + R"("})", {ok("7")}}});
  EXPECT_FALSE(enrol(8, "a").empty());
}

TEST_F(VirtualReader, NoFingerInTimeIsATimeout) {
  helper_ = start();
  play(*helper_, {{R"({"id":1,"op":"status"})", {status_reply("1", kDeviceStatus)}}});
  const std::string a = enrol(2, "a");
  const auto timed_out = [](std::string_view id) {
    return failed(id, "timeout", "No finger on the reader");
  };
  auto start_time = Clock::now();
  play(*helper_, {{R"({"id":3,"op":"enroll","timeout_ms":300})", {timed_out("3")}}});
  EXPECT_GE(Clock::now() - start_time, 300ms);
  // One time-out covers every capture of an enrolment.
  start_time = Clock::now();
  helper_->send(R"({"id":4,"op":"enroll","timeout_ms":600})"
                "\n");
  scan("b", {stage("4", 1, 5)});
  testing::expect_lines(*helper_, {timed_out("4")});
  EXPECT_GE(Clock::now() - start_time, 600ms);
  play(*helper_, {{identify(5, gallery({{"emp-a", a}}), R"(,"timeout_ms":0)"), {timed_out("5")}}});
  // The device is still there for the next capture.
  helper_->send(identify(6, gallery({{"emp-a", a}})) + "\n");
  scan("a", {ok("6", R"({"id":"emp-a"})")});
}

TEST_F(VirtualReader, CancelEndsTheCaptureInProgress) {
  helper_ = start();
  play(*helper_, {{R"({"id":1,"op":"status"})", {status_reply("1", kDeviceStatus)}}});
  helper_->send(R"({"id":2,"op":"enroll"})"
                "\n");
  scan("a", {stage("2", 1, 5)});
  play(*helper_,
       {{R"({"id":3,"op":"cancel"})", {failed("2", "cancelled", "Cancelled")}, {ok("3")}}});
  // A cancel between captures leaves nothing behind, and the next enrolment
  // starts from its first capture.
  play(*helper_, {{R"({"id":4,"op":"cancel"})", {ok("4")}}});
  const std::string a = enrol(5, "a");
  helper_->send(identify(6, gallery({{"emp-a", a}})) + "\n");
  device("SLEEP 50");  // a command for the capture: it is under way
  play(*helper_,
       {{R"({"id":7,"op":"cancel"})", {failed("6", "cancelled", "Cancelled")}, {ok("7")}}});
  helper_->send(identify(8, gallery({{"emp-a", a}})) + "\n");
  scan("a", {ok("8", R"({"id":"emp-a"})")});

  // Cancels that come at any moment: before a capture starts (the cancel
  // floor answers), while it is set up, or while it waits (the canceller).
  // One that comes between the floor's check and the capture is not the
  // capture's yet; the next cancel ends it. Every enrolment is cancelled.
  std::string lines;
  std::vector<std::string> answers;
  for (int id = 10; id < 50; id += 2) {
    const std::string enrol_id = std::to_string(id), cancel_id = std::to_string(id + 1);
    lines += R"({"id":)" + enrol_id +
             R"(,"op":"enroll"})"
             "\n"
             R"({"id":)" +
             cancel_id +
             R"(,"op":"cancel"})"
             "\n";
    answers.push_back(failed(enrol_id, "cancelled", "Cancelled"));
    answers.push_back(ok(cancel_id));
  }
  lines += R"({"id":50,"op":"cancel"})"
           "\n";
  answers.push_back(ok("50"));
  helper_->send(lines);
  testing::expect_lines(*helper_, {}, answers);
  EXPECT_FALSE(enrol(60, "b").empty());
}

TEST_F(VirtualReader, ClosingTheInputDuringACaptureEndsTheHelperAtOnce) {
  helper_ = start();
  play(*helper_, {{R"({"id":1,"op":"status"})", {status_reply("1", kDeviceStatus)}}});
  helper_->send(R"({"id":2,"op":"enroll"})"
                "\n");
  scan("a", {stage("2", 1, 5)});
  helper_->close_input();
  EXPECT_EQ(helper_->exit_status(), 0);
  EXPECT_EQ(helper_->read_line(1s), std::nullopt);  // no enrol reply
}

TEST_F(VirtualReader, ADeviceErrorEndsTheEnrolmentAndTheNextOneWorks) {
  helper_ = start();
  play(*helper_, {{R"({"id":1,"op":"status"})", {status_reply("1", kDeviceStatus)}}});
  helper_->send(R"({"id":2,"op":"enroll"})"
                "\n");
  scan("a", {stage("2", 1, 5)});
  device("ERROR 5");  // a protocol error
  testing::expect_lines(*helper_,
                        {failed("2", "failed",
                                "The fingerprint reader failed: The driver encountered a protocol "
                                "error with the device.")});
  EXPECT_FALSE(enrol(3, "a").empty());
}

TEST_F(VirtualReader, AReaderUnpluggedDuringACaptureIsFoundAgainAtTheNextRequest) {
  helper_ = start();
  play(*helper_, {{R"({"id":1,"op":"status"})", {status_reply("1", kDeviceStatus)}}});
  helper_->send(R"({"id":2,"op":"enroll"})"
                "\n");
  scan("a", {stage("2", 1, 5)});
  device("UNPLUG");
  testing::expect_lines(*helper_,
                        {failed("2", "no_reader", "The fingerprint reader was unplugged")});
  play(*helper_, {{R"({"id":3,"op":"status"})", {status_reply("3", kDeviceStatus)}}});
  EXPECT_FALSE(enrol(4, "a").empty());
}

/// A process that the system would take for its fingerprint service: any
/// program started under the service's name.
class ServiceStandIn {
 public:
  explicit ServiceStandIn(const std::filesystem::path& folder) {
    const std::filesystem::path program = folder / "fprintd";
    std::filesystem::create_symlink("/bin/sleep", program);
    std::string path = program.string(), seconds = "600";
    char* argv[] = {path.data(), seconds.data(), nullptr};
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setpgroup(&attributes, 0);  // its own group, ended whole
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    if (::posix_spawn(&pid_, path.c_str(), nullptr, &attributes, argv, nullptr) != 0) pid_ = -1;
    posix_spawnattr_destroy(&attributes);
    EXPECT_GT(pid_, 0);
  }
  ~ServiceStandIn() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_ = -1;
};

TEST_F(VirtualReader, AReaderThatCannotBeOpenedSaysWhyAndIsTriedAgain) {
  if (fingerprint_service_is_running_here()) GTEST_SKIP() << "this machine runs fprintd";
  const std::string start_of =
      R"(The fingerprint reader \")" + std::string(kModel) + R"(\" can't be opened: )";
  struct Case {
    const char* what;
    bool locked;   ///< the socket's folder may not be written to
    bool service;  ///< a fingerprint service runs
    std::string reason;
  } cases[] = {
      {"no access", true, false,
       start_of +
           "this till needs the reader access rule (Allow fingerprint reader), then unplug the "
           "reader and plug it back in"},
      {"the system's service", false, true,
       start_of + "the system's fingerprint service is using the reader"},
      {"anything else", false, false,
       start_of + "Error binding to address (GUnixSocketAddress): No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    larko::testing::TempDir dir;
    const std::filesystem::path folder = dir / "sockets";
    if (c.locked) std::filesystem::create_directories(folder);
    std::optional<larko::testing::ReadOnlyDir> locked;
    if (c.locked) {
      locked.emplace(folder);
      if (!locked->ok()) GTEST_SKIP() << "cannot make a folder read-only here";
    }
    std::optional<ServiceStandIn> service;
    if (c.service) service.emplace(dir.path());
    socket_ = folder / "fp.sock";
    helper_ = start();
    const std::string status = R"({"error":")" + c.reason +
                               R"(","format":"virtual_device","model":")" + std::string(kModel) +
                               R"(","per_till":false,"present":false,"stages":5})";
    play(*helper_, {{R"({"id":1,"op":"status"})", {ok("1", status)}},
                    {R"({"id":2,"op":"enroll"})", {failed("2", "no_reader", c.reason)}}});
    // Once the cause has gone, the next request opens the reader.
    locked.reset();
    service.reset();
    std::filesystem::create_directories(folder);
    play(*helper_, {{R"({"id":3,"op":"status"})", {status_reply("3", kDeviceStatus)}}});
  }
}

}  // namespace
}  // namespace larko::fingerprint
