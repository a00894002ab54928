// Fuzz target for the command interface: the text a page's bridge sends,
// handled as if it came from each of a few pages, through a small table
// with one command of each kind. The guard and the worker run inline.
//
// Checked on every input and page:
// - the call gets exactly one reply, one compact JSON object (members in key
//   order) with a numeric or null "id", a boolean "ok" and then either a
//   "value" or a string "error";
// - a handler runs only for a page its row is meant for, in the current
//   document, and a guarded one only after the guard let it through;
// - what a command answers reaches the page unchanged.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/fuzz/fuzz_support.h"
#include "core/json.h"
#include "shell/command_pipeline.h"

namespace larko {
namespace {

using fuzz::require;

constexpr char kTill[] = "http://127.0.0.1:7101/";
constexpr char kSetup[] = "larko://app/setup.html";

struct Page {
  PageCaller caller;
  /// The rows this page may run, by the capabilities below.
  std::optional<CommandCaller> may_run;
};

const Page kPages[] = {
    {{"main", kSetup, true}, CommandCaller::kEmbeddedPages},
    {{"main", kTill, true}, CommandCaller::kTillScreen},
    {{"main", kTill, false}, std::nullopt},  // a document replaced since
    {{"customer", kTill, true}, std::nullopt},
    {{"main", std::nullopt, true}, std::nullopt},
    {{"main", "http://127.0.0.1:7101.evil/", true}, std::nullopt},
};

/// What ran during one call.
struct Trace {
  std::vector<const CommandRow*> ran;
  bool guard_asked = false;
  bool guard_refused = false;
  std::optional<CommandResult> answered;  ///< the handler's first answer
};

class Bridge {
 public:
  Bridge()
      : pipeline_(
            {
                {"setup_context", CommandCaller::kEmbeddedPages, false,
                 [this](const CommandCall& call, Responder respond) {
                   answer(call, respond, Json(call.args.size()));
                 }},
                {"echo", CommandCaller::kTillScreen, false,
                 [this](const CommandCall& call, Responder respond) {
                   answer(call, respond, call.args);
                 }},
                // Answers twice: the page hears only the first.
                {"restart_app", CommandCaller::kTillScreen, false,
                 [this](const CommandCall& call, Responder respond) {
                   answer(call, respond, std::unexpected(std::string("restart failed")));
                   respond(Json("a second answer"));
                 }},
                {"reset_device", CommandCaller::kTillScreen, true,
                 [this](const CommandCall& call, Responder respond) {
                   answer(call, respond, call.args.value("label", Json()));
                 }},
            },
            [this](const CommandCall& call) -> std::optional<std::string> {
              trace_.guard_asked = true;
              if (!call.args.contains("refuse")) return std::nullopt;
              trace_.guard_refused = true;
              return std::string("the till screen is not proven");
            },
            [](std::function<void()> work) { work(); }) {
    pipeline_.add_capability({"pages",
                              "main",
                              {kEmbeddedPages},
                              permissions_for(pipeline_.table(), CommandCaller::kEmbeddedPages)});
    std::vector<std::string> till = permissions_for(pipeline_.table(), CommandCaller::kTillScreen);
    till.push_back("allow-ghost");  // granted, but no such command
    pipeline_.add_capability({"agent-ui", "main", {"http://127.0.0.1:7101/*"}, till});
  }

  void check(std::string_view message, const Page& page) {
    trace_ = {};
    std::vector<std::string> replies;
    pipeline_.handle(message, page.caller,
                     [&](std::string text) { replies.push_back(std::move(text)); });
    require(replies.size() == 1);

    auto reply = parse_json(replies.front());
    require(reply && reply->is_object() && to_compact_json(*reply) == replies.front());
    require(reply->contains("id") && ((*reply)["id"].is_null() || (*reply)["id"].is_number()));
    require(reply->contains("ok") && (*reply)["ok"].is_boolean());
    const bool ok = (*reply)["ok"].get<bool>();
    require(reply->size() == 3 && reply->contains(ok ? "value" : "error"));
    if (!ok) require((*reply)["error"].is_string());

    // The guard is asked only once the page is known to be allowed the call.
    if (trace_.guard_asked) require(page.may_run == CommandCaller::kTillScreen);
    require(trace_.ran.size() <= 1);
    if (trace_.ran.empty()) {
      require(!ok);  // every command in the table answers when it runs
      return;
    }
    const CommandRow& row = *trace_.ran.front();
    require(page.may_run == row.caller);
    require(row.guarded() == trace_.guard_asked && !trace_.guard_refused);
    require(trace_.answered.has_value());
    const CommandResult& answered = *trace_.answered;
    require(ok == answered.has_value());
    require(ok ? (*reply)["value"] == *answered : (*reply)["error"] == answered.error());
  }

 private:
  void answer(const CommandCall& call, const Responder& respond, CommandResult result) {
    require(call.args.is_object());
    const CommandRow* row = find_command(pipeline_.table(), call.command);
    require(row != nullptr);
    trace_.ran.push_back(row);
    trace_.answered = result;
    respond(std::move(result));
  }

  Trace trace_;
  CommandPipeline pipeline_;
};

}  // namespace
}  // namespace larko

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace larko;
  static Bridge bridge;
  const std::string_view message(reinterpret_cast<const char*>(data), size);
  for (const Page& page : kPages) bridge.check(message, page);
  return 0;
}
