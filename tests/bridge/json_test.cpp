// The event writer and the JSON records: escapes, key order, omitted-when-empty rules.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "bridge/emit.h"
#include "bridge/records.h"
#include "bridge/store.h"

namespace brimsel::bridge {
namespace {

TEST(JsonWriterTest, StringEscapes) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain", R"("plain")"},
      {"a<b>c&d", R"("a\u003cb\u003ec\u0026d")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x01\x1f\x00", 3), R"("\u0001\u001f\u0000")"},
      {"\x7f", "\"\x7f\""},
      {"line\xE2\x80\xA8para\xE2\x80\xA9", R"("line\u2028para\u2029")"},
      {"é€😀", "\"é€😀\""},
      {"a\xFF" "b", R"("a\ufffdb")"},
      {"\xC3", R"("\ufffd")"},                       // cut short
      {"\xE2\x82", R"("\ufffd\ufffd")"},             // one per bad byte
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},   // a surrogate
      {"\xC0\xAF", R"("\ufffd\ufffd")"},             // overlong
  };
  for (const auto& c : cases) EXPECT_EQ(toJson(c.in), c.out) << c.in;
}

TEST(JsonWriterTest, ValuesAndNesting) {
  // The extremes of int64 and uint32 print exactly.
  EXPECT_EQ(toJson(int64_t{-9223372036854775807 - 1}), "-9223372036854775808");
  EXPECT_EQ(toJson(uint32_t{4294967295u}), "4294967295");
  // Bytes become padded standard base64: {0,1,2,250} gives AAEC+g==. Empty bytes give an empty
  // string, and an empty optional gives null.
  EXPECT_EQ(toJson(Bytes{0, 1, 2, 250}), R"("AAEC+g==")");
  EXPECT_EQ(toJson(Bytes{}), R"("")");
  EXPECT_EQ(toJson(std::vector<std::string>{}), "[]");
  EXPECT_EQ(toJson(std::optional<Bytes>{}), "null");
  Fields f{{"z", 1}, {"a", std::vector<std::string>{"x", "y"}}, {"m", Fields{{"b", true}, {"a", nullptr}}}};
  // Object keys come out sorted at every level of nesting, whatever order the Fields were given
  // in.
  EXPECT_EQ(toJson(f), R"({"a":["x","y"],"m":{"a":null,"b":true},"z":1})");
}

TEST(EventTest, KeysAreSortedWithEvAmongThem) {
  EXPECT_EQ(eventLine("error", {{"where", "cmd"}, {"text", "x"}}),
            R"({"ev":"error","text":"x","where":"cmd"})");
  EXPECT_EQ(eventLine("hello", {{"version", 1}, {"service", "signal"}}),
            R"({"ev":"hello","service":"signal","version":1})");
  EXPECT_EQ(eventLine("paired", {}), R"({"ev":"paired"})");
  // Byte order: upper case before "_" before lower case, "ev" set by emit wins.
  EXPECT_EQ(eventLine("x", {{"b", 1}, {"B", 2}, {"_", 3}, {"ev", "other"}}),
            R"({"B":2,"_":3,"b":1,"ev":"x"})");
}

TEST(EventTest, ErrorCarriesTheMessageText) {
  std::vector<std::string> lines;
  setEventCapture([&](std::string_view l) { lines.emplace_back(l); });
  // wrap joins the context and the cause with ": ". The joined text goes through the same
  // escaping, so <gros> is escaped while the accents stay raw.
  emitErr("send", wrap("téléversement", newError("trop <gros>")));
  setEventCapture(nullptr);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], R"({"ev":"error","text":"téléversement: trop \u003cgros\u003e","where":"send"})");
}

