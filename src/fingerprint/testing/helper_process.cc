/*
 * Runs a helper program as a child process and exchanges lines with it over pipes. The constructor
 * builds the environment and pipes and spawns the child; `send` writes to it, and `read_line` cuts
 * lines from a buffer that `fill` tops up from the pipe. `pid_`, `reaped_` and `ended_` record how
 * far the child has come, and the later calls and the destructor depend on them. `play` sends one
 * step and collects its answers before the next, comparing them with lines that the small builders
 * at the end can spell out.
 */
#include "fingerprint/testing/helper_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/files.h"
#include "core/process.h"

namespace larko::fingerprint::testing {
namespace {

using Clock = std::chrono::steady_clock;

// The `=` in each name makes it match whole: "FP_VIRTUAL_DEVICE=" does not cover
// "FP_VIRTUAL_DEVICE_STORAGE=", so both are listed.
bool chooses_a_reader(std::string_view item) {
  for (std::string_view name :
       {"LARKO_FP_MOCK_FINGER=", "LARKO_FACE_MOCK=", "LARKO_CONFIG=", "FP_VIRTUAL_DEVICE=",
        "FP_VIRTUAL_DEVICE_STORAGE=", "FP_VIRTUAL_IMAGE=", "FP_DEVICE_EMULATION="}) {
    if (item.starts_with(name)) return true;
  }
  return false;
}

// Never negative, because poll takes a negative timeout as waiting without end. A deadline already
// past gives 0, a check without waiting.
int milliseconds_until(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
}

}  // namespace

HelperProcess::HelperProcess(const std::string& program, const std::vector<std::string>& args,
                             const Variables& env) {
  std::vector<std::string> items;
  for (std::string& item : current_environment()) {
    if (!chooses_a_reader(item)) items.push_back(std::move(item));
  }
  // Added after the filter, so a test can set a filtered variable itself.
  for (const auto& [name, value] : env) items.push_back(name + "=" + value);
  // The pointers lead into the strings of `items`, which must not grow from here on: moving the
  // strings could leave the pointers dangling. The same holds for `arguments` and `argv`.
  std::vector<char*> envp;
  for (std::string& item : items) envp.push_back(item.data());
  envp.push_back(nullptr);
  std::vector<std::string> arguments = {program};
  arguments.insert(arguments.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& arg : arguments) argv.push_back(arg.data());
  argv.push_back(nullptr);

  // A helper that ended must fail the test, not end it through a write.
  ::signal(SIGPIPE, SIG_IGN);
  int in[2], out[2];
  // Close-on-exec keeps the child from inheriting the parent's ends. Holding the write end of its
  // own input, it would never see that input end.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << system_error_text(errno);
    return;
  }
  // The child's ends are closed here when the constructor returns. A write end left open in this
  // process would keep `fill` from ever seeing the end of the output.
  UniqueFd in_read(in[0]), out_write(out[1]);
  input_.reset(in[1]);
  output_.reset(out[0]);
  // A memory file needs no reader, so a helper that writes many errors cannot block on a full
  // pipe.
  errors_.reset(::memfd_create("helper-errors", MFD_CLOEXEC));
  if (!errors_) {
    ADD_FAILURE() << "memfd_create: " << system_error_text(errno);
    return;
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The duplicates at 0, 1 and 2 do not carry the close-on-exec flag and so survive the exec.
  posix_spawn_file_actions_adddup2(&actions, in_read.get(), 0);
  posix_spawn_file_actions_adddup2(&actions, out_write.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, errors_.get(), 2);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // A group of its own, ended whole by the destructor.
  posix_spawnattr_setpgroup(&attributes, 0);
  // An empty mask, so that signals blocked in the calling thread do not stay blocked in the
  // helper.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  // The group and the mask set above take effect only with these flags.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
  const int error =
      ::posix_spawn(&pid_, program.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) {
    pid_ = -1;
    ADD_FAILURE() << "cannot start " << program << ": " << system_error_text(error);
    return;
  }
  // The descriptor becomes readable when the process ends, which lets `exit_status` wait with a
  // timeout; waitpid has none.
  exit_watch_.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
}

HelperProcess::~HelperProcess() {
  // Without a child, the negated id would name process 1 or this process's own group.
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGKILL);
  if (!reaped_) {
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
}

void HelperProcess::send(std::string_view bytes) {
  ASSERT_TRUE(input_) << "the helper's input is closed";
  ASSERT_TRUE(write_all(input_.get(), bytes));
}

std::optional<std::string> HelperProcess::read_line(std::chrono::milliseconds timeout) {
  // Fixed once, so that output arriving in small pieces cannot stretch the timeout.
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // Buffered lines are served before the end is considered. With "a\nb\nc" read and the output
    // closed, two calls give `a` and `b`, and the third gives nothing since `c` has no line feed.
    if (std::size_t end = buffer_.find('\n'); end != std::string::npos) {
      std::string line = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      return line;
    }
    if (ended_ || !fill(deadline)) return std::nullopt;
  }
}

