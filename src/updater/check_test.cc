#include "updater/check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "core/json.h"
#include "testing/temp_dir.h"
#include "updater/records.h"
#include "updater/testing/tools.h"

namespace larko::updater {
namespace {

using namespace std::chrono_literals;
using larko::testing::read_text;
using larko::testing::TempDir;
using larko::testing::write_text;
using testing::MinisignKey;
using testing::names_in;
using testing::UpdateServer;

constexpr char kRunning[] = "0.2.58";
constexpr char kEndpoint[] = "/updates/linux/x86_64/0.2.58?channel=stable";

// One update server (http and https), one signing key and one release for
// every case; each case gets fresh routes and a fresh updates directory.
class CheckAgainstServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { shared_ = new Shared(); }
  static void TearDownTestSuite() {
    delete shared_;
    shared_ = nullptr;
  }

  struct Shared {
    TempDir dir;
    MinisignKey key{dir.path()};
    testing::TestCertificates tls = testing::make_test_certificates(dir.path());
    std::filesystem::path server_dir = [this] {
      std::filesystem::create_directory(dir / "server");
      return dir / "server";
    }();
    UpdateServer server{server_dir, &tls};
    std::filesystem::path release = dir / "release.bin";
    std::filesystem::path tampered = dir / "tampered.bin";
  };
  static Shared* shared_;

  TempDir work_;
  std::filesystem::path updates_ = work_ / "updates";
  std::filesystem::path log_ = work_ / "update.log";

  // A manifest offering `version` at `url` with `signature`.
  static std::string manifest(const std::string& version, const std::string& url,
                              const std::string& signature) {
    return Json{{"version", version},
                {"platforms", {{"linux-x86_64", {{"url", url}, {"signature", signature}}}}}}
        .dump();
  }

