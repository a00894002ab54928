/*
 * Pins the text form of a relaunch request from both sides: the exact bytes written, the reading
 * back, the size bound and the error texts. The literal texts matter beside the round trips,
 * because a format change made alike in writer and reader would still read back equal. The
 * refusals are split in two: requests that the writer turns down, and texts that the reader turns
 * down.
 */
#include "core/relaunch_request.h"

#include <gtest/gtest.h>

namespace larko {
namespace {

TEST(RelaunchRequest, WhatIsWrittenIsReadBack) {
  const RelaunchRequest plain{"/home/till/Larko-Till.AppImage", std::nullopt};
  const RelaunchRequest on_trial{"/home/till/Larko-Till.AppImage",
                                 RelaunchWatch{"/home/till/.local/share/larko/updates/confirmed",
                                               "/home/till/Larko-Till.AppImage.previous"}};
  EXPECT_EQ(serialise_relaunch_request(plain).value(),
            "larko relaunch 1\nprogram=/home/till/Larko-Till.AppImage\n");
  EXPECT_EQ(serialise_relaunch_request(on_trial).value(),
            "larko relaunch 1\nprogram=/home/till/Larko-Till.AppImage\n"
            "confirmed=/home/till/.local/share/larko/updates/confirmed\n"
            "fallback=/home/till/Larko-Till.AppImage.previous\n");
  for (const RelaunchRequest& request : {plain, on_trial})
    EXPECT_EQ(parse_relaunch_request(serialise_relaunch_request(request).value()).value(), request);
  // Paths with spaces and '=' are paths like any.
  const RelaunchRequest odd{"/opt/my till/larko=2", std::nullopt};
  // This line reads program=/opt/my till/larko=2, so the value has to run from the first '=' to
  // the line's end.
  EXPECT_EQ(parse_relaunch_request(serialise_relaunch_request(odd).value()).value(), odd);
}

TEST(RelaunchRequest, ALongOneFitsUpToTheBoundAndNoFurther) {
  const std::string head = "larko relaunch 1\nprogram=/";
  // With 26 bytes of head and one line feed, a bound of 4096 leaves 4069 letters. The path is 4070
  // bytes long, as head already counts its slash.
  const std::size_t fits = kMaxRelaunchRequest - head.size() - 1;  // the line's end
  const RelaunchRequest longest{"/" + std::string(fits, 'a'), std::nullopt};
  const auto text = serialise_relaunch_request(longest);
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(text->size(), kMaxRelaunchRequest);
  EXPECT_EQ(parse_relaunch_request(*text).value(), longest);

  const RelaunchRequest longer{longest.program + "a", std::nullopt};
  EXPECT_EQ(serialise_relaunch_request(longer).error(), "the request is longer than 4096 bytes");
  // Built by hand, since the writer refuses to make it: 4097 bytes, one past the bound, so the
  // reader must hold the limit itself.
  EXPECT_EQ(parse_relaunch_request(head + std::string(fits + 1, 'a') + "\n").error(),
            "the request is longer than 4096 bytes");
}

TEST(RelaunchRequest, PathsThatCannotBeWrittenAreRefused) {
  struct Case {
    RelaunchRequest request;
    const char* error;
  };
  // A line feed inside the program path would read back as a fallback line of its own. The NUL
  // case gives its length, 12, because a string made from the bare literal would end at the NUL.
  const Case cases[] = {
      {{"larko", std::nullopt}, "program is not an absolute path"},
      {{"", std::nullopt}, "program is not an absolute path"},
      {{"/opt/larko\nfallback=/tmp/x", std::nullopt}, "program holds a line break or a NUL"},
      {{std::string("/opt/larko\0x", 12), std::nullopt}, "program holds a line break or a NUL"},
      {{"/opt/larko", RelaunchWatch{"confirmed", "/opt/previous"}},
       "confirmed is not an absolute path"},
      {{"/opt/larko", RelaunchWatch{"/tmp/confirmed", ""}}, "fallback is not an absolute path"},
  };
  for (const Case& c : cases) {
    const auto text = serialise_relaunch_request(c.request);
    ASSERT_FALSE(text) << *text;
    EXPECT_EQ(text.error(), c.error);
  }
}

TEST(RelaunchRequest, AnythingElseIsMalformed) {
  struct Case {
    std::string text;
    const char* error;
  };
  // Empty text has no finished line and counts as cut short, while a lone line feed is a finished
  // first line of the wrong kind. A missing last line feed is refused even if the path looks
  // whole, since its end may be lost. One watch path alone is an error, not a request without a
  // watch.
  const Case cases[] = {
      {"", "the request is cut short"},
      {"larko relaunch 1\nprogram=/opt/larko", "the request is cut short"},
      {"\n", "the request is of an unknown kind"},
      {"larko relaunch 2\nprogram=/opt/larko\n", "the request is of an unknown kind"},
      {"larko relaunch 1\n", "the request names no program"},
      {"larko relaunch 1\nprogram=/opt/larko\nprogram=/tmp/other\n",
       "the request names program twice"},
      {"larko relaunch 1\nprogram=/opt/larko\nargs=--evil\n",
       "the request has an unknown line \"args=--evil\""},
      {"larko relaunch 1\nprogram /opt/larko\n",
       "the request has an unknown line \"program /opt/larko\""},
      {"larko relaunch 1\nprogram=/opt/larko\n\n", "the request has an unknown line \"\""},
      {"larko relaunch 1\nprogram=opt/larko\n", "program is not an absolute path"},
      {std::string("larko relaunch 1\nprogram=/opt/lar\0ko\n", 37),
       "program holds a line break or a NUL"},
      {"larko relaunch 1\nprogram=/opt/larko\nconfirmed=/tmp/confirmed\n",
       "the request's trial watch needs both of its paths"},
      {"larko relaunch 1\nprogram=/opt/larko\nfallback=/opt/previous\n",
       "the request's trial watch needs both of its paths"},
  };
  for (const Case& c : cases) {
    const auto request = parse_relaunch_request(c.text);
    ASSERT_FALSE(request) << c.text;
    EXPECT_EQ(request.error(), c.error) << c.text;
  }
}

}  // namespace
}  // namespace larko
