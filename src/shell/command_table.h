#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "shell/window_shell.h"

namespace larko {

/// Which pages a command is meant for, which also says whether the command
/// guard decides on it: every till-screen command is guarded, no command of
/// the embedded pages is.
enum class CommandCaller {
  kEmbeddedPages,  ///< the shell's own pages (setup)
  kTillScreen,     ///< the till screen served by the proven device agent; guarded
};

/// One command of the command interface. Registration, the permissions of
/// the capabilities and the command guard all read this row, so a command
/// cannot be left out of one of them.
struct CommandRow {
  std::string name;
  CommandCaller caller = CommandCaller::kTillScreen;
  /// It may wait for seconds (stopping the agent, a password prompt): it
  /// runs on a worker, never on the window's thread.
  bool blocking = false;
  CommandHandler handler;

  /// Only the proven till screen may run it (the command guard decides).
  bool guarded() const { return caller == CommandCaller::kTillScreen; }
};

using CommandTable = std::vector<CommandRow>;

/// The allow permissions of every row meant for `caller`.
std::vector<std::string> permissions_for(const CommandTable& table, CommandCaller caller);

/// The row named `command`, or nothing.
const CommandRow* find_command(const CommandTable& table, std::string_view command);

}  // namespace larko
