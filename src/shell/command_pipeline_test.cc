#include "shell/command_pipeline.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace larko {
namespace {

constexpr char kTill[] = "http://127.0.0.1:7101/";
constexpr char kSetup[] = "larko://app/setup.html";

/// A pipeline with one command of each kind; records what ran where.
class PipelineTest : public ::testing::Test {
 protected:
  PipelineTest()
      : pipeline(
            {
                {"setup_context", CommandCaller::kEmbeddedPages, false,
                 [this](const CommandCall&, Responder respond) {
                   ran.push_back("setup_context");
                   respond(Json("context"));
                 }},
                {"restart_app", CommandCaller::kTillScreen, false,
                 [this](const CommandCall& call, Responder respond) {
                   ran.push_back("restart_app");
                   respond(call.args);
                   respond(Json("a second answer"));
                 }},
                {"reset_device", CommandCaller::kTillScreen, true,
                 [this](const CommandCall&, Responder respond) {
                   ran.push_back("reset_device");
                   respond(std::unexpected(std::string("failed")));
                 }},
            },
            [this](const CommandCall& call) -> std::optional<std::string> {
              guarded.push_back(call.command);
              if (trusted) return std::nullopt;
              return std::string("untrusted");
            },
            [this](std::function<void()> work) { queued.push_back(std::move(work)); }) {
    pipeline.add_capability({"pages",
                             "main",
                             {"larko://app/*"},
                             permissions_for(pipeline.table(), CommandCaller::kEmbeddedPages)});
    auto till = permissions_for(pipeline.table(), CommandCaller::kTillScreen);
    till.push_back("allow-ghost");  // granted, but no such command
    pipeline.add_capability({"agent-ui", "main", {"http://127.0.0.1:7101/*"}, till});
  }

  std::vector<std::string> handle(std::string_view message, PageCaller caller) {
    std::vector<std::string> replies;
    pipeline.handle(message, caller, [&](std::string text) { replies.push_back(std::move(text)); });
    return replies;
  }

