/*
 * Pins the exact text of both writers, the errors of reading, and which numbers count as unsigned
 * integers. The limit tests call the bracket scan and the limit check on their own before
 * parse_json, which tells a refusal by limit apart from a parser error.
 */
#include "core/json.h"

#include <gtest/gtest.h>

namespace larko {
namespace {

TEST(JsonWriting, PrettyFormHasTwoSpacesAndByteOrderedMembers) {
  Json value = Json::parse(R"({"b":1,"B":[true,{}],"a":{"z":null,"\u00e9":"x","Z":[]}})");
  EXPECT_EQ(to_pretty_json(value),
            "{\n"
            "  \"B\": [\n"
            "    true,\n"
            "    {}\n"
            "  ],\n"
            "  \"a\": {\n"
            "    \"Z\": [],\n"
            "    \"z\": null,\n"
            "    \"\u00e9\": \"x\"\n"
            "  },\n"
            "  \"b\": 1\n"
            "}");
}

TEST(JsonWriting, CompactFormIsOneLine) {
  Json value = Json::parse(R"({"ok":true,"id":3,"result":{"a b":"line\nfeed"}})");
  EXPECT_EQ(to_compact_json(value), R"({"id":3,"ok":true,"result":{"a b":"line\nfeed"}})");
}

TEST(JsonWriting, KeepsTextThatMustSurviveAScript) {
  // Quotes, line breaks and U+2028 written as JSON strings stay literal text.
  Json text = "a\"b</script>\n\u2028";
  EXPECT_EQ(parse_json(to_compact_json(text)).value(), text);
}

TEST(JsonReading, ReportsTheParserMessage) {
  auto parsed = parse_json("{\"a\":");
  ASSERT_FALSE(parsed);
  EXPECT_NE(parsed.error().find("parse error"), std::string::npos);
}

TEST(JsonReading, UnsignedIntegerRule) {
  struct Case {
    const char* text;
    bool unsigned_integer;
  };
  // 18446744073709551615 is the largest 64-bit unsigned value. The parser stores 1.0 and 1e3 as
  // floating point, so both fail although their values are whole.
  for (const Case& c : std::vector<Case>{{"0", true},
                                         {"7101", true},
                                         {"18446744073709551615", true},
                                         {"-1", false},
                                         {"1.0", false},
                                         {"1e3", false},
                                         {"\"5\"", false},
                                         {"null", false}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(is_unsigned_integer(Json::parse(c.text)), c.unsigned_integer);
  }
  // Built from an int, 7101 is stored as signed and passes only through the second half of the
  // rule.
  EXPECT_TRUE(is_unsigned_integer(Json(7101)));
  EXPECT_FALSE(is_unsigned_integer(Json(-3)));
}

TEST(JsonLimits, NestingIsCountedOutsideStringsOnly) {
  struct Case {
    std::string text;
    int limit;
    bool deeper;
  };
  const Case cases[] = {
      {"[[1]]", 2, false},
      {"[[[1]]]", 2, true},
      {R"({"a":{"b":[]}})", 3, false},
      {R"({"a":{"b":[{}]}})", 3, true},
      {R"(["[[[[", "{{{{"])", 1, false},
      {R"(["\"[[[["])", 1, false},   // an escaped quote does not end the string
      {R"(["\\", [[]]])", 2, true},  // an escaped backslash does
      {"]]]][[", 2, false},          // not JSON, and still bounded
  };
  for (const Case& c : cases)
    EXPECT_EQ(json_nests_deeper_than(c.text, c.limit), c.deeper) << c.text;
}

TEST(JsonLimits, DeepOrLargeTextIsRefusedBeforeParsing) {
  const JsonLimits limits{1 << 20, 64};
  // Deep enough to overflow the stack if anything recursed over it.
  std::string deep = std::string(200000, '[') + std::string(200000, ']');
  // The text has 400000 bytes, under the 1048576 allowed, so nesting is the limit it meets.
  EXPECT_EQ(json_limit_exceeded(deep, limits), "nested deeper than 64 levels");
  std::string large = "\"" + std::string(2 << 20, 'x') + "\"";
  EXPECT_EQ(json_limit_exceeded(large, limits), "larger than 1048576 bytes");
  std::string edge = std::string(64, '[') + std::string(64, ']');
  EXPECT_EQ(json_limit_exceeded(edge, limits), std::nullopt);
  // The default limits apply here and also allow 64 levels, so text right at the edge parses.
  ASSERT_TRUE(parse_json(edge).has_value());
  // An unclosed bracket keeps to the limits, which do not judge validity; refusing it is left to
  // the parser.
  EXPECT_EQ(json_limit_exceeded("{", limits), std::nullopt);
  EXPECT_FALSE(parse_json("{").has_value());
}

}  // namespace
}  // namespace larko