  CheckInputs inputs(const std::string& base, std::string running = kRunning) {
    CheckInputs in;
    in.settings.base = base;
    in.running_version = std::move(running);
    in.log = log_;
    in.updates = updates_;
    in.public_key = shared_->key.public_key();
    in.platform = Platform{"linux", "x86_64", "appimage"};
    in.manifest_limits.connect = 5s;
    in.manifest_limits.total = 20s;
    in.manifest_limits.max_bytes = 64 * 1024;
    in.release_limits.connect = 5s;
    in.release_limits.total = 20s;
    in.release_limits.low_speed_bytes = 1000;
    in.release_limits.low_speed_time = 1s;
    in.release_limits.max_bytes = 1 << 20;
    return in;
  }
};

CheckAgainstServer::Shared* CheckAgainstServer::shared_ = nullptr;

TEST_F(CheckAgainstServer, ServerAnswersTable) {
  Shared& s = *shared_;
  write_text(s.release, testing::program_bytes(std::string(200000, 'r')));
  write_text(s.tampered, testing::program_bytes(std::string(199999, 'r') + "R"));
  const std::string good = s.key.sign(s.release, "file:Larko-Till_0.3.0_amd64.AppImage");
  const std::string rc2 = s.key.sign(s.release, "file:Larko-Till_1.0.0-rc2_amd64.AppImage");
  const std::string long_version = "0.3.0+" + std::string(40, 'b');
  const std::string http = s.server.http_base(), https = s.server.https_base();
  const std::set<std::string> kStored = {"Larko-Till_0.3.0_amd64.AppImage", "pending.json"};
  const std::string kDownloaded = "0.3.0 downloaded and verified; installs when the till is quiet";

  struct Case {
    const char* name;
    bool secure = false;  // the feed over https, our client given the test CA
    bool trust_ca = true;
    Json routes;
    std::string running = kRunning;
    std::function<void(const std::filesystem::path& updates)> before;
    std::string error;                // empty: the check succeeds
    std::set<std::string> files;      // what the updates directory holds afterwards
    std::vector<std::string> logged;  // the messages of the update log
    std::vector<std::string> requests;
  };
  auto release_route = [&](const std::string& base, const std::string& version,
                           const std::string& signature, Json answer) {
    return Json{
        {"/updates/linux/x86_64/0.2.58", {{"body", manifest(version, base + "/r", signature)}}},
        {"/updates/linux/x86_64/1.0.0-rc1", {{"body", manifest(version, base + "/r", signature)}}},
        {"/r", std::move(answer)}};
  };
  const Json serve = {{"file", s.release.string()}};
  const std::vector<std::string> kBoth = {kEndpoint, "/r"};

  const Case cases[] = {
      {"newer release over http",
       false,
       true,
       release_route(http, "0.3.0", good, serve),
       kRunning,
       nullptr,
       "",
       kStored,
       {"downloading 0.3.0", kDownloaded},
       kBoth},
      {"newer release over https with the test CA",
       true,
       true,
       release_route(https, "0.3.0", good, serve),
       kRunning,
       nullptr,
       "",
       kStored,
       {"downloading 0.3.0", kDownloaded},
       kBoth},
      {"https without trusting the test CA",
       true,
       false,
       release_route(https, "0.3.0", good, serve),
       kRunning,
       nullptr,
       "request to " + https + kEndpoint + " failed: SSL certificate problem…",
       {},
       {},
       {}},
      {"old downloads, releases no record names and stale partial downloads are removed",
       false,
       true,
       release_route(http, "0.3.0", good, serve),
       kRunning,
       [](const auto& u) {
         // 0.2.99 is newer, but its record could not be written (a full disk).
         for (const char* name :
              {"Larko-Till_0.2.58_amd64.AppImage", "Larko-Till_0.2.1_amd64.AppImage",
               "Larko-Till_0.2.99_amd64.AppImage", ".download-0123abcd", ".download-0.2.99",
               ".download-0.2.99.json", ".download-0.2.1"})
           write_text(u / name, "old");
       },
       "",
       kStored,
       {"downloading 0.3.0", kDownloaded},
       kBoth},
      {"same version already pending downloads nothing",
       false,
       true,
       release_route(http, "0.3.0", good, serve),
       kRunning,
       [](const auto& u) {
         write_text(u / "Larko-Till_0.3.0_amd64.AppImage", "earlier");
         (void)write_pending(
             u, PendingUpdate{"0.3.0", (u / "Larko-Till_0.3.0_amd64.AppImage").string(), "s", 1});
       },
       "",
       kStored,
       {},
       {kEndpoint}},
      {"no update: 204",
       false,
       true,
       Json{{"/updates/linux/x86_64/0.2.58", {{"status", 204}}}},
       kRunning,
       nullptr,
       "",
       {},
       {},
       {kEndpoint}},
      {"404",
       false,
       true,
       Json::object(),
       kRunning,
       nullptr,
       "the update server answered with status 404",
       {},
       {},
       {kEndpoint}},
      {"500",
       false,
       true,
       Json{{"/updates/linux/x86_64/0.2.58", {{"status", 500}, {"body", "{}"}}}},
       kRunning,
       nullptr,
       "the update server answered with status 500",
       {},
       {},
       {kEndpoint}},
      {"no entry for this platform",
       false,
       true,
       Json{{"/updates/linux/x86_64/0.2.58",
             {{"body", Json{{"version", "0.3.0"},
                            {"platforms", {{"darwin-aarch64", {{"url", "x"}, {"signature", "y"}}}}}}
                           .dump()}}}},
       kRunning,
       nullptr,
       " None of the fallback platforms `[\"linux-x86_64-appimage\", \"linux-x86_64\"]` were found "
       "in the response `platforms` object",
       {},
       {},
       {kEndpoint}},
      {"a trickling server hits the speed limit",
       false,
       true,
       release_route(http, "0.3.0", good, {{"trickle", true}}),
       kRunning,
       nullptr,
       "request to " + http + "/r failed: Operation too slow…",
       {},
       {"downloading 0.3.0"},
       kBoth},
      {"an endless body hits the cap",
       false,
       true,
       release_route(http, "0.3.0", good, {{"endless", true}}),
       kRunning,
       nullptr,
       "the answer from " + http + "/r is larger than 1048576 bytes",
       {},
       {"downloading 0.3.0"},
       kBoth},
      {"an endless manifest hits the cap",
       false,
       true,
       Json{{"/updates/linux/x86_64/0.2.58", {{"endless", true}}}},
       kRunning,
       nullptr,
       "the answer from " + http + kEndpoint + " is larger than 65536 bytes",
       {},
       {},
       {kEndpoint}},
      {"a redirect to file: is refused",
       false,
       true,
       release_route(http, "0.3.0", good, {{"status", 302}, {"location", "file:///etc/passwd"}}),
       kRunning,
       nullptr,
       "request to " + http + "/r failed: Protocol \"file\" not supported…",
       {},
       {"downloading 0.3.0"},
       kBoth},
      {"a redirect from https to http is refused",
       true,
       true,
       release_route(https, "0.3.0", good, {{"status", 302}, {"location", http + "/plain"}}),
       kRunning,
       nullptr,
       "request to " + https + "/r failed: Protocol \"http\" not supported…",
       {},
       {"downloading 0.3.0"},
       kBoth},
      {"a download answered with 404",
       false,
       true,
       release_route(http, "0.3.0", good, {{"status", 404}}),
       kRunning,
       nullptr,
       "Download request failed with status: 404",
       {},
       {"downloading 0.3.0"},
       kBoth},
      {"a bad version string is refused before any download",
       false,
       true,
       release_route(http, long_version, good, serve),
       kRunning,
       nullptr,
       "the release's version is not 1 to 40 letters, digits, \"+\", \"-\" or \".\"",
       {},
       {},
       {kEndpoint}},
      {"a tampered release leaves nothing",
       false,
       true,
       release_route(http, "0.3.0", good, {{"file", s.tampered.string()}}),
       kRunning,
       nullptr,
       "signature does not match: the signature does not verify for this file",
       {},
       {"downloading 0.3.0"},
       kBoth},
      {"a release signed for another version",
       false,
       true,
       release_route(http, "0.3.0", rc2, serve),
       kRunning,
       nullptr,
       "signature is for another version (file:Larko-Till_1.0.0-rc2_amd64.AppImage)",
       {},
       {"downloading 0.3.0"},
       kBoth},
      {"a release not newer after download",
       false,
       true,
       release_route(http, "1.0.0-rc2", rc2, serve),
       "1.0.0-rc1",
       nullptr,
       "1.0.0-rc2 is not newer than 1.0.0-rc1",
       {},
       {"downloading 1.0.0-rc2"},
       {"/updates/linux/x86_64/1.0.0-rc1?channel=stable", "/r"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(updates_);
    std::filesystem::remove(log_);
    if (c.before) {
      std::filesystem::create_directories(updates_);
      c.before(updates_);
    }
    s.server.set_routes(c.routes);
    (void)s.server.take_requests();
    HttpOptions options;
    if (c.trust_ca) options.ca_file = s.tls.ca;
    CurlHttpClient client(options);
    auto checked = check_and_download(inputs(c.secure ? https : http, c.running), client);

    if (c.error.empty()) {
      EXPECT_TRUE(checked) << checked.error();
    } else if (checked) {
      ADD_FAILURE() << "the check succeeded";
    } else if (c.error.ends_with("…")) {
      EXPECT_TRUE(checked.error().starts_with(c.error.substr(0, c.error.size() - 3)))
          << checked.error();
    } else {
      EXPECT_EQ(checked.error(), c.error);
    }
    EXPECT_EQ(names_in(updates_), c.files);
    std::vector<std::string> logged;
    std::istringstream lines(read_text(log_));
    for (std::string line; std::getline(lines, line);)
      logged.push_back(line.substr(line.find("] ") + 2));
    EXPECT_EQ(logged, c.logged);
    EXPECT_EQ(s.server.take_requests(), c.requests);
  }
}

TEST_F(CheckAgainstServer, StoredReleaseAndRecordAreTheServedOnes) {
  Shared& s = *shared_;
  write_text(s.release, testing::program_bytes("the release\n"));
  const std::string legacy = s.key.sign(s.release, "file:Larko-Till_0.3.0_amd64.AppImage", true);
  const std::string http = s.server.http_base();
  s.server.set_routes(
      {{"/updates/linux/x86_64/0.2.58", {{"body", manifest("0.3.0", http + "/r", legacy)}}},
       {"/r", {{"file", s.release.string()}}}});
  CurlHttpClient client;
  ASSERT_TRUE(check_and_download(inputs(http), client));
  auto pending = read_pending(updates_);
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->version, "0.3.0");
  EXPECT_EQ(pending->file, (updates_ / "Larko-Till_0.3.0_amd64.AppImage").string());
  EXPECT_EQ(pending->signature, legacy);
  EXPECT_GT(pending->at, 0u);
  EXPECT_EQ(read_text(pending->file), testing::program_bytes("the release\n"));
}

TEST_F(CheckAgainstServer, AnUpdatesDirectoryThatIsALinkIsNeverWrittenThrough) {
  Shared& s = *shared_;
  write_text(s.release, testing::program_bytes("the release\n"));
  const std::string signature = s.key.sign(s.release, "file:Larko-Till_0.3.0_amd64.AppImage");
  const std::string http = s.server.http_base();
  s.server.set_routes(
      {{"/updates/linux/x86_64/0.2.58", {{"body", manifest("0.3.0", http + "/r", signature)}}},
       {"/r", {{"file", s.release.string()}}}});
  const auto elsewhere = work_ / "elsewhere";
  std::filesystem::create_directory(elsewhere);
  write_text(elsewhere / "Larko-Till_0.1.0_amd64.AppImage", "not ours to delete");
  std::filesystem::create_directory_symlink(elsewhere, updates_);
  CurlHttpClient client;
  auto checked = check_and_download(inputs(http), client);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error(), "Too many levels of symbolic links");
  EXPECT_EQ(names_in(elsewhere), std::set<std::string>{"Larko-Till_0.1.0_amd64.AppImage"});
}

TEST_F(CheckAgainstServer, StoreGoesIntoTheAddress) {
  Shared& s = *shared_;
  s.server.set_routes(Json::object());
  (void)s.server.take_requests();
  CheckInputs in = inputs(s.server.http_base());
  in.settings.store = "Main St #1";
  CurlHttpClient client;
  (void)check_and_download(in, client);
  EXPECT_EQ(s.server.take_requests(),
            std::vector<std::string>{"/updates/linux/x86_64/0.2.58?store=Main%20St%20%231"});
}

TEST_F(CheckAgainstServer, RefusedWithoutANetworkRequest) {
  Shared& s = *shared_;
  (void)s.server.take_requests();
  CurlHttpClient client;
  struct Case {
    const char* name;
    std::function<void(CheckInputs&)> change;
    std::string error;
  };
  const Case cases[] = {
      {"no built-in key", [](CheckInputs& in) { in.public_key.clear(); }, kNoPublicKey},
      {"no base", [](CheckInputs& in) { in.settings.base.reset(); }, "no cloud url"},
      {"an address that does not parse", [](CheckInputs& in) { in.settings.base = "http://[bad"; },
       "endpoint: …"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CheckInputs in = inputs(s.server.http_base());
    c.change(in);
    auto checked = check_and_download(in, client);
    ASSERT_FALSE(checked);
    if (c.error.ends_with("…"))
      EXPECT_TRUE(checked.error().starts_with(c.error.substr(0, c.error.size() - 3)))
          << checked.error();
    else
      EXPECT_EQ(checked.error(), c.error);
    EXPECT_FALSE(std::filesystem::exists(updates_));
  }
  EXPECT_TRUE(s.server.take_requests().empty());
}

}  // namespace
}  // namespace larko::updater