  std::vector<std::string> ran, guarded;
  std::vector<std::function<void()>> queued;
  bool trusted = true;
  CommandPipeline pipeline;
};

std::string error_reply(const char* id, const std::string& error) {
  return std::string(R"({"error":)") + Json(error).dump() + R"(,"id":)" + id + R"(,"ok":false})";
}

TEST_F(PipelineTest, ChecksInOrderAndAnswersOnce) {
  const std::string deep_id = R"({"id":)" + std::string(20000, '[') + std::string(20000, ']') +
                              R"(,"command":"restart_app"})";
  const std::string deep_args = R"({"id":1,"command":"restart_app","args":)" +
                                std::string(20000, '[') + std::string(20000, ']') + "}";
  const std::string large =
      R"({"id":1,"command":"restart_app","args":{"x":")" + std::string(64 << 10, 'x') + R"("}})";
  const PageCaller till{"main", kTill, true};
  struct Case {
    const char* what;
    std::string message;
    PageCaller caller;
    std::string reply;
    std::vector<std::string> guarded;
  };
  const std::vector<Case> cases = {
      {"not JSON", "{", till, error_reply("null", "the call is not a command"), {}},
      {"no command", R"({"id":1})", till, error_reply("1", "the call is not a command"), {}},
      {"deep id",
       deep_id,
       till,
       error_reply("null", "the call is nested deeper than 64 levels"),
       {}},
      {"deep args",
       deep_args,
       till,
       error_reply("null", "the call is nested deeper than 64 levels"),
       {}},
      {"too large", large, till, error_reply("null", "the call is larger than 65536 bytes"), {}},
      {"an id that is no number is not echoed",
       R"({"id":{"a":[1]},"command":"nope"})",
       till,
       error_reply("null", "command nope is not allowed on this page"),
       {}},
      {"unknown command, same answer as a refused one",
       R"({"id":2,"command":"no_such_command"})",
       till,
       error_reply("2", "command no_such_command is not allowed on this page"),
       {}},
      {"granted but unknown",
       R"({"id":2,"command":"ghost"})",
       till,
       error_reply("2", "unknown command ghost"),
       {}},
      {"setup command from the till screen",
       R"({"id":3,"command":"setup_context"})",
       till,
       error_reply("3", "command setup_context is not allowed on this page"),
       {}},
      {"till command from the setup page",
       R"({"id":3,"command":"restart_app"})",
       {"main", kSetup, true},
       error_reply("3", "command restart_app is not allowed on this page"),
       {}},
      {"till command from another window",
       R"({"id":3,"command":"restart_app"})",
       {"customer", kTill, true},
       error_reply("3", "command restart_app is not allowed on this page"),
       {}},
      {"address unreadable",
       R"({"id":3,"command":"restart_app"})",
       {"main", std::nullopt, true},
       error_reply("3", "command restart_app is not allowed on this page"),
       {}},
      {"a document replaced since",
       R"({"id":4,"command":"restart_app"})",
       {"main", kTill, false},
       error_reply("4", "command restart_app is not allowed on this page"),
       {}},
      {"arguments not an object",
       R"({"id":5,"command":"restart_app","args":[1]})",
       till,
       error_reply("5", "the arguments must be an object"),
       {}},
      {"guarded command runs once guarded",
       R"({"id":6,"command":"restart_app","args":{"a":1}})",
       till,
       R"({"id":6,"ok":true,"value":{"a":1}})",
       {"restart_app"}},
      {"unguarded command skips the guard",
       R"({"id":7,"command":"setup_context"})",
       {"main", kSetup, true},
       R"({"id":7,"ok":true,"value":"context"})",
       {}},
  };
  for (const Case& c : cases) {
    guarded.clear();
    EXPECT_EQ(handle(c.message, c.caller), std::vector<std::string>{c.reply}) << c.what;
    EXPECT_EQ(guarded, c.guarded) << c.what;
  }
  EXPECT_EQ(ran, (std::vector<std::string>{"restart_app", "setup_context"}));
}

TEST_F(PipelineTest, GuardRefusalRunsNothing) {
  trusted = false;
  EXPECT_EQ(handle(R"({"id":1,"command":"restart_app"})", {"main", kTill, true}),
            std::vector<std::string>{error_reply("1", "untrusted")});
  EXPECT_EQ(handle(R"({"id":2,"command":"reset_device"})", {"main", kTill, true}),
            std::vector<std::string>{error_reply("2", "untrusted")});
  EXPECT_TRUE(ran.empty());
  EXPECT_TRUE(queued.empty());
}

TEST_F(PipelineTest, BlockingCommandsAnswerFromTheWorker) {
  std::vector<std::string> replies;
  std::mutex lock;
  pipeline.handle(R"({"id":9,"command":"reset_device"})", {"main", kTill, true},
                  [&](std::string text) {
                    std::lock_guard guard(lock);
                    replies.push_back(std::move(text));
                  });
  EXPECT_TRUE(ran.empty()) << "nothing runs on the calling thread";
  ASSERT_EQ(queued.size(), 1u);
  std::thread worker(queued.front());
  worker.join();
  EXPECT_EQ(ran, std::vector<std::string>{"reset_device"});
  EXPECT_EQ(replies, std::vector<std::string>{error_reply("9", "failed")});
}

TEST_F(PipelineTest, ADocumentWaitsForItsAnswersBeforeItMaySendMore) {
  PageCaller flood{"main", kTill, true, "document-a"};
  PageCaller other{"main", kTill, true, "document-b"};
  std::vector<std::string> replies;
  auto send = [&](const PageCaller& caller, int id) {
    pipeline.handle(R"({"id":)" + std::to_string(id) + R"(,"command":"reset_device"})", caller,
                    [&](std::string text) { replies.push_back(std::move(text)); });
  };
  for (int id = 1; id <= kMaxCallsInFlight; ++id) send(flood, id);
  ASSERT_EQ(queued.size(), static_cast<std::size_t>(kMaxCallsInFlight));
  // One more is refused before any of it is read, not even its id.
  send(flood, 99);
  EXPECT_EQ(replies, std::vector<std::string>{error_reply("null", kTooManyCalls)});
  EXPECT_EQ(queued.size(), static_cast<std::size_t>(kMaxCallsInFlight));
  // Another document is not held up by it.
  send(other, 100);
  EXPECT_EQ(queued.size(), static_cast<std::size_t>(kMaxCallsInFlight) + 1);
  // An answer frees a place, once, however often the handler answers.
  queued.front()();
  replies.clear();
  send(flood, 101);
  send(flood, 102);
  EXPECT_EQ(replies, std::vector<std::string>{error_reply("null", kTooManyCalls)});
  EXPECT_EQ(queued.size(), static_cast<std::size_t>(kMaxCallsInFlight) + 2);
}

}  // namespace
}  // namespace larko
