/*
 * Runs fingerprint_allow against a fake pkexec, a shell script in a temporary directory, so no
 * password is asked and no rule is installed. Tests install a body that exits, prints or waits as
 * the case needs and then check the answer text. The last two use a second thread and marker files
 * in that directory to time a stop and an overlapping request.
 */
#include "fingerprint/access.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <set>
#include <thread>

#include "testing/temp_dir.h"

namespace larko::fingerprint {
namespace {

TEST(AccessRuleScript, IsTheFiveLinesOfTheRule) {
  // The header states this size too, so an edit to the script has to change both.
  EXPECT_EQ(kAccessRuleScript.size(), 421u);
  EXPECT_EQ(kAccessRuleScript,
            R"(set -e
printf '%s\n' '# Larko Till: lets the signed-in user use the U.are.U 4000B/4500 fingerprint reader (docs/security.md).' 'SUBSYSTEM=="usb", ATTRS{idVendor}=="05ba", ATTRS{idProduct}=="000a", MODE="0660", GROUP="plugdev", TAG+="uaccess"' > /etc/udev/rules.d/70-larko-fingerprint.rules
udevadm control --reload-rules
udevadm trigger --subsystem-match=usb --attr-match=idVendor=05ba
udevadm settle --timeout=5 || true
)");
}

/// A stand-in for pkexec: a shell script in a throwaway directory.
class FakePkexec : public ::testing::Test {
 protected:
  std::string install(std::string_view body) {
    std::filesystem::path path = dir_ / "pkexec";
    testing::write_text(path, "#!/bin/sh\n" + std::string(body) + "\n");
    ::chmod(path.c_str(), 0755);
    return path.string();
  }
  AllowOptions options(std::string pkexec) {
    // The missing path comes first, so these tests also go through the search past a candidate
    // that does not exist.
    return AllowOptions{.pkexec_candidates = {(dir_ / "missing").string(), std::move(pkexec)}};
  }
  testing::TempDir dir_;
};

TEST_F(FakePkexec, ExitStatusChoosesTheAnswer) {
  // 0, 126 and 127 have answers of their own; other codes report the child's standard error. The
  // exit 2 row shows that standard output (noise) is left out and the surrounding blank space
  // trimmed, the \377 row that a bad byte becomes U+FFFD, and the last row that death by a signal
  // reads like a silent exit 1.
  struct Case {
    std::string body;
    std::expected<std::string, std::string> answer;
  } cases[] = {
      {"exit 0",
       "The reader is allowed. Unplug it and plug it back in if it still says it can't be opened."},
      {"echo dismissed >&2; exit 126",
       std::unexpected("Not allowed: the password box was closed or the password was wrong.")},
      {"exit 127", std::unexpected("Not allowed: this computer's user may not make this change "
                                   "(ask whoever set up the PC).")},
      {R"(echo noise; printf '\n  sh: 2: cannot create /etc/udev/rules.d/x: Directory nonexistent\n\n' >&2; exit 2)",
       std::unexpected("Couldn't add the reader's rule: sh: 2: cannot create "
                       "/etc/udev/rules.d/x: Directory nonexistent")},
      {R"(printf 'bad \377 byte' >&2; exit 1)",
       std::unexpected("Couldn't add the reader's rule: bad \xEF\xBF\xBD byte")},
      {"exit 1", std::unexpected("Couldn't add the reader's rule: ")},
      {"kill -TERM $$", std::unexpected("Couldn't add the reader's rule: ")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fingerprint_allow(options(install(c.body))), c.answer) << c.body;
  }
}

TEST_F(FakePkexec, RunsTheRuleScriptThroughShell) {
  std::filesystem::path seen = dir_ / "seen";
  // Records the argument count and the first three arguments, divided by bars, so the script must
  // arrive as one argument, line feeds included.
  std::string pkexec =
      install("printf '%s|%s|%s|%s' \"$#\" \"$1\" \"$2\" \"$3\" > '" + seen.string() + "'; exit 0");
  ASSERT_TRUE(fingerprint_allow(options(pkexec)));
  EXPECT_EQ(testing::read_text(seen), "3|/bin/sh|-c|" + std::string(kAccessRuleScript));
}

TEST_F(FakePkexec, ChildRunsWithoutTheLoaderVariables) {
  ::setenv("LD_LIBRARY_PATH", "/nonexistent/lib", 1);
  ::setenv("LD_PRELOAD", "/nonexistent/preload.so", 1);
  ::setenv("LARKO_ACCESS_TEST", "kept", 1);
  // The -unset default tells a missing variable from an empty one, and exit 3 brings standard
  // error back in the answer. LARKO_ACCESS_TEST shows that other variables still pass through.
  std::string pkexec = install(
      R"(echo "${LD_LIBRARY_PATH-unset} ${LD_PRELOAD-unset} $LARKO_ACCESS_TEST" >&2; exit 3)");
  auto answer = fingerprint_allow(options(pkexec));
  ::unsetenv("LD_LIBRARY_PATH");
  ::unsetenv("LD_PRELOAD");
  ::unsetenv("LARKO_ACCESS_TEST");
  EXPECT_EQ(answer,
            std::unexpected(std::string("Couldn't add the reader's rule: unset unset kept")));
}

TEST_F(FakePkexec, NoPkexecStartsNothing) {
  AllowOptions none{.pkexec_candidates = {(dir_ / "a").string(), (dir_ / "b").string()}};
  EXPECT_EQ(fingerprint_allow(none),
            std::unexpected(std::string(
                "This computer has no pkexec (policykit), so the till can't ask for the password. "
                "Add the reader's rule by hand: docs/security.md, Fingerprint sign-in, Linux.")));
}

TEST_F(FakePkexec, APkexecThatCannotStartSaysWhy) {
  std::string pkexec = install("exit 0");
  ::chmod(pkexec.c_str(), 0644);
  // Mode 0644 takes away the execute permission: the file is still found, and the failure comes
  // from spawn.
  EXPECT_EQ(fingerprint_allow(options(pkexec)),
            std::unexpected(std::string("Couldn't ask for the password (Permission denied)")));
}

TEST_F(FakePkexec, ManyCallsAtOnceRunTheirOwnChildren) {
  // $$ is the shell's own process id, so equal texts would mean that callers shared a child. The
  // sleep makes the calls overlap.
  std::string pkexec = install("sleep 0.2; echo \"$$\" >&2; exit 4");
  std::vector<std::expected<std::string, std::string>> answers(4);
  {
    // The inner scope joins the callers before their answers are read.
    std::vector<std::jthread> callers;
    for (auto& answer : answers) {
      callers.emplace_back([&] { answer = fingerprint_allow(options(pkexec)); });
    }
  }
  std::set<std::string> texts;
  for (const auto& answer : answers) {
    ASSERT_FALSE(answer);
    texts.insert(answer.error());
  }
  EXPECT_EQ(texts.size(), answers.size());  // each names its own child
}

TEST_F(FakePkexec, ClosingTillEndsTheWaitForThePassword) {
  // The stand-in notes its start, then waits as a password box would.
  const std::filesystem::path started = dir_ / "started";
  // Writing a .new file and renaming it makes started appear only once it holds the process id.
  // exec keeps that id for the sleep, so it names the very process that has to end.
  AllowOptions waiting =
      options(install("echo $$ > '" + started.string() + ".new' && mv '" + started.string() +
                      ".new' '" + started.string() + "'\nexec sleep 600"));
  // The till closes once the prompt is up: the stop wakes the wait.
  std::stop_source closing;
  waiting.stop = closing.get_token();
  std::thread till([&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!std::filesystem::exists(started) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    closing.request_stop();
  });
  EXPECT_EQ(fingerprint_allow(waiting), std::unexpected(std::string(kAllowClosing)));
  till.join();
  // The stand-in itself was ended with the request.
  const pid_t pid = std::stoi(testing::read_text(started));
  // Signal 0 sends nothing and only asks whether the process exists. fingerprint_allow has already
  // waited for the child, so no zombie answers for it.
  EXPECT_NE(::kill(pid, 0), 0);
}

TEST_F(FakePkexec, GateLetsOnePromptOpenAtATime) {
  // The stand-in notes each start, then waits until the test releases it.
  const std::filesystem::path starts = dir_ / "starts", release = dir_ / "release";
  // Tries 200 times, 0.05 s apart, so about 10 s in all, and then gives up with exit 1, so that a
  // failed test leaves no process waiting for good.
  std::string pkexec =
      install("echo started >> '" + starts.string() + "'\n" + "for i in $(seq 200); do [ -e '" +
              release.string() + "' ] && exit 0; sleep 0.05; done; exit 1");
  AllowGate gate;
  std::expected<std::string, std::string> first;
  std::jthread caller([&] { first = gate.run(options(pkexec)); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!std::filesystem::exists(starts) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(std::filesystem::exists(starts));

  EXPECT_EQ(gate.run(options(pkexec)), std::unexpected(std::string(kAllowBusy)));
  testing::write_text(release, "");
  caller.join();
  EXPECT_TRUE(first.has_value());
  EXPECT_EQ(testing::read_text(starts), "started\n");  // the second call started nothing
  // The release file is still there, so this run ends at once.
  EXPECT_TRUE(gate.run(options(pkexec)).has_value()) << "free again once the first has ended";
}

}  // namespace
}  // namespace larko::fingerprint
