#include "support/masking.h"

#include <gtest/gtest.h>

namespace larko::support {
namespace {

TEST(SecretNames, NamesThatSuggestASecretAreMaskedAndOrdinaryOnesAreNot) {
  struct Case {
    const char* name;
    bool secret;
  };
  const std::vector<Case> cases = {
      {"key", true},
      {"apiKey", true},
      {"api_key", true},
      {"API_KEY", true},
      {"x-api-key", true},
      {"APIKey", true},
      {"apikey", true},
      {"privateKeys", true},
      {"keysDir", true},
      {"token", true},
      {"accessToken", true},
      {"accesstoken", true},
      {"refresh_token", true},
      {"password", true},
      {"Password", true},
      {"adminPassword", true},
      {"passwd", true},
      {"db.passwd", true},
      {"secret", true},
      {"clientSecret", true},
      {"client_secret", true},
      {"CLIENTSECRET", true},
      {"passphrase", true},
      {"credentials", true},
      {"authorization", true},
      {"cookie", true},
      {"pin", true},
      {"managerPin", true},
      {"claim", true},
      {"device", false},
      {"port", false},
      {"kiosk", false},
      {"role", false},
      {"store", false},
      {"url", false},
      {"dataDir", false},
      {"keyboard", false},
      {"keyboardLayout", false},
      {"author", false},
      {"spinner", false},
      {"screenStations", false},
      {"fingerprint_reader", false},
      {"check_hours", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_secret_name(c.name), c.secret) << c.name;
}

TEST(UrlMasking, UserInfoQueryAndFragmentAreMaskedAndTheRestKept) {
  struct Case {
    const char* url;
    const char* masked;
    std::vector<std::string> removed;
  };
  const std::vector<Case> cases = {
      {"https://updates.example/feed", "https://updates.example/feed", {}},
      {"https://user:hunter2@updates.example:8443/feed?store=s1&sig=abc#top",
       "https://(masked)@updates.example:8443/feed?(masked)#(masked)",
       {"user:hunter2", "store=s1&sig=abc", "top"}},
      {"wss://cloud.example/ws?token=t0k3n", "wss://cloud.example/ws?(masked)", {"token=t0k3n"}},
      {"wss://ada@cloud.example", "wss://(masked)@cloud.example", {"ada"}},
      // A password with characters that should have been escaped is hidden whole.
      {"https://u:pa/ss?w@host/p", "https://(masked)@host/p", {"u:pa/ss?w"}},
      {"https://host/p#frag?notquery", "https://host/p#(masked)", {"frag?notquery"}},
      {"https://host/p?", "https://host/p?", {}},
      {"mailto:ops@shop.example?subject=till",
       "mailto:ops@shop.example?(masked)",
       {"subject=till"}},
      {"not a url?x=1", "not a url?x=1", {}},
      {"02:00-05:00", "02:00-05:00", {}},
      {"", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    std::vector<std::string> removed;
    EXPECT_EQ(mask_url(c.url, &removed), c.masked);
    EXPECT_EQ(removed, c.removed);
  }
}

TEST(UrlMasking, AddressesInsideTextAreMaskedWhereTheyStand) {
  struct Case {
    const char* text;
    const char* masked;
  };
  const std::vector<Case> cases = {
      {"[update 1] check failed: https://a:b@u.example/m?store=s1 refused",
       "[update 1] check failed: https://(masked)@u.example/m?(masked) refused"},
      {"two: http://x/?q=1 and 'wss://y/?t=2'", "two: http://x/?(masked) and 'wss://y/?(masked)'"},
      {"\"url\": \"https://k@h/\"", "\"url\": \"https://(masked)@h/\""},
      {"9https://h/?q=1", "9https://h/?(masked)"},
      {"no address: ://x?y and a:b", "no address: ://x?y and a:b"},
  };
  for (const Case& c : cases) EXPECT_EQ(mask_urls_in_text(c.text), c.masked) << c.text;
}

TEST(JsonMasking, SecretMembersAtAnyDepthAndAddressesInAnyStringAreMasked) {
  const Json config = Json::parse(R"({
    "device": "till-1",
    "port": 7101,
    "apiKey": "ak-live-0123456789",
    "cloud": {"url": "wss://ada:pw-cloud-9876@cloud.example/ws?claim=CL-4455-6677",
              "claim": "CL-1122-3344"},
    "printers": [{"name": "kitchen", "auth": {"user": "p", "password": "printer-pass-1"}},
                 {"name": "bar", "endpoint": "ipp://bar.local/print?key=bar-key-0001"}],
    "pin": 123456,
    "note": "see https://wiki.example/till?session=wiki-session-77 for help",
    "keysDir": "/var/lib/larko/till-1/keys"
  })");
  const MaskedJson masked = mask_json(config);
  const Json expected = Json::parse(R"json({
    "device": "till-1",
    "port": 7101,
    "apiKey": "(masked)",
    "cloud": {"url": "wss://(masked)@cloud.example/ws?(masked)", "claim": "(masked)"},
    "printers": [{"name": "kitchen", "auth": "(masked)"},
                 {"name": "bar", "endpoint": "ipp://bar.local/print?(masked)"}],
    "pin": "(masked)",
    "note": "see https://wiki.example/till?(masked) for help",
    "keysDir": "(masked)"
  })json");
  EXPECT_EQ(masked.value, expected);
  for (const char* secret :
       {"ak-live-0123456789", "ada:pw-cloud-9876", "claim=CL-4455-6677", "CL-1122-3344",
        "printer-pass-1", "key=bar-key-0001", "123456", "session=wiki-session-77"})
    EXPECT_NE(std::find(masked.secrets.begin(), masked.secrets.end(), secret), masked.secrets.end())
        << secret;
}

TEST(TextScrubbing, KnownSecretsAndShellKeyValuesAreHiddenEverywhere) {
  const std::string key(64, 'a');
  const std::string text =
      "agent: using api key ak-live-0123456789\n"
      "env LARKO_SHELL_KEY=" +
      key +
      " PATH=/usr/bin\n"
      "{\"LARKO_SHELL_KEY\":\"" +
      std::string(32, 'f') +
      "\"}\n"
      "pin 1234 stays, it is too short to look for\n"
      "LARKO_SHELL_KEY is named but carries no value here\n";
  const std::string scrubbed = scrub_text(text, {"ak-live-0123456789", "1234", "ak-live"});
  EXPECT_EQ(scrubbed,
            "agent: using api key (masked)\n"
            "env LARKO_SHELL_KEY=(masked) PATH=/usr/bin\n"
            "{\"LARKO_SHELL_KEY\":\"(masked)\"}\n"
            "pin 1234 stays, it is too short to look for\n"
            "LARKO_SHELL_KEY is named but carries no value here\n");
}

}  // namespace
}  // namespace larko::support
