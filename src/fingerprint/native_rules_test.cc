#include "fingerprint/native_rules.h"

#include <gtest/gtest.h>

#include <vector>

#include "testing/temp_dir.h"

namespace larko::fingerprint {
namespace {

TEST(ChooseDevice, ReaderNameAndDeviceNamePickAmongTheListed) {
  const std::vector<DeviceListing> devices = {
      {"synaptics", "1"}, {"uru4000", "0"}, {"uru4000", "3"}, {"elan", "uru4000"}};
  struct Case {
    const char* reader;
    const char* device;
    std::optional<std::size_t> chosen;
  } cases[] = {
      {"auto", "", 0},       {"auto", "3", 2},  // the device name picks among all
      {"auto", "till-1", 0},                    // a device name that names no device: the first
      {"uru4000", "", 1},  // by driver; the elan device's id matches too, later
      {"uru4000", "3", 2},   {"uru4000", "1", 1},  // "1" is a device of another driver
      {"1", "", 0},                                // by device id
      {"elan", "", 3},       {"URU4000", "", {}},  // names compare exactly
      {"goodix", "", {}},    {"", "", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(choose_device(devices, c.reader, c.device), c.chosen)
        << c.reader << " / " << c.device;
  }
  EXPECT_EQ(choose_device({}, "auto", ""), std::nullopt);
}

TEST(OpenFailureText, NamesTheReaderAndWhatToDo) {
  constexpr std::string_view kModel = "Digital Persona U.are.U 4000/4000B/4500";
  const std::string start =
      "The fingerprint reader \"Digital Persona U.are.U 4000/4000B/4500\" can't be opened: ";
  const std::string rule =
      "this till needs the reader access rule (Allow fingerprint reader), then unplug the reader "
      "and plug it back in";
  const std::string service = "the system's fingerprint service is using the reader";
  struct Case {
    OpenFailure failure;
    bool service_running;
    std::string text;
  } cases[] = {
      {OpenFailure::kPermission, false, start + rule},
      {OpenFailure::kPermission, true, start + rule},  // the rule is needed whoever runs
      {OpenFailure::kBusy, true, start + service},
      {OpenFailure::kOther, true, start + service},
      {OpenFailure::kBusy, false, start + "another program is using it"},
      {OpenFailure::kOther, false, start + "Protocol error"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(open_failure_text(kModel, c.failure, c.service_running, "Protocol error"), c.text);
  }
}

TEST(FingerprintService, FoundByItsProcessName) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> processes;  // folder, comm
    bool running;
  } cases[] = {
      {"running", {{"1", "systemd\n"}, {"812", "fprintd\n"}}, true},
      {"not running",
       {{"1", "systemd\n"}, {"40", "fprintd-verify\n"}, {"41", "xfprintd\n"}},
       false},
      {"a folder that is no process", {{"self", "fprintd\n"}, {"812x", "fprintd\n"}}, false},
      {"nothing", {}, false},
  };
  for (const Case& c : cases) {
    larko::testing::TempDir proc;
    for (const auto& [folder, comm] : c.processes)
      larko::testing::write_text(proc / folder / "comm", comm);
    // A process that ended while it was looked at has no name left.
    std::filesystem::create_directories(proc / "977");
    EXPECT_EQ(fingerprint_service_running(proc.path()), c.running) << c.what;
  }
  EXPECT_FALSE(fingerprint_service_running("/nonexistent/proc"));
}

}  // namespace
}  // namespace larko::fingerprint
