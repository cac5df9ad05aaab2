// brimsel-signal's media against the test network: files the host sends (a photo, a voice note
// converted to AAC, a document) reach a peer and open to their bytes; a peer's photo arrives as
// "media" and "download" fetches it into the media directory; a link preview's picture is kept;
// refused downloads leave no file. Blobs are made and opened on the peer's side by a second
// implementation of the attachment format (test_peer_attachments).
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include <openssl/evp.h>

#include "signal_fixture.h"
#include "test_peer.h"

namespace brimsel::testing {
namespace {

using testnet::TestPeer;
namespace fs = std::filesystem;

Bytes readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const std::string& path, ByteView b) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// A PNG of w x h as far as its header goes (the rest is filler).
Bytes pngOf(uint32_t w, uint32_t h, size_t size) {
  Bytes b = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
  for (uint32_t v : {w, h}) {
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
  }
  while (b.size() < size) b.push_back(static_cast<uint8_t>(b.size() * 7));
  return b;
}

// Half a second of a 440 Hz tone as a 16-bit mono WAV file at 8 kHz.
Bytes toneWav() {
  const uint32_t rate = 8000, samples = 4000, dataLen = samples * 2;
  Bytes b;
  auto put = [&](std::string_view s) { b.insert(b.end(), s.begin(), s.end()); };
  auto le = [&](uint32_t v, int n) {
    for (int i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  put("RIFF");
  le(36 + dataLen, 4);
  put("WAVEfmt ");
  le(16, 4);
  le(1, 2);
  le(1, 2);
  le(rate, 4);
  le(rate * 2, 4);
  le(2, 2);
  le(16, 2);
  put("data");
  le(dataLen, 4);
  for (uint32_t i = 0; i < samples; ++i) {
    le(static_cast<uint16_t>(static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440 * i / rate))), 2);
  }
  return b;
}

class SignalMediaE2E : public SignalE2E {
 protected:
  std::unique_ptr<TestPeer> alice = ok(TestPeer::create(net));
  uint64_t nextTs = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());

  void SetUp() override {
    SignalE2E::SetUp();
    start();
    pair();
  }
  void TearDown() override {
    if (bridge) stop();
  }
  std::string media() const { return tmp.path("data") + "/media"; }

  // Alice sends a data message to the account; the bridge's "message" for it.
  json fromAlice(signalservice::DataMessage dm) {
    dm.set_timestamp(++nextTs);
    signalservice::Content c;
    *c.mutable_datamessage() = dm;
    ok(alice->send(phone->aci(), c));
    for (;;) {
      auto ev = bridge->waitEvent("message", 30s);
      if (!ev) {
        ADD_FAILURE() << "no message";
        return json();
      }
      if ((*ev)["item"]["time"] == nextTs) return (*ev)["item"];
    }
  }
  json photoFromAlice(const Bytes& photo, uint32_t cdn = 3) {
    signalservice::DataMessage dm;
    *dm.add_attachments() = ok(testnet::uploadAttachmentApart(net, photo, "image/png", cdn));
    return fromAlice(dm);
  }
  // The first data message with attachments that Alice gets from now on.
  signalservice::DataMessage aliceReceives() {
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < end) {
      for (auto& r : ok(alice->receive())) {
        if (r.content && r.content->has_datamessage() && r.content->datamessage().attachments_size() > 0) {
          return r.content->datamessage();
        }
      }
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "alice got no attachment";
    return {};
  }
  json download(const json& attachment) {
    json cmd = {{"cmd", "download"}, {"media_id", attachment["media_id"]}, {"key", attachment["key"]}};
    bridge->send(cmd.dump());
    auto ev = bridge->waitEvent("media", 60s);
    EXPECT_TRUE(ev);
    return ev ? *ev : json();
  }
  // Files of pieces/ (temporary ones included).
  std::vector<std::string> pieces() const {
    std::vector<std::string> out;
    if (!fs::exists(media() + "/pieces")) return out;
    for (const auto& e : fs::directory_iterator(media() + "/pieces")) out.push_back(e.path().filename().string());
    return out;
  }
};