// Does one read at most. A timeout leaves `ended_` unset, so a later call may try again; end of
// output or a read error sets it for good.
bool HelperProcess::fill(Clock::time_point deadline) {
  pollfd fd{output_.get(), POLLIN, 0};
  if (::poll(&fd, 1, milliseconds_until(deadline)) <= 0) return false;
  char bytes[4096];
  const ssize_t n = ::read(fd.fd, bytes, sizeof bytes);
  if (n <= 0) {
    ended_ = true;
    return false;
  }
  buffer_.append(bytes, static_cast<std::size_t>(n));
  return true;
}

std::optional<int> HelperProcess::exit_status(std::chrono::milliseconds timeout) {
  // The status can be collected once; later calls give nothing. A helper ended by a signal also
  // gives nothing, yet counts as reaped.
  if (pid_ <= 0 || reaped_) return std::nullopt;
  if (!exit_watch_) {
    ADD_FAILURE() << "no pidfd to wait on";
    return std::nullopt;
  }
  pollfd fd{exit_watch_.get(), POLLIN, 0};
  if (::poll(&fd, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
  int status = 0;
  if (::waitpid(pid_, &status, 0) != pid_) return std::nullopt;
  reaped_ = true;
  if (!WIFEXITED(status)) return std::nullopt;
  return WEXITSTATUS(status);
}

std::string HelperProcess::errors() const {
  std::string text;
  char bytes[4096];
  for (off_t offset = 0;;) {
    // Reads at an offset of its own. The child shares this file's position, and a plain read would
    // move the place where its next error text lands.
    const ssize_t n = ::pread(errors_.get(), bytes, sizeof bytes, offset);
    if (n <= 0) break;
    text.append(bytes, static_cast<std::size_t>(n));
    offset += n;
  }
  return text;
}

void expect_lines(HelperProcess& helper, const std::vector<std::string>& out,
                  const std::vector<std::string>& also) {
  std::vector<std::string> got;
  // Reads exactly as many lines as are expected; a surplus line stays buffered and turns up in the
  // next step.
  for (std::size_t i = 0; i < out.size() + also.size(); ++i) {
    auto line = helper.read_line();
    ASSERT_TRUE(line) << "no line " << i + 1 << " of " << out.size() + also.size()
                      << "; the helper's errors: " << helper.errors();
    got.push_back(*line);
  }
  std::vector<std::string> missing = also;
  std::vector<std::string> ordered;
  // Each line first strikes off one equal entry of `also`, and the rest must equal `out` in order.
  // With `out` A, B and `also` C, the answers A, C, B pass and B, C, A fail.
  for (const std::string& line : got) {
    auto it = std::find(missing.begin(), missing.end(), line);
    if (it != missing.end()) {
      missing.erase(it);
    } else {
      ordered.push_back(line);
    }
  }
  EXPECT_TRUE(missing.empty()) << "missing: " << (missing.empty() ? "" : missing.front());
  EXPECT_EQ(ordered, out);
}

void play(HelperProcess& helper, const std::vector<Step>& steps) {
  for (const Step& step : steps) {
    SCOPED_TRACE(step.in);
    helper.send(step.in + "\n");
    expect_lines(helper, step.out, step.also);
    // A fatal failure leaves only the function it happens in, so it has to be looked for here. A
    // mere mismatch of lines is not fatal and the steps go on.
    if (::testing::Test::HasFatalFailure()) return;
  }
}

// The id is JSON text, so a string id needs its own quotes: ok("3") gives
// {"id":3,"ok":true,"result":{}}.
std::string ok(std::string_view id, std::string_view result) {
  return R"({"id":)" + std::string(id) + R"(,"ok":true,"result":)" + std::string(result) + "}";
}

// The texts are inserted as they are, so quotes or line feeds in them must come already escaped.
std::string failed(std::string_view id, std::string_view code, std::string_view error) {
  return R"({"code":")" + std::string(code) + R"(","error":")" + std::string(error) + R"(","id":)" +
         std::string(id) + R"(,"ok":false})";
}

std::string stage(std::string_view id, int k, int of) {
  return R"({"id":)" + std::string(id) + R"(,"progress":{"of":)" + std::to_string(of) +
         R"(,"stage":)" + std::to_string(k) + "}}";
}

std::string retry(std::string_view id, std::string_view text) {
  return R"({"id":)" + std::string(id) + R"(,"progress":{"retry":")" + std::string(text) + R"("}})";
}

}  // namespace larko::fingerprint::testing
