#include <gtest/gtest.h>

#include "base/bytes.h"
#include "base/utf8.h"

namespace brimsel {
namespace {

TEST(Utf8, EachBadByteBecomesOneReplacement) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"a\xff" "b", "a\xef\xbf\xbd" "b"},
      {"\xe2\x82", "\xef\xbf\xbd\xef\xbf\xbd"},                 // truncated sequence: two bytes, two runes
      {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},                 // overlong
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"}, // surrogate
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},                 // emoji
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8::sanitize(c.in), c.out) << utf8::quote(c.in);
    EXPECT_EQ(utf8::valid(c.in), c.in == c.out);
  }
}

TEST(Utf8, QuoteEscapesLikeGo) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", "\"\""},
      {"hello", "\"hello\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"tab\there\n", "\"tab\\there\\n\""},
      {"\x01", "\"\\x01\""},
      {"\xff", "\"\\xff\""},
      {"é", "\"é\""},
      {"\xe2\x80\xa8", "\"\\u2028\""},
      {"\xc2\xa0", "\"\\u00a0\""},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8::quote(c.in), c.out);
}

TEST(Bytes, Base64RoundTripsAndRefusesBadInput) {
  for (std::string s : {"", "f", "fo", "foo", "foob", "fooba", "foobar"}) {
    for (auto a : {Base64::Std, Base64::StdRaw, Base64::Url, Base64::UrlRaw}) {
      auto enc = base64Encode(view(s), a);
      EXPECT_EQ(toString(base64Decode(enc, a).value()), s) << enc;
    }
  }
  EXPECT_EQ(base64Encode(view("\xfb\xff"), Base64::Std), "+/8=");
  EXPECT_EQ(base64Encode(view("\xfb\xff"), Base64::UrlRaw), "-_8");
  EXPECT_FALSE(base64Decode("Zm9v!", Base64::Std).has_value());
  EXPECT_FALSE(base64Decode("Zm8", Base64::Std).has_value()) << "missing padding";
  EXPECT_FALSE(base64Decode("-_8=", Base64::Std).has_value()) << "wrong alphabet";
}

TEST(Bytes, HexRoundTrip) {
  EXPECT_EQ(hexEncode(view(std::string_view("\x00\xab", 2))), "00ab");
  EXPECT_EQ(hexDecode("00AB").value(), (Bytes{0x00, 0xab}));
  EXPECT_FALSE(hexDecode("abc").has_value());
  EXPECT_FALSE(hexDecode("zz").has_value());
}

}  // namespace
}  // namespace brimsel