TEST(RecordTest, MessageKeysInOrderAndEmptyOnesLeftOut) {
  Message m;
  m.ID = "a|1";
  m.Conv = "c";
  m.Time = 5;
  m.Status = "INCOMING_COMPLETE";
  m.Kind = "signal";
  // Message keys keep a fixed order instead of being sorted. text, from_me and sender appear even
  // when empty, while system, media, sender_id, tmp_id, attachments, reactions, read_by and
  // link_preview are left out until set.
  EXPECT_EQ(toJson(m),
            R"({"id":"a|1","conv":"c","text":"","from_me":false,"sender":"","time":5,"status":"INCOMING_COMPLETE","kind":"signal"})");

  m.System = "deleted";
  m.Media = "📷";
  m.SenderID = "aci";
  m.TmpID = "t1";
  m.FromMe = true;
  Attachment a;
  a.MediaID = "sg:1";
  a.Mime = "image/png";
  m.Attachments = {a};
  m.Reactions = {Reaction{"👍", "Ana", false, "aci2"}};
  m.ReadBy = {"Bob"};
  LinkPreview p;
  p.URL = "https://x";
  p.Title = "T";
  m.LinkPreview = p;
  // An attachment without a key writes "key":null but keeps its empty strings and zero sizes. The
  // link preview leaves out its unset fields.
  EXPECT_EQ(toJson(m),
            R"({"id":"a|1","conv":"c","text":"","system":"deleted","media":"📷","from_me":true,"sender":"",)"
            R"("sender_id":"aci","time":5,"status":"INCOMING_COMPLETE","kind":"signal","tmp_id":"t1",)"
            R"("attachments":[{"media_id":"sg:1","key":null,"mime":"image/png","name":"","size":0,"w":0,"h":0}],)"
            R"("reactions":[{"emoji":"👍","sender":"Ana","from_me":false,"actor":"aci2"}],)"
            R"("read_by":["Bob"],"link_preview":{"url":"https://x","title":"T"}})");
}

TEST(RecordTest, SmallRecords) {
  Conversation c;
  c.ID = "g";
  // A conversation writes every base field even at its default, with e2ee true by default. number
  // is added at the end only once set.
  EXPECT_EQ(toJson(c),
            R"({"id":"g","name":"","preview":"","from_me":false,"time":0,"unread":false,"group":false,)"
            R"("rcs":false,"color":"","members":[],"read_only":false,"archived":false,"e2ee":true})");
  c.Number = "+33";
  EXPECT_TRUE(toJson(c).ends_with(R"("e2ee":true,"number":"+33"})"));

  // item drops an empty avatar. msgHit writes sorted keys and carries the flag twice, as fromMe
  // and from_me. mosaicMember keeps an empty color.
  EXPECT_EQ(toJson(item{"i", "n", ""}), R"({"id":"i","name":"n"})");
  EXPECT_EQ(toJson(item{"i", "n", "/a.png"}), R"({"id":"i","name":"n","avatar":"/a.png"})");
  EXPECT_EQ(toJson(msgHit{"c", true, "id", "s", "t", 7}),
            R"({"conv":"c","fromMe":true,"from_me":true,"id":"id","sender":"s","text":"t","time":7})");
  EXPECT_EQ(toJson(mosaicMember{"", "Ana", "/p"}), R"({"color":"","name":"Ana","path":"/p"})");

  Attachment a;
  a.Key = Bytes{1, 2, 3};
  a.Size = 10;
  a.W = 3;
  a.H = 4;
  // A set key is written as base64: {1,2,3} gives AQID.
  EXPECT_EQ(toJson(a), R"({"media_id":"","key":"AQID","mime":"","name":"","size":10,"w":3,"h":4})");
  LinkPreview p;
  p.URL = "u";
  p.ImageMedia = a;
  EXPECT_EQ(toJson(p), R"({"url":"u","image_media":)" + toJson(a) + "}");
}

TEST(RowTest, StoredRowsKeepTheirOwnSenderAndDropEmptyKeys) {
  msgRow r;
  r.ID = "a|1";
  r.Conv = "c";
  r.Time = 1;
  r.Kind = "signal";
  // msgRow's own SenderID hides Message::SenderID. Only the row's field is stored, so setting the
  // base one leaves the output unchanged.
  r.Message::SenderID = "not stored";
  EXPECT_EQ(toJson(r),
            R"({"id":"a|1","conv":"c","text":"","from_me":false,"sender":"","time":1,"status":"","kind":"signal"})");
  r.SenderID = "aci";
  r.Readers = {"r1"};
  // The row's sender_id and readers follow kind, after all the Message keys.
  EXPECT_TRUE(toJson(r).ends_with(R"("kind":"signal","sender_id":"aci","readers":["r1"]})")) << toJson(r);

  // convState drops every field at its default, so a fresh one is an empty object. contact here
  // keeps only the number.
  EXPECT_EQ(toJson(convState{}), "{}");
  convState s;
  s.Group = true;
  s.Name = "G";
  s.Revision = 3;
  s.Members = {"m"};
  s.LastTime = 9;
  EXPECT_EQ(toJson(s), R"({"group":true,"name":"G","revision":3,"members":["m"],"last_time":9})");
  EXPECT_EQ(toJson(contact{"", "+1", "", ""}), R"({"number":"+1"})");
}

TEST(RowTest, RowsReadBackAsWritten) {
  msgRow r;
  r.ID = "a|1";
  r.Conv = "c";
  r.Text = "<salut> & \xE2\x80\xA8";
  r.FromMe = true;
  r.Time = 1700000000123;
  r.Status = "OUTGOING_READ";
  r.Kind = "signal";
  r.SenderID = "aci";
  r.Readers = {"x", "y"};
  Attachment a;
  a.MediaID = "sg:k";
  a.Key = Bytes{9, 8, 7};
  a.Size = 1 << 20;
  r.Attachments = {a, Attachment{}};
  r.Reactions = {Reaction{"❤", "Bo", true, "me"}};
  LinkPreview p;
  p.URL = "https://e";
  p.ImageMedia = a;
  r.LinkPreview = p;
  msgRow back;
  // Writing the decoded row again must give the same output. The row has text that needs escaping,
  // a millisecond timestamp and an attachment nested in the link preview.
  ASSERT_TRUE(decodeJson(toJson(r), back));
  EXPECT_EQ(toJson(back), toJson(r));
  EXPECT_EQ(back.Attachments[0].Key, a.Key);
  // A missing key decodes back to no value, not to empty bytes.
  EXPECT_FALSE(back.Attachments[1].Key.has_value());

  convState s;
  // The largest uint32 revision and a negative read watermark must survive the round trip.
  s.Revision = 4294967295u;
  s.ReadWM = -5;
  s.Hidden = true;
  s.LastText = "x";
  convState sb;
  ASSERT_TRUE(decodeJson(toJson(s), sb));
  EXPECT_EQ(toJson(sb), toJson(s));
}

TEST(RowTest, BodiesOfTheWrongShapeDoNotDecode) {
  msgRow m;
  EXPECT_FALSE(decodeJson("{", m));
  EXPECT_FALSE(decodeJson("[]", m));
  // Decoding is strict about types. A quoted number, a fraction, a key that is not base64, and a
  // revision below 0 or above 4294967295 fail instead of being coerced.
  EXPECT_FALSE(decodeJson(R"({"time":"5"})", m));
  EXPECT_FALSE(decodeJson(R"({"time":1.5})", m));
  EXPECT_FALSE(decodeJson(R"({"attachments":[{"key":"***"}]})", m));
  convState s;
  EXPECT_FALSE(decodeJson(R"({"revision":-1})", s));
  EXPECT_FALSE(decodeJson(R"({"revision":4294967296})", s));
  // Unknown keys are ignored, null leaves a field as it is, keys match without regard to case.
  ASSERT_TRUE(decodeJson(R"({"Name":"G","extra":{"a":[1]},"members":null})", s));
  EXPECT_EQ(s.Name, "G");
}

// Many tasks writing big events at once through a pipe: every line arrives whole.
TEST(EventTest, ConcurrentEventsNeverMixWithinALine) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  // Events go to the pipe's write end. The reader thread drains it alongside the writers so they
  // are never stuck on a full pipe.
  setEventFd(p[1]);
  // Each of the 8 threads writes 20 lines of about 100 KB, far beyond PIPE_BUF, the size up to
  // which POSIX makes a pipe write atomic. Lines stay whole only if emit itself keeps each line's
  // bytes together.
  constexpr int kThreads = 8, kEach = 20;
  std::string got;
  std::thread reader([&] {
    char buf[65536];
    ssize_t n;
    while ((n = ::read(p[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([t] {
      for (int i = 0; i < kEach; ++i) {
        // Each thread uses its own letter, 'a' + t, and its own length, 100000 + t, so every line
        // identifies its writer.
        emit("big", {{"t", t}, {"fill", std::string(100000 + t, static_cast<char>('a' + t))}});
      }
    });
  }
  for (auto& w : writers) w.join();
  // Output is pointed back at fd 1 before the write end is closed, so no emit targets the closed
  // descriptor and the reader sees end of file.
  setEventFd(1);
  ::close(p[1]);
  reader.join();
  ::close(p[0]);

  size_t lines = 0, start = 0;
  for (size_t nl; (nl = got.find('\n', start)) != std::string::npos; start = nl + 1) {
    const std::string_view line(got.data() + start, nl - start);
    ++lines;
    ASSERT_TRUE(line.starts_with(R"({"ev":"big","fill":")"));
    // Keys sort as ev, fill, t, so the fill's first letter sits right after the 20-character
    // prefix and names the thread.
    const char c = line[20];
    const int t = c - 'a';
    EXPECT_EQ(line, eventLine("big", {{"t", t}, {"fill", std::string(100000 + t, c)}}));
  }
  // start reaching the buffer's end means the output ends on a newline with no partial line. The
  // line count shows that none was lost or split.
  EXPECT_EQ(start, got.size());
  EXPECT_EQ(lines, size_t{kThreads * kEach});
}

}  // namespace
}  // namespace brimsel::bridge
