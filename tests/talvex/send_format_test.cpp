// The fixed forms of sending: content padding, the messages body, base64 without padding, the
// send cache, the 428 answer and the copies of receipts for the own devices.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "talvex/client.h"
#include "talvex/send.h"
#include "sardeq/zkgroup.h"
#include "talvex/types/errors.h"
#include "testnet.h"

namespace {

using brimsel::Bytes;
using brimsel::Context;
using signalservice::Content;

// Version 3 puts a 0x80 marker right after the content and zeros up to the next multiple of 160
// strictly above the length. So 0 bytes become 160, 159 become 160 with the marker in the last
// byte, and 160 become 320, because the marker needs a byte of its own.
TEST(SendPadding, PadsToTheNextMultipleOf160AboveTheLength) {
  struct Case {
    size_t in, out;
  };
  for (const Case c : {Case{0, 160}, Case{1, 160}, Case{159, 160}, Case{160, 320}, Case{319, 320}, Case{320, 480}}) {
    Bytes msg(c.in, 0xAB);
    auto padded = talvex::addPadding(3, msg);
    ASSERT_TRUE(padded) << c.in;
    ASSERT_EQ(padded->size(), c.out) << c.in;
    EXPECT_TRUE(std::equal(msg.begin(), msg.end(), padded->begin())) << c.in;
    EXPECT_EQ((*padded)[c.in], 0x80) << c.in;
    for (size_t i = c.in + 1; i < c.out; ++i) ASSERT_EQ((*padded)[i], 0) << c.in << " at " << i;
  }
}

// Version 2 returns the bytes as given, with no marker or zeros added, while version 1 fails with
// an error that names the version.
TEST(SendPadding, Version2LeavesTheBytesAndVersion1IsRefused) {
  Bytes msg{1, 2, 3};
  auto v2 = talvex::addPadding(2, msg);
  ASSERT_TRUE(v2);
  EXPECT_EQ(*v2, msg);
  auto v1 = talvex::addPadding(1, msg);
  ASSERT_FALSE(v1);
  EXPECT_EQ(v1.error().message(), "Unknown version 1");
}

TEST(SendPadding, StripPaddingUndoesIt) {
  // With n = 0 the padded form is the marker and 159 zeros, and stripping it must give back
  // nothing at all.
  for (size_t n : {0, 5, 159, 160, 1000}) {
    Bytes msg(n, 0x80);  // content bytes equal to the marker must survive
    auto padded = talvex::addPadding(3, msg);
    ASSERT_TRUE(padded);
    // stripPadding must drop only the trailing zeros and the single marker before them, so content
    // made of 0x80 bytes comes back whole.
    auto stripped = talvex::stripPadding(*padded);
    ASSERT_TRUE(stripped) << n;
    EXPECT_EQ(Bytes(stripped->begin(), stripped->end()), msg) << n;
  }
}

// The expected text is compared byte for byte, so key order, number formatting and the absence of
// whitespace are all part of what EncodeMyMessages must produce.
TEST(SendBody, KeysGoOutInTheServiceOrder) {
  talvex::MyMessages m;
  m.Timestamp = 1700000000123;
  m.Online = false;
  m.Urgent = true;
  m.Messages.push_back({3, 2, 4242, "AAEC"});
  EXPECT_EQ(talvex::EncodeMyMessages(m),
            R"({"timestamp":1700000000123,"online":false,"urgent":true,"messages":[)"
            R"({"type":3,"destinationDeviceId":2,"destinationRegistrationId":4242,"content":"AAEC"}]})");
  // An empty message list is still written, as an empty array, rather than left out.
  m.Messages.clear();
  EXPECT_EQ(talvex::EncodeMyMessages(m),
            R"({"timestamp":1700000000123,"online":false,"urgent":true,"messages":[]})");
}

// Missing trailing '=' signs are restored before decoding: three characters take one and two take
// two. Padded input and the empty string decode as they are. Five characters cannot be completed
// to a valid length and fail.
TEST(SendBody, Base64WithoutItsPaddingDecodes) {
  struct Case {
    const char* in;
    std::optional<std::string> out;
  };
  for (const auto& c : {Case{"YWJj", "abc"}, Case{"YWI", "ab"}, Case{"YWI=", "ab"}, Case{"YQ", "a"},
                        Case{"", ""}, Case{"YWJjZ", std::nullopt}}) {
    auto got = talvex::addBase64PaddingAndDecode(c.in);
    if (!c.out) {
      EXPECT_FALSE(got) << c.in;
      continue;
    }
    ASSERT_TRUE(got) << c.in;
    EXPECT_EQ(std::string(got->begin(), got->end()), *c.out) << c.in;
  }
}

// Each test gets a new client built with two null arguments and a default logger, and a random ACI
// service ID to name in the 428 handling.
class Handle428 : public ::testing::Test {
 protected:
  talvex::ClientPtr client = talvex::NewClient(nullptr, nullptr, brimsel::Logger());
  talvex::types::ServiceID bob = talvex::types::NewACIServiceID(talvex::types::UUID::New());
};

// Whatever the body holds, even text that is not JSON, the error is ErrRateLimited. The delay
// comes from a Retry-After header matched without regard to case, and the last one wins. A value
// that is not a number, or a header without a colon, leaves the delay at 0 seconds.
TEST_F(Handle428, IsAlwaysRateLimitedWithTheDelayOfRetryAfter) {
  struct Case {
    std::vector<std::string> headers;
    std::string body;
    const char* text;
  };
  const std::vector<Case> cases = {
      {{}, R"({"token":"t"})", "rate limited by server (send returned 428, retry after 0s)"},
      {{"Retry-After:30"}, R"({"token":"t"})", "rate limited by server (send returned 428, retry after 30s)"},
      {{"retry-after:45"}, "pas du JSON", "rate limited by server (send returned 428, retry after 45s)"},
      {{"Retry-After:10", "Retry-After:20"}, "{}", "rate limited by server (send returned 428, retry after 20s)"},
      {{"Retry-After:abc", "sans deux-points"}, "{}", "rate limited by server (send returned 428, retry after 0s)"},
  };
  for (const auto& c : cases) {
    talvex::web::WebSocketResponseMessage resp;
    resp.set_status(428);
    resp.set_body(c.body);
    for (const auto& h : c.headers) resp.add_headers(h);
    auto err = client->handle428(Context(), resp, bob);
    ASSERT_TRUE(err);
    EXPECT_TRUE(brimsel::is(err, talvex::types::ErrRateLimited));
    EXPECT_EQ(err.message(), c.text);
  }
}

// A READ receipt becomes one read entry per timestamp, in the receipt's own order (30, 10, 20
// stays so), naming the sender by the text of its ACI. The copy also gets between 1 and 511 bytes
// of padding.
TEST(SendSync, ReceiptCopiesForTheOwnDevices) {
  const auto aci = talvex::types::UUID::Parse("0a0b0c0d-0000-4000-8000-000000000001").value();
  const auto bob = talvex::types::NewACIServiceID(aci);
  signalservice::ReceiptMessage read;
  read.set_type(signalservice::ReceiptMessage::READ);
  for (uint64_t ts : {30, 10, 20}) read.add_timestamp(ts);
  auto copy = talvex::syncMessageFromReadReceiptMessage(read, bob);
  ASSERT_TRUE(copy);
  ASSERT_EQ(copy->syncmessage().read_size(), 3);
  EXPECT_EQ(copy->syncmessage().read(0).senderaci(), "0a0b0c0d-0000-4000-8000-000000000001");
  EXPECT_EQ(copy->syncmessage().read(0).timestamp(), 30u);
  EXPECT_EQ(copy->syncmessage().read(2).timestamp(), 20u);
  EXPECT_GE(copy->syncmessage().padding().size(), 1u);
  EXPECT_LE(copy->syncmessage().padding().size(), 511u);

  signalservice::ReceiptMessage viewed;
  viewed.set_type(signalservice::ReceiptMessage::VIEWED);
  viewed.add_timestamp(7);
  copy = talvex::syncMessageFromReadReceiptMessage(viewed, bob);
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->syncmessage().viewonceopen().senderacibinary(), std::string(aci.bytes.begin(), aci.bytes.end()));
  EXPECT_EQ(copy->syncmessage().viewonceopen().timestamp(), 7u);

