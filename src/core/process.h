#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/unique_fd.h"

namespace larko {

/// Where one of a child's standard streams goes.
struct Stdio {
  enum class Kind { kInherit, kNull, kPipe, kFd };
  Kind kind = Kind::kInherit;
  int fd = -1;  ///< for kFd: duplicated onto the stream in the child

  static Stdio inherit() { return {}; }
  static Stdio null() { return {Kind::kNull}; }
  static Stdio pipe() { return {Kind::kPipe}; }
  static Stdio from_fd(int fd) { return {Kind::kFd, fd}; }
};

struct SpawnOptions {
  std::string program;             ///< a path, or a name looked up in PATH
  std::vector<std::string> args;   ///< arguments after the program name
  std::optional<std::vector<std::string>> env;  ///< "NAME=value" items; unset: inherit
  Stdio in, out, err;
  /// A listening socket the child takes over as descriptor 3, announced the
  /// usual way: LISTEN_FDS=1 and LISTEN_PID=the child's own process id in
  /// its environment (replacing any inherited LISTEN_* items). -1: none.
  int listen_fd = -1;
};

/// A started child process. Every descriptor the shell holds is close-on-exec
/// and the child also closes everything above its standard streams, so
/// nothing leaks into it however many threads spawn at once. A child that
/// was never waited for is reaped in the background when its handle goes
/// away, so no zombie is left behind.
class Child {
 public:
  Child(Child&& other) noexcept;
  Child& operator=(Child&&) = delete;
  Child(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  /// The shell's ends of the pipes asked for (empty otherwise).
  UniqueFd& stdin_pipe() { return in_; }
  UniqueFd& stdout_pipe() { return out_; }
  UniqueFd& stderr_pipe() { return err_; }

  /// The wait status when the child has ended (it is then reaped), nothing
  /// while it runs. An error reading the state also gives nothing.
  std::optional<int> try_wait();
  /// Waits for the end; gives the wait status (-1 when it cannot be read).
  int wait();
  /// Sends SIGKILL (a signal the child cannot catch).
  void kill();

 private:
  friend std::expected<Child, std::string> spawn(const SpawnOptions&);
  explicit Child(pid_t pid) : pid_(pid) {}

  pid_t pid_ = -1;
  bool reaped_ = false;
  UniqueFd in_, out_, err_;
};

/// Starts a child. The error is the system's text for why it could not start
/// (for example "No such file or directory").
std::expected<Child, std::string> spawn(const SpawnOptions& options);

/// Reads everything from `fd` until end of input or an error.
std::string read_all(int fd);

/// The process's own environment as "NAME=value" items.
std::vector<std::string> current_environment();

/// `env` ("NAME=value" items) with the variables in `unset` taken out and
/// those in `set` set (replacing any of the same name), by GLib's rules for
/// environment lists.
std::vector<std::string> edited_environment(
    const std::vector<std::string>& env, const std::vector<std::string>& unset,
    const std::vector<std::pair<std::string, std::string>>& set = {});

}  // namespace larko
