#include "shell/command_pipeline.h"

#include <atomic>
#include <memory>

namespace larko {

CommandPipeline::CommandPipeline(CommandTable table, Guard guard, Worker worker, JsonLimits limits)
    : table_(std::move(table)),
      guard_(std::move(guard)),
      worker_(std::move(worker)),
      limits_(limits) {}

void CommandPipeline::add_capability(Capability capability) {
  std::unique_lock guard(acl_lock_);
  acl_.add(std::move(capability));
}

bool CommandPipeline::grants_any(std::string_view label, std::string_view url) const {
  std::shared_lock guard(acl_lock_);
  return acl_.grants_any(label, url);
}

std::string command_reply(const Json& id, const CommandResult& result) {
  Json reply = {{"id", id}, {"ok", result.has_value()}};
  if (result)
    reply["value"] = *result;
  else
    reply["error"] = result.error();
  return to_compact_json(reply);
}

void CommandPipeline::handle(std::string_view message, const PageCaller& caller, Reply reply) {
  if (caller.document.empty()) {
    handle_counted(message, caller, std::move(reply));
    return;
  }
  {
    std::lock_guard guard(in_flight_->lock);
    int& calls = in_flight_->calls[caller.document];
    if (calls >= kMaxCallsInFlight) {
      reply(command_reply(nullptr, std::unexpected(std::string(kTooManyCalls))));
      return;
    }
    ++calls;
  }
  // Counted down once the one reply has gone out, from whichever thread.
  handle_counted(message, caller,
                 [reply = std::move(reply), counts = in_flight_,
                  document = caller.document](std::string text) {
                   {
                     std::lock_guard guard(counts->lock);
                     auto it = counts->calls.find(document);
                     if (it != counts->calls.end() && --it->second <= 0) counts->calls.erase(it);
                   }
                   reply(std::move(text));
                 });
}

void CommandPipeline::handle_counted(std::string_view message, const PageCaller& caller,
                                     Reply reply) {
  if (auto exceeded = json_limit_exceeded(message, limits_)) {
    reply(command_reply(nullptr, std::unexpected("the call is " + *exceeded)));
    return;
  }
  auto parsed = parse_json(message, limits_);
  if (!parsed) {
    reply(command_reply(nullptr, std::unexpected(std::string("the call is not a command"))));
    return;
  }
  // The id goes back into the reply: only a plain number is echoed.
  const Json* id_member =
      parsed->is_object() && parsed->contains("id") ? &(*parsed)["id"] : nullptr;
  const Json id = id_member && id_member->is_number() ? *id_member : Json();
  auto answer = [&](CommandResult result) { reply(command_reply(id, result)); };
  if (!parsed->is_object() || !(*parsed)["command"].is_string()) {
    answer(std::unexpected(std::string("the call is not a command")));
    return;
  }

  CommandCall call;
  call.command = (*parsed)["command"].get<std::string>();
  call.args = parsed->value("args", Json::object());
  call.label = caller.label;
  call.page_url = caller.page_url;

  // Access first, so that a page learns nothing about commands it may not
  // call, not even whether they exist. A replaced document has no rights.
  std::optional<std::string> refusal;
  if (caller.current_document) {
    std::shared_lock guard(acl_lock_);
    refusal = acl_.check(call.command, call.label, call.page_url);
  } else {
    refusal = not_allowed_text(call.command);
  }
  if (refusal) {
    answer(std::unexpected(*refusal));
    return;
  }
  const CommandRow* row = find_command(table_, call.command);
  if (!row) {
    answer(std::unexpected("unknown command " + call.command));
    return;
  }
  if (!call.args.is_object()) {
    answer(std::unexpected(std::string("the arguments must be an object")));
    return;
  }
  if (row->guarded() && guard_) {
    if (auto guarded = guard_(call)) {
      answer(std::unexpected(*guarded));
      return;
    }
  }

  // The handler may answer from any thread; the page hears only the first.
  auto once = std::make_shared<std::atomic<bool>>(false);
  Responder respond = [reply, id, once](CommandResult result) {
    if (once->exchange(true)) return;
    reply(command_reply(id, result));
  };
  if (!row->blocking) {
    row->handler(call, std::move(respond));
    return;
  }
  worker_([handler = row->handler, call = std::move(call), respond = std::move(respond)] {
    handler(call, respond);
  });
}

}  // namespace larko