  // Refused: a VIEWED receipt with two timestamps, a DELIVERY receipt, and a receipt for a PNI
  // service ID even when it is a READ.
  viewed.add_timestamp(8);
  EXPECT_FALSE(talvex::syncMessageFromReadReceiptMessage(viewed, bob));
  signalservice::ReceiptMessage delivery;
  delivery.set_type(signalservice::ReceiptMessage::DELIVERY);
  delivery.add_timestamp(7);
  EXPECT_FALSE(talvex::syncMessageFromReadReceiptMessage(delivery, bob));
  EXPECT_FALSE(talvex::syncMessageFromReadReceiptMessage(read, talvex::types::NewPNIServiceID(aci)));
}

// The transcript of a view-once message keeps its body and timestamp but not its attachments, and
// the source message still holds both attachments afterwards.
TEST(SendSync, ViewOnceTranscriptsLeaveTheAttachmentsOut) {
  talvex::ClientPtr client = talvex::NewClient(nullptr, nullptr, brimsel::Logger());
  signalservice::DataMessage dm;
  dm.set_timestamp(99);
  dm.set_isviewonce(true);
  dm.set_body("regarde");
  dm.add_attachments()->set_cdnkey("a");
  dm.add_attachments()->set_cdnkey("b");
  talvex::types::SuccessfulSendResult r;
  r.Recipient = talvex::types::NewACIServiceID(talvex::types::UUID::New());
  r.Unidentified = true;
  auto copy = client->syncMessageFromSoloDataMessage(dm, r);
  const auto& sent = copy.syncmessage().sent();
  EXPECT_EQ(sent.message().attachments_size(), 0);
  EXPECT_EQ(sent.message().body(), "regarde");
  EXPECT_EQ(dm.attachments_size(), 2);
  EXPECT_EQ(sent.timestamp(), 99u);
  // The destination goes as 16 binary bytes with no phone number. The single unidentified status
  // carries the sealed flag of the send result and no PNI identity key.
  EXPECT_EQ(sent.destinationserviceidbinary().size(), 16u);
  EXPECT_FALSE(sent.has_destinatione164());
  ASSERT_EQ(sent.unidentifiedstatus_size(), 1);
  EXPECT_TRUE(sent.unidentifiedstatus(0).unidentified());
  EXPECT_TRUE(sent.unidentifiedstatus(0).destinationpniidentitykey().empty());
}

}  // namespace

namespace {

// Compares the client's access key derivation with the test network's own, for eight profile keys
// filled from std::rand.
TEST(SendAccessKey, IsTheKeyTheServiceAdmitsSealedSendsWith) {
  // The test network derives it on its own (AES-256-GCM of zero bytes under the profile key).
  for (int i = 0; i < 8; ++i) {
    sardeq::ProfileKey key;
    for (auto& b : key.bytes) b = static_cast<uint8_t>(std::rand());
    auto ours = key.DeriveAccessKey();
    ASSERT_TRUE(ours);
    auto theirs = brimsel::testnet::deriveAccessKey(brimsel::ByteView(key.bytes.data(), key.bytes.size()));
    ASSERT_TRUE(theirs);
    EXPECT_EQ(Bytes(ours->bytes.begin(), ours->bytes.end()), *theirs);
  }
}

}  // namespace
