// The applier's pieces that need no stage: the context of a real run, the
// command that stops the device agent, and the wait for the shell with a
// fake clock and tool runner.

#include "updater/apply_windows.h"
#include "testing/fake_clock.h"

#include <gtest/gtest.h>

#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace larko::updater {
namespace {

using namespace std::chrono_literals;

// Checks how the applier builds its context from the environment, how it quotes an install folder
// into a PowerShell command, and how it polls for the running shell. The quoting tests decode the
// generated command with read_literal, then compare both the decoded folder and the text around
// it. The waiting test gives wait_for_shell a runner that scripts tool output by call number and a
// fake clock, then checks the commands run and the time that passed. Each waiting case builds its
// own runner, clock and context, so call counts do not carry over.
TEST(ProcessApplyContext, SystemRootMustBeAnAbsolutePathOnADrive) {
  struct Case {
    const char* name;
    std::optional<std::string> value;        // nothing: unset
    std::optional<std::string> system_root;  // nothing: refused
  };
  const Case cases[] = {
      {"unset", std::nullopt, "C:\\Windows"},
      {"backslashes", "C:\\Windows", "C:\\Windows"},
      {"forward slashes and a lower-case drive", "d:/Windows", "d:/Windows"},
      {"a drive's root", "E:\\", "E:\\"},
      {"empty", "", std::nullopt},
      {"relative", "Windows", std::nullopt},
      {"relative to the drive's current folder", "C:Windows", std::nullopt},
      {"a drive alone", "C:", std::nullopt},
      {"rooted but on no drive", "\\Windows", std::nullopt},
      // The tools would come from another machine.
      {"UNC", "\\\\server\\share\\Windows", std::nullopt},
      {"UNC with forward slashes", "//server/share/Windows", std::nullopt},
      {"device path", "\\\\?\\C:\\Windows", std::nullopt},
      {"not a letter", "1:\\Windows", std::nullopt},
      {"a POSIX path", "/windows", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // HOME is set in every case because the missing-home check comes first and would otherwise
    // hide the SystemRoot result.
    MapEnvironment env{{"HOME", "/home/till"}};
    if (c.value) env.set("SystemRoot", *c.value);

    auto context = process_apply_context(env, "key");

    if (c.system_root) {
      ASSERT_TRUE(context) << context.error();
      // An accepted root is kept as written: "d:/Windows" keeps its forward slash and lower-case
      // drive.
      EXPECT_EQ(context->system_root, *c.system_root);
      EXPECT_EQ(context->updates, "/home/till/.local/share/larko/updates");
    } else {
      EXPECT_FALSE(context);
      // The guard keeps error() from being called on a context that holds a value. Dereferencing
      // c.value is fine here, since the one unset case expects the default and takes the other
      // branch.
      if (!context)
        EXPECT_EQ(context.error(),
                  "SystemRoot is not an absolute path on a drive (" + *c.value + ")");
    }
  }
}

TEST(ProcessApplyContext, NoHomeFolderIsRefused) {
  // The log would otherwise be written to the working directory.
  const MapEnvironment env{{"SystemRoot", "C:\\Windows"}};
  auto context = process_apply_context(env, "key");
  ASSERT_FALSE(context);
  EXPECT_EQ(context.error(), "no home folder, so no updates folder");
}

// The literal that follows "StartsWith(" read as PowerShell reads a
// single-quoted string: a quote (or one of the typographic single quotes)
// ends it unless another follows, which then stands for itself. Gives the
// text around the literal too, so that a test can see nothing else changed.
struct Literal {
  std::string before, value, after;
};

// Returns nothing when the opening is missing or the literal never closes, so a broken command
// cannot pass as an empty folder.
std::optional<Literal> read_literal(const std::string& command) {
  const std::string opening = "StartsWith('";
  const std::size_t start = command.find(opening);
  if (start == std::string::npos) return std::nullopt;
  // Gives the byte length of the quote at i: 1 for the ASCII quote, 3 for U+2018 to U+201B in
  // UTF-8, 0 for anything else.
  auto quote_at = [&](std::size_t i) -> std::size_t {
    if (command[i] == '\'') return 1;
    const bool smart = command.compare(i, 2, "\xE2\x80") == 0 && i + 2 < command.size() &&
                       static_cast<unsigned char>(command[i + 2]) >= 0x98 &&
                       static_cast<unsigned char>(command[i + 2]) <= 0x9B;
    return smart ? 3 : 0;
  };
  Literal literal;
  literal.before = command.substr(0, start + opening.size());
  for (std::size_t i = start + opening.size(); i < command.size();) {
    const std::size_t quote = quote_at(i);
    if (quote == 0) {
      literal.value += command[i++];
      continue;
    }
    const std::size_t next = i + quote;
    const std::size_t second = next < command.size() ? quote_at(next) : 0;
    // A quote with no quote right after it closes the literal. In O''Brien' the first pair yields
    // one quote and the last one ends the text.
    if (second == 0) {
      literal.after = command.substr(next);
      return literal;
    }
    // The second quote of a pair is the one kept. The applier doubles a quote with itself, so this
    // gives back the original character.
    literal.value += command.substr(next, second);
    i = next + second;
  }
  return std::nullopt;  // never closed
}

TEST(AgentStopCommand, WholeCommandForAPlainFolder) {
  EXPECT_EQ(agent_stop_command("C:\\Program Files\\Larko"),
            "Get-Process -Name node -ErrorAction SilentlyContinue | Where-Object { $_.Path -and "
            "$_.Path.StartsWith('C:\\Program Files\\Larko\\', "
            "[System.StringComparison]::OrdinalIgnoreCase) } | Stop-Process -Force -ErrorAction "
            "SilentlyContinue");
}

TEST(AgentStopCommand, FolderEntersOnlyAsOneLiteralWithATrailingSeparator) {
  struct Case {
    const char* folder;
    const char* literal;  // as PowerShell reads it
  };
  // The folder ending in two different typographic quotes needs each doubled separately; left
  // alone, they would read as a single escaped quote. The $ and backtick case must come through
  // unchanged, as single-quoted text is not expanded.
  const Case cases[] = {
      {"C:\\App", "C:\\App\\"},  // so that C:\App2\node.exe is not inside
      {"C:\\App\\", "C:\\App\\"},
      {"C:\\App\\\\", "C:\\App\\"},
      {"C:/Larko/app", "C:\\Larko\\app\\"},
      {"C:\\O'Brien's till", "C:\\O'Brien's till\\"},
      {"C:\\x'; Stop-Computer -Force; '", "C:\\x'; Stop-Computer -Force; '\\"},
      {"C:\\x''", "C:\\x''\\"},
      {"C:\\a\xE2\x80\x99); Stop-Computer #", "C:\\a\xE2\x80\x99); Stop-Computer #\\"},
      {"C:\\a\xE2\x80\x98\xE2\x80\x9B", "C:\\a\xE2\x80\x98\xE2\x80\x9B\\"},
      {"C:\\$env:TEMP`n$(Stop-Computer)", "C:\\$env:TEMP`n$(Stop-Computer)\\"},
      {"C:\\line\nbreak", "C:\\line\nbreak\\"},
  };
  // A harmless folder sets the expected surroundings. Any case whose text leaked out of the
  // literal would change what comes before or after it.
  const auto plain = read_literal(*agent_stop_command("C:\\App"));
  ASSERT_TRUE(plain);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    auto command = agent_stop_command(c.folder);
    ASSERT_TRUE(command);
    auto literal = read_literal(*command);
    ASSERT_TRUE(literal) << *command;
    EXPECT_EQ(literal->value, c.literal);
    EXPECT_EQ(literal->before, plain->before);
    EXPECT_EQ(literal->after, plain->after);
  }
}

TEST(AgentStopCommand, NoFolderStopsNothing) {
  // A prefix of "\" or "" would take in every node process on the machine.
  for (const char* folder : {"", "\\", "/", "\\\\"}) {
    SCOPED_TRACE(folder);
    // Slashes become backslashes and trailing ones are stripped, so each of these inputs ends up
    // empty and yields no command.
    EXPECT_EQ(agent_stop_command(folder), std::nullopt);
  }
}

/// Answers each program by its file name and records what was run.
class FakeRunner final : public ToolRunner {
 public:
  using Answer = std::function<std::expected<ToolRun, std::string>(int call)>;

