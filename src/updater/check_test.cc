/*
 * These tests run real update checks against a local HTTP and HTTPS server and judge them by what
 * they leave behind: the result or error text, the names in the updates directory, the log
 * messages and the requests the server saw. The fixture keeps one server and signing key per test
 * suite, while each test has its own temporary directory. A test signs a release, sets the
 * server's routes, builds a context with inputs() and runs it. Since the request list is emptied
 * by reading it, tests take it once before a check and again afterwards. The last tests call the
 * HTTP client and the address classifier directly.
 */
#include "updater/check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>

#include "core/json.h"
#include "testing/fake_clock.h"
#include "testing/temp_dir.h"
#include "updater/records.h"
#include "updater/testing/tools.h"
#include "updater/trial.h"

namespace larko::updater {
namespace {

using namespace std::chrono_literals;
using larko::testing::read_text;
using larko::testing::TempDir;
using larko::testing::write_text;
using testing::MinisignKey;
using testing::names_in;
using testing::UpdateServer;

// The server's route paths contain this version, so a change here must also be made in kEndpoint
// and in every "/updates/linux/x86_64/0.2.58" route, or the checks get a 404.
constexpr char kRunning[] = "0.2.58";
// The query is what a check sends when no store is set; with a store, "store=" takes the place of
// "channel=stable". The recorded requests include the query, while the routes are keyed by the
// path alone.
constexpr char kEndpoint[] = "/updates/linux/x86_64/0.2.58?channel=stable";

// One update server (http and https), one signing key and one release for
// every case; each case gets fresh routes and a fresh updates directory.
class CheckAgainstServer : public ::testing::Test {
 protected:
  // GoogleTest calls this once per suite, not per test. ResumedDownload inherits it and so gets a
  // server and key of its own, which is why the pointer must be cleared in the teardown before the
  // next suite fills it.
  static void SetUpTestSuite() { shared_ = new Shared(); }
  static void TearDownTestSuite() {
    delete shared_;
    shared_ = nullptr;
  }

  // The order of the members matters, because they are initialised from top to bottom: the key and
  // certificates need the directory, and the server needs both its own directory and the
  // certificates. Destruction runs the other way, so the server goes before the files it uses.
  struct Shared {
    TempDir dir;
    MinisignKey key{dir.path()};
    testing::TestCertificates tls = testing::make_test_certificates(dir.path());
    // The lambda runs while the struct is still being built. It may use dir because that member is
    // declared earlier; moving this line above it would read an unconstructed object.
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
  // Only a path: the directory does not exist until a test or the check creates it. One test
  // relies on that to show that a refused check touches no files, and another puts a symbolic link
  // here instead.
  std::filesystem::path updates_ = work_ / "updates";
  std::filesystem::path log_ = work_ / "update.log";

  // A manifest offering `version` at `url` with `signature`.
  static std::string manifest(const std::string& version, const std::string& url,
                              const std::string& signature) {
    // The entry is keyed "linux-x86_64", without the "-appimage" ending. The check looks for
    // "linux-x86_64-appimage" first, so these manifests are found through the second, more general
    // name.
    return Json{{"version", version},
                {"platforms", {{"linux-x86_64", {{"url", url}, {"signature", signature}}}}}}
        .dump();
  }

  // One check as the updater thread makes it: the till's context and the
  // settings it checks with.
  struct Check {
    UpdateContext context;
    UpdateSettings settings;
    std::expected<CheckOutcome, std::string> run(const PackageRelease& told = {}) const {
      return check_and_download(context, settings, told);
    }
  };

  // Builds a till that can download: it has an AppImage path, the suite's public key and a
  // platform matching the manifests. Tests then change one field of the result to reach the case
  // they want, so the values here have to form a check that succeeds.
  Check inputs(const std::string& base, HttpClient& http, std::string running = kRunning) {
    Check in{UpdateContext{.updates = updates_,
                           .log = log_,
                           .appimage = (work_ / "Larko-Till.AppImage").string(),
                           .running_version = std::move(running),
                           .public_key = shared_->key.public_key(),
                           .platform = Platform{"linux", "x86_64", "appimage"},
                           .http = http,
                           .clock = clock_},
             {}};
    in.settings.base = base;
    // The limits are small so that the failure cases end quickly, yet large enough for the
    // ordinary releases in these tests. Two of them appear as numbers in expected error texts: 64
    // * 1024 as 65536 and 1 << 20 as 1048576.
    UpdateLimits& limits = in.context.limits;
    limits.manifest.connect = 5s;
    limits.manifest.total = 20s;
    limits.manifest.max_bytes = 64 * 1024;
    limits.release.connect = 5s;
    limits.release.total = 20s;
    // A transfer below 1000 bytes a second for one second is given up. The trickling route sends a
    // byte every 200 ms, about 5 bytes a second, so it trips this limit long before the 20 s
    // total.
    limits.release.low_speed_bytes = 1000;
    limits.release.low_speed_time = 1s;
    limits.release.max_bytes = 1 << 20;
    return in;
  }

