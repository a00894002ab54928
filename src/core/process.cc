#include "core/process.h"

#include <fcntl.h>
#include <glib.h>
#include <linux/close_range.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <string_view>
#include <thread>

#include "core/files.h"

extern char** environ;

namespace larko {
namespace {

struct FileActions {
  posix_spawn_file_actions_t actions;
  FileActions() { posix_spawn_file_actions_init(&actions); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
};

struct SpawnAttributes {
  posix_spawnattr_t attributes;
  SpawnAttributes() { posix_spawnattr_init(&attributes); }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attributes); }
};

// What one standard stream of the child becomes: a duplicate of the
// returned descriptor, or (-1) the shell's own stream. `mine` receives the
// shell's end of a pipe, `theirs` what the child's end is duplicated from.
std::expected<int, int> plan_stream(const Stdio& stdio, int target, UniqueFd& mine,
                                    UniqueFd& theirs) {
  switch (stdio.kind) {
    case Stdio::Kind::kInherit:
      return -1;
    case Stdio::Kind::kNull:
      theirs.reset(::open("/dev/null", (target == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC));
      if (!theirs) return std::unexpected(errno);
      return theirs.get();
    case Stdio::Kind::kFd:
      return stdio.fd;
    case Stdio::Kind::kPipe: {
      int fds[2];
      if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno);
      // The child reads standard input from the read end; it writes the others.
      mine.reset(target == 0 ? fds[1] : fds[0]);
      theirs.reset(target == 0 ? fds[0] : fds[1]);
      return theirs.get();
    }
  }
  return std::unexpected(EINVAL);
}

struct Streams {
  UniqueFd in_mine, in_theirs, out_mine, out_theirs, err_mine, err_theirs;
  int sources[3] = {-1, -1, -1};
};

std::expected<void, int> plan_streams(const SpawnOptions& options, Streams& streams) {
  const Stdio* stdio[3] = {&options.in, &options.out, &options.err};
  UniqueFd* mine[3] = {&streams.in_mine, &streams.out_mine, &streams.err_mine};
  UniqueFd* theirs[3] = {&streams.in_theirs, &streams.out_theirs, &streams.err_theirs};
  for (int target = 0; target < 3; ++target) {
    auto source = plan_stream(*stdio[target], target, *mine[target], *theirs[target]);
    if (!source) return std::unexpected(source.error());
    streams.sources[target] = *source;
  }
  return {};
}

std::vector<char*> argv_of(const SpawnOptions& options) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(options.program.c_str()));
  for (const std::string& arg : options.args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  return argv;
}

// The program's path as exec needs it: a name without a slash is looked up
// in PATH here, before any fork, as posix_spawnp would.
std::string program_path(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    const std::size_t colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    const std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) return program;  // exec reports why
    dirs.remove_prefix(colon + 1);
  }
}

// Starts a child that takes over `options.listen_fd` as descriptor 3. Its
// environment must name its own process id, which is known only after the
// fork: so a fork, and in the child nothing but async-signal-safe calls on
// what was prepared before it.
std::expected<pid_t, std::string> spawn_with_listener(const SpawnOptions& options,
                                                      const Streams& streams) {
  // Below 3 the listener would be overwritten by a standard stream.
  UniqueFd raised;
  int listener = options.listen_fd;
  if (listener < 3) {
    raised.reset(::fcntl(listener, F_DUPFD_CLOEXEC, 3));
    if (!raised) return std::unexpected(system_error_text(errno));
    listener = raised.get();
  }
  constexpr std::string_view kPidItem = "LISTEN_PID=";
  std::vector<std::string> env =
      edited_environment(options.env ? *options.env : current_environment(),
                         {"LISTEN_FDS", "LISTEN_PID", "LISTEN_FDNAMES"}, {{"LISTEN_FDS", "1"}});
  // Room for the digits, written in the child once its id is known.
  env.push_back(std::string(kPidItem) + std::string(20, '\0'));
  char* pid_digits = env.back().data() + kPidItem.size();
  std::vector<char*> envp;
  for (std::string& item : env) envp.push_back(item.data());
  envp.push_back(nullptr);
  std::vector<char*> argv = argv_of(options);
  const std::string path = program_path(options.program);

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(system_error_text(errno));
  UniqueFd report_read(report[0]), report_write(report[1]);

  const pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(system_error_text(errno));
  if (pid == 0) {
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    for (int target = 0; target < 3; ++target) {
      const int source = streams.sources[target];
      if (source >= 0 && ::dup2(source, target) < 0) goto failed;
    }
    if (listener == 3) {
      if (::fcntl(3, F_SETFD, 0) != 0) goto failed;
    } else if (::dup2(listener, 3) < 0) {
      goto failed;
    }
    // Belt and braces, as for the other children; the report pipe stays
    // open until the exec succeeds. Kernels before 5.11 refuse: the shell's
    // descriptors are close-on-exec already.
    (void)::syscall(SYS_close_range, 4U, ~0U, CLOSE_RANGE_CLOEXEC);
    {
      // The process id in decimal, into the space kept for it.
      char digits[20];
      int count = 0;
      for (auto value = static_cast<unsigned long>(::getpid()); value; value /= 10)
        digits[count++] = static_cast<char>('0' + value % 10);
      for (int i = 0; i < count; ++i) pid_digits[i] = digits[count - 1 - i];
      pid_digits[count] = '\0';
    }
    ::execve(path.c_str(), argv.data(), envp.data());
  failed:
    const int error = errno;
    (void)!::write(report_write.get(), &error, sizeof error);
    ::_exit(127);
  }
  report_write.reset();
  int error = 0;
  ssize_t got;
  do {
    got = ::read(report_read.get(), &error, sizeof error);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof error)) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(system_error_text(error));
  }
  return pid;
}

}  // namespace

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      reaped_(other.reaped_),
      in_(std::move(other.in_)),
      out_(std::move(other.out_)),
      err_(std::move(other.err_)) {}

