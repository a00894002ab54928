#pragma once

#include <expected>
#include <mutex>
#include <optional>
#include <string>

#include "core/relaunch_request.h"
#include "core/unique_fd.h"

namespace larko {

/// The environment variable that names, for the keeper's child alone, the
/// descriptor of the write end of its channel to the keeper (a pipe).
inline constexpr char kKeeperChannelVariable[] = "LARKO_KEEPER_FD";

/// The channel's descriptor when the environment names one that this
/// process holds as the write end of a pipe: this process is a keeper's
/// child. Reads only; a stale or planted name is no channel.
std::optional<int> named_keeper_channel();

/// Makes `fd` be inherited by the program this process is about to exec
/// and names it there: a shell that execs another image in its own place
/// stays the same keeper's child.
void hand_on_keeper_channel(int fd);

/// The shell's end of the channel to its keeper. Safe to use from any
/// thread.
class KeeperChannel {
 public:
  /// No channel: the shell runs without a keeper.
  KeeperChannel() = default;
  explicit KeeperChannel(UniqueFd fd) : fd_(std::move(fd)) {}

  /// Takes the channel named in the environment, at the shell's start:
  /// removes the variable and makes the descriptor close-on-exec, so that
  /// the agent and the helpers never get it. No channel when none is named.
  static KeeperChannel take();

  bool present() const;
  /// Asks the keeper to start `request` once this process has ended. One
  /// request is sent; a later one is taken as sent already (the shell is
  /// ending), so that a relaunch never starts two shells.
  std::expected<void, std::string> ask(const RelaunchRequest& request);
  /// Hands the channel to the program this process is about to exec (see
  /// hand_on_keeper_channel).
  void hand_on();

 private:
  mutable std::mutex mutex_;
  UniqueFd fd_;
  bool asked_ = false;
};

/// The keeper's side: what its child left in the read end `fd` (not
/// blocking) once the child has ended. Nothing when it left nothing; an
/// error when it left more than kMaxRelaunchRequest bytes or no request.
std::expected<std::optional<RelaunchRequest>, std::string> read_relaunch_request(int fd);

}  // namespace larko