  larko::testing::FakeClock clock_;
};

CheckAgainstServer::Shared* CheckAgainstServer::shared_ = nullptr;

TEST_F(CheckAgainstServer, ServerAnswersTable) {
  Shared& s = *shared_;
  write_text(s.release, testing::program_bytes(std::string(200000, 'r')));
  // The payload has the same length as the good one, 199999 + 1 = 200000 characters, and differs
  // in its last character only. A check of the size could not tell them apart, so the case depends
  // on the signature covering the whole file.
  write_text(s.tampered, testing::program_bytes(std::string(199999, 'r') + "R"));
  const std::string good = s.key.sign(s.release, "file:Larko-Till_0.3.0_amd64.AppImage");
  // A valid signature over the very same bytes, but its signed comment names 1.0.0-rc2. Offered as
  // 0.3.0 it must fail on the version alone, which keeps a genuine signature from being reused for
  // another release number.
  const std::string rc2 = s.key.sign(s.release, "file:Larko-Till_1.0.0-rc2_amd64.AppImage");
  // 6 characters and 40 more make 46, over the limit of 40, though each character is an allowed
  // one. The case therefore tests the length rule and not the character rule.
  const std::string long_version = "0.3.0+" + std::string(40, 'b');
  const std::string http = s.server.http_base(), https = s.server.https_base();
  const std::set<std::string> kStored = {"Larko-Till_0.3.0_amd64.AppImage", "pending.json"};
  const std::string kDownloaded = "0.3.0 downloaded and verified; installs when the till is quiet";

  // The cases fill these fields by position, so a new field belongs at the end or every entry
  // below has to change. An error ending in "…" is compared only as a beginning, for texts whose
  // tail comes from the transfer library.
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
  // Offers the same manifest under two running versions, since the version is part of the path:
  // 0.2.58 for most cases and 1.0.0-rc1 for the pre-release one. The release always sits at "/r"
  // of the given base, and the answer decides how that download behaves.
  auto release_route = [&](const std::string& base, const std::string& version,
                           const std::string& signature, Json answer) {
    return Json{
        {"/updates/linux/x86_64/0.2.58", {{"body", manifest(version, base + "/r", signature)}}},
        {"/updates/linux/x86_64/1.0.0-rc1", {{"body", manifest(version, base + "/r", signature)}}},
        {"/r", std::move(answer)}};
  };
  const Json serve = {{"file", s.release.string()}};
  // The manifest is asked for first and the release second. A case that expects only kEndpoint
  // thereby claims that the check stopped before any download.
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
         // Neither this text nor the signature "s" in the record would verify. The check still has
         // to succeed with a single request, which shows that a pending record for the offered
         // version is enough to skip the download.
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
  // The server and signing key live on between cases, so everything a case could inherit from the
  // one before is reset here: the updates directory, the log, the routes and the recorded
  // requests.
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
    // The client is built anew for each case because the trusted CA is one of its options. Without
    // the test CA the TLS handshake fails, and so the server records no request at all in that
    // case.
    HttpOptions options;
    if (c.trust_ca) options.ca_file = s.tls.ca;
    CurlHttpClient client(options);
    auto checked = inputs(c.secure ? https : http, client, c.running).run();

    // The branches keep error() from being read on a successful result, which would be undefined.
    // In the first branch the streamed text is evaluated only when the expectation fails, that is,
    // when there is an error to show.
    if (c.error.empty()) {
      EXPECT_TRUE(checked) << checked.error();
    } else if (checked) {
      ADD_FAILURE() << "the check succeeded";
    } else if (c.error.ends_with("…")) {
      // The "…" takes three bytes in UTF-8, so cutting three from the size leaves the text before
      // it: "Operation too slow…" is compared as "Operation too slow".
      EXPECT_TRUE(checked.error().starts_with(c.error.substr(0, c.error.size() - 3)))
          << checked.error();
    } else {
      EXPECT_EQ(checked.error(), c.error);
    }
    EXPECT_EQ(names_in(updates_), c.files);
    // Log lines are compared without what precedes the message: everything up to and including the
    // first "] " is cut off, so the expected lists need no times.
    std::vector<std::string> logged;
    std::istringstream lines(read_text(log_));
    for (std::string line; std::getline(lines, line);)
      logged.push_back(line.substr(line.find("] ") + 2));
    EXPECT_EQ(logged, c.logged);
    // The whole list is compared, in order, so an unexpected retry or an extra download fails the
    // case even if its result and files are right.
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
  ASSERT_TRUE(inputs(http, client).run());
  auto pending = read_pending(updates_);
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->version, "0.3.0");
  EXPECT_EQ(pending->file, (updates_ / "Larko-Till_0.3.0_amd64.AppImage").string());
  // The record must hold the signature exactly as the manifest gave it, so that the stored file
  // can be verified again later from the record alone.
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
  // Version 0.1.0 is older than the running 0.2.58, so the cleanup of old releases would delete
  // this file if it followed the link. It works as bait: its survival, with no 0.3.0 file beside
  // it, shows that neither deleting nor writing went through.
  write_text(elsewhere / "Larko-Till_0.1.0_amd64.AppImage", "not ours to delete");
  std::filesystem::create_directory_symlink(elsewhere, updates_);
  CurlHttpClient client;
  auto checked = inputs(http, client).run();
  ASSERT_FALSE(checked);
  // This is the system's message for ELOOP. The check has to fail on the link itself and not
  // quietly replace it with a real directory.
  EXPECT_EQ(checked.error(), "Too many levels of symbolic links");
  EXPECT_EQ(names_in(elsewhere), std::set<std::string>{"Larko-Till_0.1.0_amd64.AppImage"});
}

TEST_F(CheckAgainstServer, StoreGoesIntoTheAddress) {
  Shared& s = *shared_;
  s.server.set_routes(Json::object());
  (void)s.server.take_requests();
  CurlHttpClient client;
  Check in = inputs(s.server.http_base(), client);
  // The name holds characters that would break the address if copied as they are: a plain "#"
  // would start a fragment and drop the "1" from the query. They must arrive as %20 and %23. The
  // result of the check is ignored, since with no routes it can only be a 404.
  in.settings.store = "Main St #1";
  (void)in.run();
  EXPECT_EQ(s.server.take_requests(),
            std::vector<std::string>{"/updates/linux/x86_64/0.2.58?store=Main%20St%20%231"});
}

TEST_F(CheckAgainstServer, RefusedWithoutANetworkRequest) {
  Shared& s = *shared_;
  (void)s.server.take_requests();
  CurlHttpClient client;
  // Each change spoils one field of a check that would otherwise reach the server, so the error
  // can only come from that field.
  struct Case {
    const char* name;
    std::function<void(Check&)> change;
    std::string error;
  };
  const Case cases[] = {
      {"no built-in key", [](Check& in) { in.context.public_key.clear(); }, kNoPublicKey},
      {"no base", [](Check& in) { in.settings.base.reset(); }, "no cloud url"},
      {"an address that does not parse", [](Check& in) { in.settings.base = "http://[bad"; },
       "endpoint: …"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Check in = inputs(s.server.http_base(), client);
    c.change(in);
    auto checked = in.run();
    ASSERT_FALSE(checked);
    if (c.error.ends_with("…"))
      EXPECT_TRUE(checked.error().starts_with(c.error.substr(0, c.error.size() - 3)))
          << checked.error();
    else
      EXPECT_EQ(checked.error(), c.error);
    // The refusal has to come before any work on files, so not even the updates directory may have
    // been created.
    EXPECT_FALSE(std::filesystem::exists(updates_));
  }
  // Asked once after the loop, so it covers all the cases together: none of them may have reached
  // the server.
  EXPECT_TRUE(s.server.take_requests().empty());
}

// A release of a few MiB behind a server that drops the connection at 40 %
// and then at 80 % of the file: what came is kept and only the rest is
// asked for (Range with If-Range), within one check or across checks, as
// after a restart.
class ResumedDownload : public CheckAgainstServer {
 protected:
  void SetUp() override {
    Shared& s = *shared_;
    // 6 << 20 is 6291456 bytes, filled below with values that vary with the position. In a file of
    // equal bytes, a rest joined at the wrong offset would go unnoticed; here it changes the
    // content and breaks both the signature and the comparison with bytes_.
    std::string payload(6 << 20, '\0');
    for (std::size_t i = 0; i < payload.size(); ++i)
      payload[i] = static_cast<char>((i * 2654435761u) >> 13);
    bytes_ = testing::program_bytes(payload);
    write_text(s.release, bytes_);
    signature_ = s.key.sign(s.release, "file:Larko-Till_0.3.0_amd64.AppImage");
    http_ = s.server.http_base();
  }

  // Uses the current signature_, so a test that changes the release has to sign it again before
  // calling this. It also empties the request list and the byte count, so both cover only what
  // follows.
  void serve(const Json& release) {
    shared_->server.set_routes(
        {{"/updates/linux/x86_64/0.2.58", {{"body", manifest("0.3.0", http_ + "/r", signature_)}}},
         {"/r", release}});
    (void)shared_->server.take_requests();
    (void)shared_->server.take_served_bytes();
  }

  // Attempts counts the transfers one check may make: with 1, the first cut ends the check, while
  // two cuts need at least 3. The size limit is raised to 64 MiB because the 6 MiB release would
  // exceed the 1 MiB set by inputs().
  Check resuming(int attempts, HttpClient& client) {
    Check in = inputs(http_, client);
    in.context.limits.release.max_bytes = 64 << 20;
    in.context.limits.resume_attempts = attempts;
    return in;
  }

  std::string bytes_, signature_, http_;
};

TEST_F(ResumedDownload, WithinOneCheckOnlyTheRestIsFetched) {
  // The cuts are shares of the file, and each happens once. The three transfers then carry about
  // 40 %, 40 % and 20 % of it, which fits within the 4 attempts allowed.
  serve({{"file", shared_->release.string()}, {"etag", "\"r1\""}, {"cut", {0.4, 0.8}}});
  CurlHttpClient client;
  auto checked = resuming(4, client).run();
  ASSERT_TRUE(checked) << checked.error();
  EXPECT_EQ(read_text(release_path(updates_, "0.3.0")), bytes_);
  const auto served = shared_->server.take_served_bytes();
  // Resuming costs about 1.0 times the file, while starting over after each cut would cost 0.4 +
  // 0.8 + 1.0 = 2.2 times. The bound of 1.3 separates the two and leaves room for the manifest and
  // for bytes lost at a cut.
  EXPECT_LT(served, bytes_.size() * 13 / 10) << served << " bytes served";
  const auto requests = shared_->server.take_requests();
  // One manifest and three transfers. The first asks for the whole file without a range; the later
  // ones name a range and repeat the server's etag, quotes included, so that a changed file is not
  // joined to the old part.
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[1], "/r");
  EXPECT_TRUE(requests[2].starts_with("/r range=")) << requests[2];
  EXPECT_TRUE(requests[3].ends_with(" if-range=\"r1\"")) << requests[3];
  EXPECT_EQ(names_in(updates_),
            (std::set<std::string>{"Larko-Till_0.3.0_amd64.AppImage", "pending.json"}));
}

TEST_F(ResumedDownload, AcrossChecksWhatCameIsKept) {
  serve({{"file", shared_->release.string()}, {"etag", "\"r1\""}, {"cut", {0.4, 0.8}}});
  CurlHttpClient client;
  // With one attempt per check, the first check stops at 40 % and the second at 80 %. Every check
  // gets a new context, so its progress has to come from the partial download and the .json file
  // beside it, and both must survive the failure.
  for (int check = 0; check < 2; ++check) {
    SCOPED_TRACE("check " + std::to_string(check));
    auto cut = resuming(1, client).run();
    ASSERT_FALSE(cut);
    EXPECT_TRUE(cut.error().starts_with("request to " + http_ + "/r failed")) << cut.error();
    EXPECT_EQ(names_in(updates_), (std::set<std::string>{".download-0.3.0", ".download-0.3.0.json"}));
  }
  auto checked = resuming(1, client).run();
  ASSERT_TRUE(checked) << checked.error();
  EXPECT_EQ(read_text(release_path(updates_, "0.3.0")), bytes_);
  // The count runs over all three checks, as nothing has read it since serve(). A check that
  // ignored the kept part would push it over the bound.
  EXPECT_LT(shared_->server.take_served_bytes(), bytes_.size() * 13 / 10);
}

TEST_F(ResumedDownload, AFileThatChangedComesWholeAgain) {
  serve({{"file", shared_->release.string()}, {"etag", "\"r1\""}, {"cut", {0.4}}});
  CurlHttpClient client;
  ASSERT_FALSE(resuming(1, client).run());
  // The server now has another file under the address: If-Range does not
  // match, so it sends the whole new file and nothing of the old one stays.
  bytes_ = testing::program_bytes("another build");
  // The new file goes under the same path and version, so the partial download is not dropped as
  // one of another version. It is also far shorter than the 40 % already stored, so old bytes left
  // behind would show up as a tail.
  write_text(shared_->release, bytes_);
  signature_ = shared_->key.sign(shared_->release, "file:Larko-Till_0.3.0_amd64.AppImage");
  serve({{"file", shared_->release.string()}, {"etag", "\"r2\""}});
  auto checked = resuming(1, client).run();
  ASSERT_TRUE(checked) << checked.error();
  EXPECT_EQ(read_text(release_path(updates_, "0.3.0")), bytes_);
  // The request still carries the old tag "r1" although the server is now at "r2". It is this
  // mismatch that makes the server answer with the whole file instead of a range.
  EXPECT_TRUE(shared_->server.take_requests().back().ends_with(" if-range=\"r1\""));
}

TEST_F(CheckAgainstServer, WhatTheFeedMayNotDo) {
  Shared& s = *shared_;
  write_text(s.release, testing::program_bytes("the release"));
  const std::string signature = s.key.sign(s.release, "file:Larko-Till_0.3.0_amd64.AppImage");
  const std::string http = s.server.http_base(), https = s.server.https_base();
  struct Case {
    const char* name;
    bool secure;
    std::string release_url;
    Json release;
    std::function<void(Check&)> change;
    std::string error;  // its start
    // False means that the address in the manifest was enough to refuse the release. True means
    // that the refusal needed the server's answer, such as its headers or the size to compare with
    // the free space.
    bool fetched;       // the release's address was asked
  };
  const Case cases[] = {
      {"a release off https when the feed is https", true, http + "/r",
       {{"file", s.release.string()}}, nullptr,
       "the release's address is not https: " + http + "/r", false},
      {"a transfer coding that was not asked for", false, http + "/r",
       {{"body", "compressed"}, {"headers", {{"Transfer-Encoding", "gzip, chunked"}}}}, nullptr,
       "the server sent the answer with Transfer-Encoding gzip, chunked, which was not asked for",
       true},
      {"not enough room on the disk", false, http + "/r",
       {{"file", s.release.string()}, {"etag", "\"r\""}},
       [](Check& in) { in.context.limits.space_margin = std::uint64_t{1} << 62; },
       "not enough space for the release: it needs ", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(updates_);
    s.server.set_routes(
        {{"/updates/linux/x86_64/0.2.58", {{"body", manifest("0.3.0", c.release_url, signature)}}},
         {"/r", c.release}});
    (void)s.server.take_requests();
    HttpOptions options;
    options.ca_file = s.tls.ca;
    CurlHttpClient client(options);
    Check in = inputs(c.secure ? https : http, client);
    // A case without a change holds an empty std::function, and calling that would throw.
    if (c.change) c.change(in);
    auto checked = in.run();
    ASSERT_FALSE(checked);
    EXPECT_TRUE(checked.error().starts_with(c.error)) << checked.error();
    // Nothing of it stays.
    EXPECT_TRUE(names_in(updates_).empty()) << *names_in(updates_).begin();
    // Two requests are the manifest and the release, one is the manifest alone. No case may ask
    // twice, because these refusals are not network failures and are not retried.
    EXPECT_EQ(s.server.take_requests().size(), c.fetched ? 2u : 1u);
  }
}

TEST_F(CheckAgainstServer, APackagedTillAndARolledBackReleaseDownloadNothing) {
  Shared& s = *shared_;
  write_text(s.release, testing::program_bytes("the release"));
  const std::string signature = s.key.sign(s.release, "file:Larko-Till_0.3.0_amd64.AppImage");
  const std::string http = s.server.http_base();
  s.server.set_routes(
      {{"/updates/linux/x86_64/0.2.58", {{"body", manifest("0.3.0", http + "/r", signature)}}},
       {"/r", {{"file", s.release.string()}}}});
  (void)s.server.take_requests();
  CurlHttpClient client;

  Check packaged = inputs(http, client);
  // Without an AppImage path the till counts as one that does not download. The check still asks
  // for the manifest, but reports the version through the callback instead of fetching it.
  packaged.context.appimage.reset();
  std::vector<std::string> told;
  // The callback receives a view, so the text is copied into a string of its own before the call
  // returns.
  EXPECT_EQ(packaged.run([&told](std::string_view version) { told.emplace_back(version); }),
            CheckOutcome::kPackageManager);
  EXPECT_EQ(told, std::vector<std::string>{"0.3.0"});

  // A release rolled back here is not fetched again ...
  std::filesystem::create_directories(updates_);
  write_text(updates_ / kRolledBackFile, R"({"version": "0.3.0"})");
  EXPECT_EQ(inputs(http, client).run(), CheckOutcome::kRolledBackRelease);
  // One request from the packaged till and one from the rolled-back check, both for the manifest;
  // "/r" was never asked for.
  EXPECT_EQ(s.server.take_requests(), (std::vector<std::string>{kEndpoint, kEndpoint}));
  EXPECT_EQ(names_in(updates_), std::set<std::string>{kRolledBackFile});
  // ... until a newer one is offered.
  write_text(updates_ / kRolledBackFile, R"({"version": "0.2.99"})");
  EXPECT_EQ(inputs(http, client).run(), CheckOutcome::kDownloaded);
  // The rollback record is gone as well: once a release newer than the one rolled back is stored,
  // it has nothing left to hold off.
  EXPECT_EQ(names_in(updates_),
            (std::set<std::string>{"Larko-Till_0.3.0_amd64.AppImage", "pending.json"}));
}

TEST_F(CheckAgainstServer, TheClientCanRefuseToFetchFromThisMachine) {
  Shared& s = *shared_;
  s.server.set_routes({{"/r", {{"body", "x"}}}});
  HttpRequest request;
  request.url = s.server.http_base() + "/r";
  request.refuse_local_addresses = true;
  (void)s.server.take_requests();
  CurlHttpClient client;
  std::string body;
  auto status = client.fetch(request, [&body](std::string_view bytes) {
    body.append(bytes);
    return true;
  });
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text, "refused to fetch " + request.url +
                                     " from 127.0.0.1, an address of this machine or its "
                                     "local network link");
  EXPECT_TRUE(body.empty());
  // The address is judged before the request is sent, so the server sees nothing, not merely an
  // answer that gets thrown away.
  EXPECT_TRUE(s.server.take_requests().empty());
}

TEST_F(CheckAgainstServer, TheShellsStopEndsARunningTransferAtOnce) {
  Shared& s = *shared_;
  // A body that never ends: one byte every 200 ms, slow enough for the
  // low-speed limit only after a long while.
  s.server.set_routes({{"/slow", {{"trickle", true}}}});
  std::stop_source stop;
  HttpOptions options;
  options.stop = stop.get_token();
  CurlHttpClient client(options);
  HttpRequest request;
  request.url = s.server.http_base() + "/slow";
  // Ten minutes is far beyond the length of the test, so the total limit cannot be what ends the
  // transfer.
  request.limits.total = std::chrono::minutes(10);
  // Written by the transfer thread and read by this one while both run, so it has to be atomic.
  // The result in fetched needs no such care, because it is read only after join().
  std::atomic<bool> some_came = false;
  std::expected<long, HttpFailure> fetched;
  std::thread transfer([&] {
    fetched = client.fetch(request, [&](std::string_view) {
      some_came = true;
      return true;
    });
  });
  // Waits until a first byte has come, so that the stop hits a transfer under way and not one
  // still connecting. The deadline keeps a server that never answers from hanging the test.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!some_came && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(some_came);
  stop.request_stop();
  transfer.join();
  ASSERT_FALSE(fetched);
  EXPECT_EQ(fetched.error().text, "stopped");
  // A stop is reported like a broken connection, which lets a later check resume the download
  // instead of starting again.
  EXPECT_TRUE(fetched.error().cut_off) << "what came is kept";
}

TEST(LocalAddress, LoopbackAndLinkLocalOfBothFamilies) {
  struct Case {
    const char* ip;
    bool local;
  };
  const Case cases[] = {
      {"127.0.0.1", true},        {"127.200.1.9", true},   {"0.0.0.0", true},
      {"169.254.169.254", true},  {"::1", true},           {"::", true},
      {"fe80::1", true},          {"febf::1", true},       {"::ffff:127.0.0.1", true},
      {"::ffff:169.254.1.1", true}, {"10.0.0.1", false},  {"192.168.1.20", false},
      {"169.255.0.1", false},     {"2001:db8::1", false},  {"fec0::1", false},
      {"::ffff:8.8.8.8", false},  {"localhost", false},    {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_local_address(c.ip), c.local) << c.ip;
}

}  // namespace
}  // namespace larko::updater
