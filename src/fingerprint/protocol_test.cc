/*
 * Checks how one request line becomes values and how answers become lines again. Raw text passes
 * through `parse_request`, and the member readers then work on the parsed value; for a malformed
 * member they give a null, zero, a default or an empty result instead of an error. Cases sit in
 * tables, and the request loops stream the input so that a failure names its case. The last test
 * goes the other way and compares serialized lines byte for byte.
 */
#include "fingerprint/protocol.h"

#include <gtest/gtest.h>

#include "core/crypto.h"

namespace larko::fingerprint {
namespace {

// Returns a value, so it cannot use a fatal ASSERT: a text that does not parse is recorded as a
// failure and the test goes on with a null value.
Json parsed(std::string_view text) {
  auto value = parse_request(text);
  EXPECT_TRUE(value) << text;
  return value.value_or(Json());
}

// At most one line end is removed: "{}\r\r\n" loses "\r\n" and keeps the first carriage return,
// and "{}\r" stays whole because no line feed follows it.
TEST(RequestLine, DropsOneLineFeedAndOneCarriageReturnBeforeIt) {
  struct Case {
    std::string_view line, stripped;
  } cases[] = {
      {"{}\n", "{}"},       {"{}\r\n", "{}"},   {"{}", "{}"}, {"{}\r", "{}\r"},
      {"{}\r\r\n", "{}\r"}, {"{}\n\n", "{}\n"}, {"\n", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(strip_line_end(c.line), c.stripped) << c.line;
}

TEST(RequestLine, ParsesAnyJsonValueAndRefusesTheRest) {
  // A request need not be an object to parse. Numbers, arrays and null pass here, so the member
  // readers have to cope with them.
  for (std::string_view valid : {R"({"op":"status"})", "[1,2]", "7", "null", " {} "}) {
    EXPECT_TRUE(parse_request(valid)) << valid;
  }
  // The explicit length of 11 keeps the zero byte inside the text. Built from the literal alone,
  // the view would end after `a` and test an unclosed string instead.
  const std::string_view invalid_lines[] = {"",
                                            " ",
                                            "{",
                                            "{} {}",
                                            "{'op':1}",
                                            "\xEF\xBB\xBF{}",
                                            std::string_view("{\"op\":\"a\0\"}", 11),
                                            "[1,]"};
  for (std::string_view invalid : invalid_lines) {
    EXPECT_FALSE(parse_request(invalid)) << invalid;
  }
}

TEST(RequestLine, RefusesNestingDeeperThanTheLimit) {
  // nested(3) gives "[[[]]]", which is valid JSON at any depth, so only the depth limit can refuse
  // it. The limit itself still passes and one level more does not.
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(parse_request(nested(kMaxRequestDepth)));
  EXPECT_FALSE(parse_request(nested(kMaxRequestDepth + 1)));
  EXPECT_FALSE(parse_request(nested(100000)));
  // Brackets inside strings do not count.
  std::string in_string = "{\"id\":\"" + std::string(1000, '[') + "\\\"\"}";
  // Only the outer object counts as depth here. The escaped quote after the 1000 brackets belongs
  // to the string, so a scan for brackets has to honour escapes to find where the string ends.
  EXPECT_TRUE(parse_request(in_string));
}

TEST(RequestMembers, IdIsCopiedAsItIsAndNullWhenAbsent) {
  // The two texts list their members in different order and still compare equal, because equality
  // is between values and not between spellings.
  EXPECT_EQ(request_id(parsed(R"({"id":{"b":1,"a":[2.5,"x"]}})")),
            parsed(R"({"a":[2.5,"x"],"b":1})"));
  EXPECT_EQ(request_id(parsed(R"({"op":"status"})")), Json(nullptr));
  // An array has no members, yet asking it for an id gives null just as an object without one
  // does.
  EXPECT_EQ(request_id(parsed("[1]")), Json(nullptr));
  EXPECT_EQ(request_op(parsed(R"({"op":7})")), std::nullopt);
  EXPECT_EQ(request_op(parsed(R"({"op":"enroll"})")), "enroll");
}

// Zero is the answer for each id that orders nothing. 18446744073709551615 is the largest 64-bit
// unsigned value and passes unchanged; 3.0 and 3e2 are whole numbers but are written as floating
// point, so they are refused.
TEST(RequestMembers, OnlyPlainNonNegativeIntegersOrderCancels) {
  struct Case {
    std::string_view request;
    std::uint64_t order;
  } cases[] = {
      {R"({"id":12})", 12},
      {R"({"id":18446744073709551615})", 18446744073709551615u},
      {R"({"id":18446744073709551616})", 0},  // too large: not an integer any more
      {R"({"id":-3})", 0},
      {R"({"id":-0})", 0},
      {R"({"id":3.0})", 0},
      {R"({"id":3e2})", 0},
      {R"({"id":"12"})", 0},
      {R"({"id":null})", 0},
      {R"({})", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(cancel_order(parsed(c.request)), c.order) << c.request;
}

TEST(RequestMembers, TimeoutTakesPlainIntegersAndIsCutToTwoMinutes) {
  using std::chrono::milliseconds;
  // Two different limits meet in this table. An integer above 120000 is cut to it, while a value
  // that is not a plain non-negative integer gives the default. The cut has to come before the
  // conversion to signed milliseconds: 18446744073709551615 converted first would become -1. One
  // more than that no longer fits an integer and so gives the default.
  struct Case {
    std::string_view request;
    milliseconds timeout;
  } cases[] = {
      {R"({})", kEnrollTimeout},
      {R"({"timeout_ms":0})", milliseconds(0)},
      {R"({"timeout_ms":2500})", milliseconds(2500)},
      {R"({"timeout_ms":120000})", milliseconds(120000)},
      {R"({"timeout_ms":120001})", milliseconds(120000)},
      {R"({"timeout_ms":500000})", milliseconds(120000)},
      {R"({"timeout_ms":18446744073709551615})", milliseconds(120000)},
      {R"({"timeout_ms":18446744073709551616})", kEnrollTimeout},
      {R"({"timeout_ms":-5})", kEnrollTimeout},
      {R"({"timeout_ms":2.5})", kEnrollTimeout},
      {R"({"timeout_ms":1e3})", kEnrollTimeout},
      {R"({"timeout_ms":"1000"})", kEnrollTimeout},
      {R"({"timeout_ms":null})", kEnrollTimeout},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(request_timeout(parsed(c.request), kEnrollTimeout), c.timeout) << c.request;
  }
  // The default is the one the caller passes, so the same empty request gives a different time for
  // another operation.
  EXPECT_EQ(request_timeout(parsed("{}"), kIdentifyTimeout), milliseconds(30000));
}

TEST(RequestMembers, Base64urlMustBeUnpaddedAndInTheAlphabet) {
  // "-_8" carries the values 62, 63 and 60, that is 18 bits: two bytes, fb and ff, and two zero
  // bits left over. Leftover bits must be zero, so an ending in `Q` (010000) passes where `R`
  // (010001) fails, which leaves one spelling for each byte string. Nine characters leave a single
  // one after two groups of four, and its six bits cannot make a byte.
  struct Case {
    std::string_view request;
    std::optional<std::string> bytes;
  } cases[] = {
      {R"({"data":"bW9jazE6YQ"})", "mock1:a"},
      {R"({"data":""})", ""},
      {R"({"data":"-_8"})", "\xfb\xff"},
      {R"({"data":"bW9jazE6YQ=="})", std::nullopt},  // padding
      {R"({"data":"bW9jazE6Y+"})", std::nullopt},    // plain base64 alphabet
      {R"({"data":"bW9jazE6Y/"})", std::nullopt},
      {R"({"data":"bW9j azE6YQ"})", std::nullopt},
      {R"({"data":"bW9jazE6YR"})", std::nullopt},  // non-zero trailing bits
      {R"({"data":"bW9jazE6Y"})", std::nullopt},   // impossible length
      {R"({"data":"bW9jazE6YQ\u00e9"})", std::nullopt},
      {R"({"data":42})", std::nullopt},
      {R"({})", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(base64url_member(parsed(c.request), "data"), c.bytes) << c.request;
  }
}

TEST(RequestMembers, GallerySkipsBadElementsAndKeepsOrder) {
  const std::string a = base64url_encode("mock1:a");
  // Nine elements go in and three come out. An element is dropped alone, without spoiling its
  // neighbours, when it is not an object, when its id or template is absent or not a string, or
  // when the template does not decode. The second "one" stays, as ids are not made unique.
  Json request = parsed(R"({"gallery":[
      {"id":"one","template":")" +
                        a + R"("},
      {"id":2,"template":")" +
                        a + R"("},
      {"template":")" + a +
                        R"("},
      {"id":"padded","template":")" +
                        a + R"(="},
      {"id":"no-template"},
      {"id":"number-template","template":5},
      "not an object",
      {"id":"two","template":""},
      {"id":"one","template":")" +
                        a + R"("}]})");
  std::vector<GalleryEntry> gallery = request_gallery(request);
  // Fatal on purpose: the lines below index the vector and would read past its end if fewer
  // entries came back.
  ASSERT_EQ(gallery.size(), 3u);
  EXPECT_EQ(gallery[0].id, "one");
  EXPECT_EQ(gallery[0].template_bytes, "mock1:a");
  EXPECT_EQ(gallery[1].id, "two");
  EXPECT_EQ(gallery[1].template_bytes, "");
  EXPECT_EQ(gallery[2].id, "one");

  // A gallery of the wrong type counts as an absent one, and both give an empty list.
  EXPECT_TRUE(request_gallery(parsed(R"({"gallery":{"id":"x"}})")).empty());
  EXPECT_TRUE(request_gallery(parsed(R"({})")).empty());
}

TEST(RequestMembers, FingerIsEmptyUnlessAString) {
  EXPECT_EQ(request_finger(parsed(R"({"finger":"left-index"})")), "left-index");
  EXPECT_EQ(request_finger(parsed(R"({"finger":3})")), "");
  EXPECT_EQ(request_finger(parsed(R"({})")), "");
}

TEST(HelperLines, AreCompactWithMembersInKeyOrder) {
  const Json id = parsed("4");
  // Keys come out sorted by name, so `code` and `error` stand before `id` in a failure, whatever
  // order the members were set in. The retry case passes a real line feed and expects it escaped,
  // which keeps each message on one line. The last case leaves `stages`, `present` and `per_till`
  // unset and shows their defaults being written out, not omitted.
  struct Case {
    Json line;
    std::string_view text;
  } cases[] = {
      {ready_line(), R"({"ready":true})"},
      {success_reply(parsed("3"), Json::object()), R"({"id":3,"ok":true,"result":{}})"},
      {success_reply(nullptr, Json{{"template", "bW9jazE6YQ"}}),
       R"({"id":null,"ok":true,"result":{"template":"bW9jazE6YQ"}})"},
      {failure_reply(id, ReaderError::timeout()),
       R"({"code":"timeout","error":"No finger on the reader","id":4,"ok":false})"},
      {failure_reply(id, ReaderError::cancelled()),
       R"({"code":"cancelled","error":"Cancelled","id":4,"ok":false})"},
      {failure_reply(id, ReaderError::duplicate()),
       R"({"code":"duplicate","error":"This finger is already enrolled on this till","id":4,"ok":false})"},
      {failure_reply(id, ReaderError::no_reader("gone")),
       R"({"code":"no_reader","error":"gone","id":4,"ok":false})"},
      {failure_reply(id, ReaderError::retry("again")),
       R"({"code":"retry","error":"again","id":4,"ok":false})"},
      {failure_reply(parsed(R"("x")"), unknown_op("Status")),
       R"({"code":"failed","error":"unknown op Status","id":"x","ok":false})"},
      {progress_line(parsed("2"), EnrollProgress{EnrollProgress::Stage{.stage = 1, .of = 4}}),
       R"({"id":2,"progress":{"of":4,"stage":1}})"},
      {progress_line(parsed("2"), EnrollProgress{EnrollProgress::Retry{"Same \"one\"\n"}}),
       R"({"id":2,"progress":{"retry":"Same \"one\"\n"}})"},
      {status_object(ReaderStatus{.model = "Mock reader",
                                  .format = "mock",
                                  .error = std::nullopt,
                                  .stages = 4,
                                  .present = true,
                                  .per_till = false}),
       R"({"error":null,"format":"mock","model":"Mock reader","per_till":false,"present":true,"stages":4})"},
      {status_object(ReaderStatus{.model = "", .format = "none", .error = "why"}),
       R"({"error":"why","format":"none","model":"","per_till":false,"present":false,"stages":0})"},
  };
  for (const Case& c : cases) EXPECT_EQ(to_compact_json(c.line), c.text);
}

}  // namespace
}  // namespace larko::fingerprint