TEST_F(SignalMediaE2E, APeersPhotoArrivesAsMediaAndDownloadFetchesItOnce) {
  const Bytes photo = pngOf(640, 480, 150'000);
  json item = photoFromAlice(photo);
  ASSERT_EQ(item["attachments"].size(), 1u);
  const json a = item["attachments"][0];
  EXPECT_EQ(a["mime"], "image/png");
  EXPECT_EQ(a["size"], photo.size());
  EXPECT_TRUE(a["media_id"].get<std::string>().starts_with("sg:"));

  json got = download(a);
  ASSERT_TRUE(got.contains("path")) << got.dump();
  const std::string path = got["path"];
  EXPECT_TRUE(path.starts_with(media() + "/pieces/")) << path;
  EXPECT_TRUE(path.ends_with(".png")) << path;
  EXPECT_EQ(readFile(path), photo);
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  // Again: from the file, without the CDN, even without the key.
  const size_t gets = net.cdn(3).httpRequests().size();
  bridge->send(json{{"cmd", "download"}, {"media_id", a["media_id"]}}.dump());
  auto again = bridge->waitEvent("media", 30s);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["path"], path);
  EXPECT_EQ(net.cdn(3).httpRequests().size(), gets);
}

TEST_F(SignalMediaE2E, RefusedDownloadsGiveTheirErrorAndLeaveNoFile) {
  const Bytes photo = pngOf(10, 10, 40'000);
  enum Change { Gone, AlteredBlob, AlteredUnderDigest, Cut, Longer };
  struct Case {
    std::string name;
    Change change;
    std::string text;
  } cases[] = {
      {"expired", Gone, "pièce jointe expirée sur le serveur de Signal"},
      {"wrong digest", AlteredBlob, "invalid digest for attachment"},
      {"wrong MAC", AlteredUnderDigest, "invalid MAC for attachment"},
      {"truncated", Cut, ""},
      {"larger than announced", Longer, "attachment larger than announced"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    signalservice::DataMessage dm;
    auto p = ok(testnet::uploadAttachmentApart(net, photo, "image/png", 2));
    std::string blob = *net.attachment(2, p.cdnkey());
    switch (tc.change) {
      case Gone:
        net.failNextDownload(2, p.cdnkey(), fakeservice::HTTPReply{404, {}, "gone", std::nullopt});
        break;
      case AlteredBlob:
        blob[200] ^= 0x40;
        net.putAttachment(2, p.cdnkey(), blob);
        break;
      case AlteredUnderDigest: {
        blob[200] ^= 0x40;
        net.putAttachment(2, p.cdnkey(), blob);
        // The digest of the altered blob, so that the MAC is what fails.
        unsigned char d[32];
        unsigned int len = 0;
        EVP_Digest(blob.data(), blob.size(), d, &len, EVP_sha256(), nullptr);
        p.set_digest(std::string(reinterpret_cast<char*>(d), 32));
        break;
      }
      case Cut:
        net.failNextDownload(2, p.cdnkey(), fakeservice::HTTPReply{200, {}, blob, blob.size() / 3});
        break;
      case Longer:
        net.putAttachment(2, p.cdnkey(), blob + std::string(100, 'z'));
        break;
    }
    *dm.add_attachments() = p;
    json item = fromAlice(dm);
    ASSERT_EQ(item["attachments"].size(), 1u);
    json got = download(item["attachments"][0]);
    ASSERT_TRUE(got.contains("error")) << got.dump();
    EXPECT_FALSE(got.contains("path"));
    if (!tc.text.empty()) {
      EXPECT_EQ(got["error"].get<std::string>().substr(0, tc.text.size()), tc.text);
    }
    EXPECT_TRUE(pieces().empty()) << pieces().front();
  }
}

TEST_F(SignalMediaE2E, ALongTextReplacesTheInlineBodyOnlyWithinTheCap) {
  constexpr size_t kCap = 1 << 20;  // the largest long text the bridge fetches
  const std::string inlineText = "le début du message";
  enum Serve { AsUploaded, FarLonger };
  struct Case {
    std::string name;
    size_t length;
    Serve serve;
    bool replaces;  // the long text becomes the message's text
    bool fetched;   // the CDN was asked for it
  } cases[] = {
      {"a few kilobytes", 6000, AsUploaded, true, true},
      {"exactly the cap", kCap, AsUploaded, true, true},
      {"announced above the cap", kCap + 1, AsUploaded, false, false},
      {"the CDN sends far more than announced", 6000, FarLonger, false, true},
  };
  int n = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::string longText = "texte long " + std::to_string(++n) + " ";
    while (longText.size() < tc.length) longText += "abcdefghij\n";
    longText.resize(tc.length);
    auto p = ok(testnet::uploadAttachmentApart(net, toBytes(longText), "text/x-signal-plain", 3));
    if (tc.serve == FarLonger) {
      net.putAttachment(3, p.cdnkey(), *net.attachment(3, p.cdnkey()) + std::string(4 * kCap, 'z'));
    }
    auto asked = [&] {
      size_t k = 0;
      for (const auto& r : net.cdn(3).httpRequests()) k += r.method == "GET" && r.path.ends_with("/" + p.cdnkey());
      return k;
    };
    signalservice::DataMessage dm;
    dm.set_body(inlineText);
    *dm.add_attachments() = p;
    json item = fromAlice(dm);
    const std::string text = item["text"];
    EXPECT_TRUE(text == (tc.replaces ? longText : inlineText)) << "a text of " << text.size() << " bytes";
    EXPECT_TRUE(item["attachments"].empty()) << item["attachments"].dump();
    EXPECT_EQ(asked(), tc.fetched ? 1u : 0u);
  }
  // The refusals were logged without the text.
  EXPECT_EQ(bridge->log().find("abcdefghij"), std::string::npos);
}

TEST_F(SignalMediaE2E, APhotoAVoiceNoteAndADocumentFromTheHostReachThePeer) {
  // A conversation with Alice exists once she wrote.
  json item = photoFromAlice(pngOf(2, 2, 1000));
  const std::string conv = item["conv"];
  struct Case {
    std::string file;
    Bytes bytes;
    std::string mime;     // given by the host
    std::string sentType;  // as Alice reads it
    std::string sentName;
    bool voice;
  } cases[] = {
      {"photo.png", pngOf(800, 600, 120'000), "", "image/png", "photo.png", false},
      {"vocal-note.wav", toneWav(), "audio/wav", "audio/aac", "vocal-note.aac", true},
      {"rapport.pdf", [] {
         Bytes b = toBytes("%PDF-1.4\n");
         b.resize(70'000, 'x');
         return b;
       }(), "application/pdf", "application/pdf", "rapport.pdf", false},
      // ffmpeg cannot read it: sent as it is, without the voice flag.
      {"vocal-casse.ogg", toBytes("pas du tout un fichier ogg"), "audio/ogg", "audio/ogg", "vocal-casse.ogg", false},
  };
  int n = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.file);
    const std::string path = tmp.path(tc.file);
    writeFile(path, tc.bytes);
    const std::string tmpID = "t" + std::to_string(++n);
    json cmd = {{"cmd", "send_media"}, {"conv", conv}, {"path", path}, {"tmp_id", tmpID}, {"text", " légende "}};
    if (!tc.mime.empty()) cmd["mime"] = tc.mime;
    bridge->send(cmd.dump());
    auto sent = bridge->waitEvent("sent", 120s);
    ASSERT_TRUE(sent);
    EXPECT_EQ((*sent)["ok"], true) << bridge->log();
    EXPECT_EQ((*sent)["tmp_id"], tmpID);
    // The account's own row, told from the others by its tmp_id.
    auto mine = waitFor("message", [&](const json& e) { return e["item"]["tmp_id"] == tmpID; });
    ASSERT_TRUE(mine);
    const json local = (*mine)["item"]["attachments"][0];
    EXPECT_TRUE(local["media_id"].get<std::string>().starts_with("local:"));
    EXPECT_EQ(local["name"], tc.voice ? "message vocal" : tc.file);

    const auto dm = aliceReceives();
    EXPECT_EQ(dm.body(), "légende");
    const auto& p = dm.attachments(0);
    EXPECT_EQ(p.contenttype(), tc.sentType);
    EXPECT_EQ(p.filename(), tc.sentName);
    EXPECT_EQ(p.flags() & 1, tc.voice ? 1u : 0u);
    const Bytes opened = ok(testnet::downloadAttachmentApart(net, p));
    if (tc.voice) {
      ASSERT_GT(opened.size(), 7u);
      EXPECT_EQ(opened[0], 0xFF);  // an ADTS frame
      EXPECT_EQ(opened[1] & 0xF0, 0xF0);
    } else {
      EXPECT_EQ(opened, tc.bytes);
    }
    if (tc.file == "photo.png") {
      EXPECT_EQ(p.width(), 800u);
      EXPECT_EQ(p.height(), 600u);
    }
    // The local copy answers a later "download" of its media id.
    bridge->send(json{{"cmd", "download"}, {"media_id", local["media_id"]}}.dump());
    auto copy = bridge->waitEvent("media", 30s);
    ASSERT_TRUE(copy && copy->contains("path"));
    EXPECT_EQ(readFile((*copy)["path"]), tc.voice ? opened : tc.bytes);
  }
  // A file that does not exist.
  bridge->send(json{{"cmd", "send_media"}, {"conv", conv}, {"path", tmp.path("absent.png")}, {"tmp_id", "x"}}.dump());
  auto err = bridge->waitEvent("error", 30s);
  ASSERT_TRUE(err);
  EXPECT_EQ((*err)["where"], "send");
  EXPECT_TRUE((*err)["text"].get<std::string>().starts_with("fichier introuvable : ")) << (*err)["text"];
  auto sent = bridge->waitEvent("sent", 30s);
  ASSERT_TRUE(sent);
  EXPECT_EQ((*sent)["ok"], false);
}

TEST_F(SignalMediaE2E, ALinkPreviewsPictureIsKeptOnce) {
  const Bytes picture = pngOf(300, 200, 20'000);
  signalservice::DataMessage dm;
  dm.set_body("regarde https://exemple.fr/article");
  auto* pv = dm.add_preview();
  pv->set_url("https://exemple.fr/article");
  pv->set_title(" Un article ");
  *pv->mutable_image() = ok(testnet::uploadAttachmentApart(net, picture, "image/png", 0));
  json item = fromAlice(dm);
  ASSERT_TRUE(item.contains("link_preview")) << item.dump();
  const json lp = item["link_preview"];
  EXPECT_EQ(lp["url"], "https://exemple.fr/article");
  EXPECT_EQ(lp["title"], "Un article");
  const std::string image = lp["image"];
  EXPECT_TRUE(image.starts_with(media() + "/apercus/sg-")) << image;
  EXPECT_TRUE(image.ends_with(".jpg"));
  EXPECT_EQ(readFile(image), picture);

  // The same picture again: from the file.
  const size_t gets = net.cdn(0).httpRequests().size();
  json again = fromAlice(dm);
  EXPECT_EQ(again["link_preview"]["image"], image);
  EXPECT_EQ(net.cdn(0).httpRequests().size(), gets);
}

}  // namespace
}  // namespace brimsel::testing