Child::~Child() {
  if (pid_ <= 0 || reaped_) return;
  // Closing our pipe ends first lets a child waiting on its input finish.
  in_.reset();
  out_.reset();
  err_.reset();
  std::thread([pid = pid_] {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

std::optional<int> Child::try_wait() {
  if (reaped_) return std::nullopt;
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    reaped_ = true;
    return status;
  }
  return std::nullopt;
}

int Child::wait() {
  if (reaped_) return -1;
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid_, &status, 0);
    if (r == pid_) break;
    if (r < 0 && errno != EINTR) return -1;
  }
  reaped_ = true;
  return status;
}

void Child::kill() {
  if (pid_ > 0 && !reaped_) ::kill(pid_, SIGKILL);
}

std::expected<Child, std::string> spawn(const SpawnOptions& options) {
  Streams streams;
  if (auto planned = plan_streams(options, streams); !planned)
    return std::unexpected(system_error_text(planned.error()));
  pid_t pid = -1;
  if (options.listen_fd >= 0) {
    auto started = spawn_with_listener(options, streams);
    if (!started) return std::unexpected(started.error());
    pid = *started;
  } else {
    FileActions fa;
    int error = 0;
    for (int target = 0; target < 3 && !error; ++target) {
      const int source = streams.sources[target];
      if (source >= 0) error = posix_spawn_file_actions_adddup2(&fa.actions, source, target);
    }
    // Belt and braces beside close-on-exec: descriptors that a library
    // opened without it must not reach the child either.
    if (!error) error = posix_spawn_file_actions_addclosefrom_np(&fa.actions, 3);
    if (error) return std::unexpected(system_error_text(error));

    SpawnAttributes sa;
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&sa.attributes, &defaults);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&sa.attributes, &none);
    posix_spawnattr_setflags(&sa.attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::vector<char*> argv = argv_of(options);
    std::vector<char*> envp;
    if (options.env) {
      for (const std::string& item : *options.env) envp.push_back(const_cast<char*>(item.c_str()));
      envp.push_back(nullptr);
    }
    error = ::posix_spawnp(&pid, options.program.c_str(), &fa.actions, &sa.attributes,
                           argv.data(), options.env ? envp.data() : environ);
    if (error) return std::unexpected(system_error_text(error));
  }
  Child child(pid);
  child.in_ = std::move(streams.in_mine);
  child.out_ = std::move(streams.out_mine);
  child.err_ = std::move(streams.err_mine);
  return child;
}

std::string read_all(int fd) {
  std::string data;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data.append(buffer, static_cast<std::size_t>(n));
  }
  return data;
}

std::vector<std::string> edited_environment(
    const std::vector<std::string>& env, const std::vector<std::string>& unset,
    const std::vector<std::pair<std::string, std::string>>& set) {
  std::vector<const gchar*> items;
  for (const std::string& item : env) items.push_back(item.c_str());
  items.push_back(nullptr);
  gchar** edited = g_strdupv(const_cast<gchar**>(items.data()));
  for (const std::string& name : unset) edited = g_environ_unsetenv(edited, name.c_str());
  for (const auto& [name, value] : set) edited = g_environ_setenv(edited, name.c_str(), value.c_str(), TRUE);
  std::vector<std::string> result;
  for (gchar** item = edited; *item; ++item) result.emplace_back(*item);
  g_strfreev(edited);
  return result;
}

std::vector<std::string> current_environment() {
  std::vector<std::string> items;
  for (char** item = environ; *item; ++item) items.emplace_back(*item);
  return items;
}

}  // namespace larko
