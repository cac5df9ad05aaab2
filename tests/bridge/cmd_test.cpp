// Decoding command lines.
#include <gtest/gtest.h>

#include "bridge/cmd.h"

namespace brimsel::bridge {
namespace {

// Tests decodeCmd, which reads one command line, a single JSON object, into a Cmd. The ok helper
// decodes a line, records a test failure carrying the decoder's message when it is refused, and
// returns a default Cmd, so the checks after it still run. The tests pin down how each key maps to
// its field, the lenient rules (case-folded keys, unknown keys, nulls, repeated keys, surrounding
// white space), how text is turned into UTF-8, and the lines that must be refused, each with a
// non-empty message.
Cmd ok(std::string_view line) {
  auto c = decodeCmd(line);
  EXPECT_TRUE(c.has_value()) << line << ": " << c.error().message();
  return c.value_or(Cmd{});
}

// Each JSON key maps to one Cmd member. For example, "key" is base64 and decodes "AQID" to the
// bytes 1, 2, 3, and "before_time" holds a millisecond count too large for 32 bits. A negative
// "limit" is accepted as it stands.
TEST(CmdTest, EveryField) {
  const Cmd c = ok(R"({"cmd":"send","conv":"c1","text":"hé","count":20,"limit":-3,"before":"a|1",)"
                   R"("before_time":1700000000000,"tmp_id":"t","media_id":"sg:1","path":"/p",)"
                   R"("number":"+33","folder":"archive","key":"AQID","mime":"image/png","on":true,)"
                   R"("members":["m1","m2"],"name":"G","id":"a|2","emoji":"👍"})");
  EXPECT_EQ(c.CmdName, "send");
  EXPECT_EQ(c.Conv, "c1");
  EXPECT_EQ(c.Text, "hé");
  EXPECT_EQ(c.Count, 20);
  EXPECT_EQ(c.Limit, -3);
  EXPECT_EQ(c.Before, "a|1");
  EXPECT_EQ(c.BeforeT, 1700000000000);
  EXPECT_EQ(c.TmpID, "t");
  EXPECT_EQ(c.MediaID, "sg:1");
  EXPECT_EQ(c.Path, "/p");
  EXPECT_EQ(c.Number, "+33");
  EXPECT_EQ(c.Folder, "archive");
  EXPECT_EQ(c.Key, (Bytes{1, 2, 3}));
  EXPECT_EQ(c.Mime, "image/png");
  EXPECT_TRUE(c.On);
  EXPECT_EQ(c.Members, (std::vector<std::string>{"m1", "m2"}));
  EXPECT_EQ(c.Name, "G");
  EXPECT_EQ(c.ID, "a|2");
  EXPECT_EQ(c.Emoji, "👍");
}

TEST(CmdTest, LenientRules) {
  // Keys without regard to case (Unicode folding: the long s and the Kelvin sign fold too).
  EXPECT_EQ(ok(R"({"CMD":"a","Before_Time":5})").BeforeT, 5);
  EXPECT_EQ(ok(R"({"CMD":"a"})").CmdName, "a");
  EXPECT_EQ(ok("{\"member\xC5\xBF\":[\"x\"]}").Members, std::vector<std::string>{"x"});
  EXPECT_EQ(ok("{\"\xE2\x84\xAA" "ey\":\"AA==\"}").Key, Bytes{0});
  // Unknown keys, whatever their value, are ignored.
  EXPECT_EQ(ok(R"({"zz":{"a":[1,{"b":null}]},"cmd":"x","yy":[[]]})").CmdName, "x");
  // Null leaves the field as it is.
  EXPECT_EQ(ok(R"({"cmd":"x","cmd":null})").CmdName, "x");
  // Null is accepted for every kind of field (text, integer, bool, bytes and list), and each keeps
  // its default value.
  const Cmd n = ok(R"({"cmd":null,"count":null,"on":null,"key":null,"members":null})");
  EXPECT_EQ(n.CmdName, "");
  EXPECT_EQ(n.Count, 0);
  // A later key wins; a null list element is an empty name.
  EXPECT_EQ(ok(R"({"cmd":"a","CMD":"b"})").CmdName, "b");
  EXPECT_EQ(ok(R"({"members":["a",null]})").Members, (std::vector<std::string>{"a", ""}));
  EXPECT_EQ(ok(R"({"members":["a"],"members":["b"]})").Members, std::vector<std::string>{"b"});
  // White space around the object, the bare null, empty key.
  EXPECT_EQ(ok(" \t{\"cmd\":\"x\"} \r ").CmdName, "x");
  // A bare top-level null is accepted and gives the default Cmd, while the other non-object values
  // are refused in UnreadableLines.
  EXPECT_EQ(ok("null").CmdName, "");
  EXPECT_TRUE(ok(R"({"key":""})").Key.empty());
  // Integers up to the 64-bit limits.
  EXPECT_EQ(ok(R"({"count":9223372036854775807})").Count, INT64_MAX);
  EXPECT_EQ(ok(R"({"count":-9223372036854775808})").Count, INT64_MIN);
  // Negative zero is an integer, not a fraction, so it is accepted and read as 0.
  EXPECT_EQ(ok(R"({"count":-0})").Count, 0);
}

TEST(CmdTest, TextIsReadAsUtf8) {
  EXPECT_EQ(ok(R"({"text":"\u00e9\ud83d\ude00\u003c"})").Text, "é😀<");
  // Bad bytes and lone surrogate halves become U+FFFD.
  EXPECT_EQ(ok("{\"text\":\"a\xFF" "b\"}").Text, "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(ok(R"({"text":"x\ud800y"})").Text, "x\xEF\xBF\xBDy");
  EXPECT_EQ(ok(R"({"text":"\udc00"})").Text, "\xEF\xBF\xBD");
  // Two high halves in a row: the first has no partner and becomes U+FFFD, and the second pairs
  // with the low half that follows it.
  EXPECT_EQ(ok(R"({"text":"\ud800\ud800\udc00"})").Text, "\xEF\xBF\xBD\xF0\x90\x80\x80");
  // An escaped backslash is read as a literal backslash, so the rest is plain text and no escape
  // is decoded.
  EXPECT_EQ(ok(R"({"text":"\\ud800"})").Text, "\\ud800");
}

// The embedded NUL cases use string_view literals so that the bytes after the NUL reach decodeCmd.
// A NUL anywhere, even at the very end, refuses the line.
TEST(CmdTest, UnreadableLines) {
  using namespace std::string_view_literals;
  struct Case {
    std::string_view line;
    const char* why;
  } cases[] = {
      {"", "empty"},
      {"  ", "blank"},
      {"[]", "array"},
      {"\"send\"", "string"},
      {"42", "number"},
      {"true", "bool"},
      {"{", "cut short"},
      {R"({"cmd":"a"}x)", "trailing text"},
      {R"({"cmd":"a"}{"cmd":"b"})", "two objects"},
      {R"({"cmd":1})", "number for text"},
      {R"({"cmd":["a"]})", "array for text"},
      {R"({"cmd":{}})", "object for text"},
      {R"({"count":"5"})", "text for number"},
      {R"({"count":1.0})", "fraction"},
      {R"({"count":1e3})", "exponent"},
      {R"({"count":9223372036854775808})", "too big"},
      {R"({"count":true})", "bool for number"},
      {R"({"on":1})", "number for bool"},
      {R"({"on":"true"})", "text for bool"},
      {R"({"key":"AQI"})", "base64 without padding"},
      {R"({"key":"AQ-_"})", "url alphabet"},
      {R"({"key":[1,2]})", "array for bytes"},
      {R"({"members":"a"})", "text for list"},
      {R"({"members":[1]})", "number in list"},
      {R"({"members":[["a"]]})", "list in list"},
      {"{\"cmd\":\"a\nb\"}", "raw control character"},
      {R"({'cmd':'a'})", "single quotes"},
      {"{\"cmd\":\"a\",}", "trailing comma"},
      {"{\"cmd\":\"quit\"}\0junk"sv, "NUL byte after the object"},
      {"{\"cmd\":\"quit\"}\0"sv, "NUL byte at the end"},
      {"{\"cmd\":\"qu\0it\"}"sv, "NUL byte in a text"},
      {"\xEF\xBB\xBF{\"cmd\":\"quit\"}"sv, "leading byte-order mark"},
  };
  for (const auto& c : cases) {
    auto r = decodeCmd(c.line);
    EXPECT_FALSE(r.has_value()) << c.why;
    // The message is read only when the result is an error, so a line that is wrongly accepted
    // reports one failure and never calls error() on a value.
    if (!r) {
      EXPECT_FALSE(r.error().message().empty()) << c.why;
    }
  }
  // For empty input, the exact wording of the message is fixed.
  EXPECT_EQ(decodeCmd("").error().message(), "unexpected end of JSON input");
}

}  // namespace
}  // namespace brimsel::bridge
