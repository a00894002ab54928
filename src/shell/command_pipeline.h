#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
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
  /// The token of the document that made the call: its calls in flight are
  /// counted together. Empty: not counted.
  std::string document;
};

/// What one call may hold: the largest real call (a set-up page's
/// configuration) is a few kilobytes. The bridge's own script refuses the
/// same size before it sends anything.
inline constexpr JsonLimits kCallLimits{64 * 1024, 64};
/// How many calls of one document may wait for their answers at once.
inline constexpr int kMaxCallsInFlight = 8;
inline constexpr char kTooManyCalls[] = "too many calls at once; wait for the answers";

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

  CommandPipeline(CommandTable table, Guard guard, Worker worker, JsonLimits limits = kCallLimits);

  /// Grants what `capability` names, from then on; may be called from any
  /// thread (the till screen's is added once its port is known).
  void add_capability(Capability capability);
  /// Whether a page at `url` in window `label` may call anything at all.
  bool grants_any(std::string_view label, std::string_view url) const;
  const CommandTable& table() const { return table_; }

  /// Handles one call: `message` is the JSON text {"id", "command", "args"}
  /// that the bridge received from the page. `reply` is called exactly once,
  /// on this thread or, for commands that answer later, on another. A
  /// document with kMaxCallsInFlight calls unanswered gets kTooManyCalls,
  /// before anything of its call is read.
  void handle(std::string_view message, const PageCaller& caller, Reply reply);

 private:
  void handle_counted(std::string_view message, const PageCaller& caller, Reply reply);

  /// Calls in flight by document; shared with the replies, which may come
  /// after the pipeline is gone.
  struct InFlight {
    std::mutex lock;
    std::map<std::string, int, std::less<>> calls;
  };
  std::shared_ptr<InFlight> in_flight_ = std::make_shared<InFlight>();
  CommandTable table_;
  Guard guard_;
  Worker worker_;
  JsonLimits limits_;
  /// Capabilities are added while pages call.
  mutable std::shared_mutex acl_lock_;
  AccessControl acl_;
};

/// The reply text for the call `id`.
std::string command_reply(const Json& id, const CommandResult& result);

}  // namespace larko
