#include "core/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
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

// Sets up one standard stream; `mine` receives the shell's end of a pipe.
int plan_stream(FileActions& fa, const Stdio& stdio, int target, UniqueFd& mine,
                UniqueFd& theirs) {
  switch (stdio.kind) {
    case Stdio::Kind::kInherit:
      return 0;
    case Stdio::Kind::kNull:
      return posix_spawn_file_actions_addopen(&fa.actions, target, "/dev/null",
                                              target == 0 ? O_RDONLY : O_WRONLY, 0);
    case Stdio::Kind::kFd:
      return posix_spawn_file_actions_adddup2(&fa.actions, stdio.fd, target);
    case Stdio::Kind::kPipe: {
      int fds[2];
      if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
      // The child reads standard input from the read end; it writes the others.
      mine.reset(target == 0 ? fds[1] : fds[0]);
      theirs.reset(target == 0 ? fds[0] : fds[1]);
      return posix_spawn_file_actions_adddup2(&fa.actions, theirs.get(), target);
    }
  }
  return EINVAL;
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
  FileActions fa;
  UniqueFd in_mine, in_theirs, out_mine, out_theirs, err_mine, err_theirs;
  int error = plan_stream(fa, options.in, 0, in_mine, in_theirs);
  if (!error) error = plan_stream(fa, options.out, 1, out_mine, out_theirs);
  if (!error) error = plan_stream(fa, options.err, 2, err_mine, err_theirs);
  // Belt and braces beside close-on-exec: descriptors that a library opened
  // without it must not reach the child either.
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

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(options.program.c_str()));
  for (const std::string& arg : options.args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (options.env) {
    for (const std::string& item : *options.env) envp.push_back(const_cast<char*>(item.c_str()));
    envp.push_back(nullptr);
  }

  pid_t pid = -1;
  error = ::posix_spawnp(&pid, options.program.c_str(), &fa.actions, &sa.attributes, argv.data(),
                         options.env ? envp.data() : environ);
  if (error) return std::unexpected(system_error_text(error));
  Child child(pid);
  child.in_ = std::move(in_mine);
  child.out_ = std::move(out_mine);
  child.err_ = std::move(err_mine);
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

std::vector<std::string> current_environment() {
  std::vector<std::string> items;
  for (char** item = environ; *item; ++item) items.emplace_back(*item);
  return items;
}

}  // namespace larko