  std::expected<ToolRun, std::string> run(const ToolCommand& command) override {
    commands.push_back(command);
    const std::string name = command.program.filename().string();
    // The count passed to an answer starts at 0 and is kept per program name, so taskkill runs do
    // not shift tasklist's numbering.
    const int call = calls[name]++;
    if (auto it = answers.find(name); it != answers.end()) return it->second(call);
    // A program without an answer succeeds with no output, which is how taskkill behaves here.
    return ToolRun{0, "", ""};
  }

  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const ToolCommand& command : commands) out.push_back(command.program.filename().string());
    return out;
  }

  std::map<std::string, Answer> answers;
  std::map<std::string, int> calls;
  std::vector<ToolCommand> commands;
};

constexpr char kListed[] =
    "larko.exe                     4242 Console                    1     81,200 K\r\n";
// Both sample outputs come with exit code 0, since wait_for_shell decides by looking for the image
// name in the text.
constexpr char kNotListed[] = "INFO: No tasks are running which match the specified criteria.\r\n";

TEST(WaitForShell, LooksEveryHalfSecondForAtMostAMinuteThenEndsTheShell) {
  struct Case {
    const char* name;
    FakeRunner::Answer tasklist;
    // Includes the last look, the one that ends the wait.
    int tasklist_runs;
    std::chrono::milliseconds slept;
    bool killed;
  };
  const Case cases[] = {
      {"already gone",
       [](int) {
         return ToolRun{0, "", kNotListed};
       },
       1, 0ms, false},
      {"ends after three looks",
       [](int call) {
         // Calls 0, 1 and 2 list the shell and call 3 does not: four looks with three sleeps
         // between them, 1500 ms.
         return ToolRun{0, "", call < 3 ? kListed : kNotListed};
       },
       4, 1500ms, false},
      {"listed in capitals",
       [](int call) {
         return ToolRun{0, "", call < 1 ? "LARKO.EXE 4242 Console" : ""};
       },
       2, 500ms, false},
      {"another program's name only",
       [](int) {
         // The search is for "larko.exe", which "larko-agent.exe" does not contain.
         return ToolRun{0, "", "larko-agent.exe 77 Console\r\n"};
       },
       1, 0ms, false},
      {"never ends",
       [](int) {
         // Looks fall at 0, 0.5 and so on up to 60 seconds, 121 in all. The deadline is tested
         // after a look and before the next sleep, so 120 sleeps are made.
         return ToolRun{0, "", kListed};
       },
       121, 60000ms, true},
      {"tasklist cannot run",
       [](int) -> std::expected<ToolRun, std::string> {
         // A failed run counts as not listed, so the wait ends at once and nothing is killed.
         return std::unexpected(std::string("No such file or directory"));
       },
       1, 0ms, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRunner runner;
    runner.answers["tasklist.exe"] = c.tasklist;
    larko::testing::FakeClock clock(std::chrono::steady_clock::time_point(std::chrono::hours(1)));
    ApplyContext context;
    context.system_root = "/win";
    context.runner = &runner;
    context.clock = &clock;

    wait_for_shell(context);

    EXPECT_EQ(runner.calls["tasklist.exe"], c.tasklist_runs);
    const auto sleeps = clock.sleeps();
    EXPECT_EQ(clock.now() - std::chrono::steady_clock::time_point(std::chrono::hours(1)), c.slept);
    // A single 1500 ms sleep would pass the elapsed-time check above but count as only 500 ms
    // here.
    EXPECT_EQ(static_cast<long>(sleeps.size()) * 500ms, c.slept);  // in half-second steps
    // Stops the case before front() or back() is called on an empty list.
    ASSERT_FALSE(runner.commands.empty());
    const ToolCommand& first = runner.commands.front();
    EXPECT_EQ(first.program, "/win/System32/tasklist.exe");
    EXPECT_EQ(first.args, (std::vector<std::string>{"/FI", "IMAGENAME eq larko.exe", "/NH"}));
    if (c.killed) {
      // Being last also shows that no further look follows the kill.
      const ToolCommand& last = runner.commands.back();
      EXPECT_EQ(last.program, "/win/System32/taskkill.exe");
      EXPECT_EQ(last.args, (std::vector<std::string>{"/IM", "larko.exe", "/F"}));
      EXPECT_EQ(runner.calls["taskkill.exe"], 1);
    } else {
      // Uses count() because calls["taskkill.exe"] would insert an entry.
      EXPECT_EQ(runner.calls.count("taskkill.exe"), 0u);
    }
  }
}

}  // namespace
}  // namespace larko::updater
