#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "shell/acl.h"
#include "shell/command_table.h"

namespace larko {

/// Where a call came from, as the window layer saw it.
struct PageCaller {
  std::string label;                    ///< the calling web view's window label
  std::optional<std::string> page_url;  ///< its current address, when it can be read
  /// The call came from the document the web view shows now, not from one
  /// that has been replaced since.
  bool current_document = true;
};

/// The command interface's logic, from the text a page's bridge sends to
/// the one reply it gets: bounds, parsing, access, the guard, dispatch.
/// Used on the window's thread; replies may come from any thread.
class CommandPipeline {
 public:
  /// Answers a refused guarded call with a refusal, or lets it go on.
  using Guard = std::function<std::optional<std::string>(const CommandCall&)>;
  /// Runs blocking command work elsewhere.
  using Worker = std::function<void(std::function<void()>)>;
  /// Takes the reply text (one compact JSON object with "id" and "ok").
  using Reply = std::function<void(std::string)>;

  CommandPipeline(CommandTable table, Guard guard, Worker worker, JsonLimits limits = {});

  void add_capability(Capability capability) { acl_.add(std::move(capability)); }
  const CommandTable& table() const { return table_; }

  /// Handles one call: `message` is the JSON text {"id", "command", "args"}
  /// that the bridge received from the page. `reply` is called exactly once,
  /// on this thread or, for commands that answer later, on another.
  void handle(std::string_view message, const PageCaller& caller, Reply reply);

 private:
  CommandTable table_;
  Guard guard_;
  Worker worker_;
  JsonLimits limits_;
  AccessControl acl_;
};

/// The reply text for the call `id`.
std::string command_reply(const Json& id, const CommandResult& result);

}  // namespace larko
