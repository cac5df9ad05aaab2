/*
 * Checks the ServiceID value type and the UUID it wraps: text parsing and printing, the 16- and
 * 17-byte binary forms, empty values, splitting into ACI and PNI UUIDs, text marshalling, log and
 * debug output, and use as hash-set and map keys. Parsing accepts upper case, braces, a
 * "urn:uuid:" prefix and a "PNI:" prefix in any letter case. Printing is always lower case, with
 * "PNI:" for a PNI and no prefix for an ACI. Table-driven cases pin each parse and binary error
 * message word for word.
 */
#include <gtest/gtest.h>

#include <map>
#include <unordered_set>

#include "base/log.h"
#include "sardeq/address.h"
#include "sardeq/serviceid.h"

using namespace sardeq;

namespace {
const char* kLower = "0b0c8b2c-8a3e-4b0e-9b7b-9c1c2f0d8e11";
const char* kUpper = "0B0C8B2C-8A3E-4B0E-9B7B-9C1C2F0D8E11";
// kUpper is the same UUID in capitals, so every case in the tables must parse to this value.
UUID uuid() { return *UUID::Parse(kLower); }
}  // namespace

TEST(ServiceID, TextFormsParseAndPrint) {
  struct Case {
    std::string in;
    ServiceIDType type;
    std::string printed;
  };
  const std::string lower = kLower, upper = kUpper;
  const Case cases[] = {
      {lower, ServiceIDType::ACI, lower},
      {upper, ServiceIDType::ACI, lower},
      {"PNI:" + lower, ServiceIDType::PNI, "PNI:" + lower},
      {"PNI:" + upper, ServiceIDType::PNI, "PNI:" + lower},
      {"pni:" + lower, ServiceIDType::PNI, "PNI:" + lower},
      {"pNi:" + upper, ServiceIDType::PNI, "PNI:" + lower},
      {"{" + lower + "}", ServiceIDType::ACI, lower},
      {"urn:uuid:" + lower, ServiceIDType::ACI, lower},
      {"PNI:{" + upper + "}", ServiceIDType::PNI, "PNI:" + lower},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto id = ServiceIDFromString(c.in);
    ASSERT_TRUE(id) << id.error().message();
    EXPECT_EQ(id->Type, c.type);
    EXPECT_EQ(id->UUID, uuid());
    EXPECT_EQ(id->String(), c.printed);
    // Printing then parsing again must give an equal ServiceID, not merely equal text.
    EXPECT_EQ(*ServiceIDFromString(id->String()), *id);  // printing then parsing gives the same value
  }
  // 4 characters of "PNI:" plus the 36-character UUID make 40.
  EXPECT_EQ(NewPNIServiceID(uuid()).String().size(), 40u);
}

TEST(ServiceID, TextErrors) {
  // Shorter than 36: refused before the UUID parser, with the text as given.
  const std::string short35 = std::string(kLower).substr(0, 35);
  auto r = ServiceIDFromString(short35);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "invalid UUID string: " + short35);
  EXPECT_EQ(ServiceIDFromString("").error().message(), "invalid UUID string: ");

  struct Case {
    std::string in, error;
  };
  // Lengths are counted after a recognised prefix is removed. "PNI:" plus 35 characters is 39
  // long, which passes the 36 check but leaves 35, while "ACI:" and "PNI;" are not stripped, so
  // all 40 are counted. Replacing index 8, a hyphen, or the first hex digit gives a format error.
  const Case cases[] = {
      {std::string(kLower).replace(8, 1, "x"), "invalid UUID format"},
      {std::string(kLower).replace(0, 1, "g"), "invalid UUID format"},
      {std::string(kLower) + "0", "invalid UUID length: 37"},
      {"PNI:" + std::string(kLower).substr(0, 35), "invalid UUID length: 35"},
      {"ACI:" + std::string(kLower), "invalid UUID length: 40"},
      {"urx:uuid:" + std::string(kLower), "invalid urn prefix: \"urx:uuid:\""},
      {"PNI;" + std::string(kLower), "invalid UUID length: 40"},
  };
  for (const auto& c : cases) {
    auto e = ServiceIDFromString(c.in);
    ASSERT_FALSE(e) << c.in;
    EXPECT_EQ(e.error().message(), c.error) << c.in;
  }
}

TEST(ServiceID, BinaryAndFixedForms) {
  const ServiceID aci = NewACIServiceID(uuid()), pni = NewPNIServiceID(uuid());
  const UUID u = uuid();
  // An ACI's binary form is the bare 16 UUID bytes; a PNI's is 17 bytes with a leading 1.
  EXPECT_EQ(aci.Bytes(), brimsel::Bytes(u.bytes.begin(), u.bytes.end()));
  ASSERT_EQ(pni.Bytes().size(), 17u);
  EXPECT_EQ(pni.Bytes()[0], 1);
  // The fixed form is always 17 bytes: a kind byte, 0 for ACI and 1 for PNI, then the 16 UUID
  // bytes.
  const auto fixed = aci.FixedBytes();
  EXPECT_EQ(fixed.size(), 17u);
  EXPECT_EQ(fixed[0], 0);
  EXPECT_EQ(pni.FixedBytes()[0], 1);
  EXPECT_TRUE(std::equal(fixed.begin() + 1, fixed.end(), u.bytes.begin()));

  EXPECT_EQ(*ServiceIDFromBytes(aci.Bytes()), aci);
  EXPECT_EQ(*ServiceIDFromBytes(pni.Bytes()), pni);
  // A 17-byte form starting with 0 is the same ACI as its last 16 bytes.
  EXPECT_EQ(*ServiceIDFromBytes(brimsel::ByteView(fixed)), aci);
  EXPECT_EQ(*ServiceIDFromBytes(brimsel::ByteView(pni.FixedBytes())), pni);
}

TEST(ServiceID, BinaryErrors) {
  // Only lengths 16 and 17 are accepted, and the error names the length given.
  for (size_t n : {0, 1, 15, 18, 33}) {
    auto r = ServiceIDFromBytes(brimsel::Bytes(n, 1));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), fmt::format("invalid ServiceID byte length: {} (expected 16 or 17)", n));
  }
  // Only the kinds ACI and PNI exist.
  for (uint8_t kind : {2, 7, 0x80, 0xff}) {
    brimsel::Bytes b(17, 0x11);
    b[0] = kind;
    auto r = ServiceIDFromBytes(b);
    ASSERT_FALSE(r) << int(kind);
    EXPECT_EQ(r.error().message(), fmt::format("invalid ServiceID kind: {}", kind));
  }
}

TEST(ServiceID, EmptyValues) {
  EXPECT_TRUE(ServiceID{}.IsEmpty());
  EXPECT_EQ(ServiceID{}, EmptyServiceID);
  // Emptiness and equality differ: a PNI built from UUID{} is empty yet unequal to EmptyServiceID.
  const ServiceID emptyPni = NewPNIServiceID(UUID{});
  EXPECT_TRUE(emptyPni.IsEmpty());
  EXPECT_NE(emptyPni, EmptyServiceID);
  for (const auto& id : {EmptyServiceID, emptyPni}) {
    // Neither empty value can make an address; the error is the same for both.
    auto a = id.Address(1);
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().message(), "cannot create address from empty ServiceID");
  }
  EXPECT_FALSE(NewACIServiceID(uuid()).IsEmpty());
}

TEST(ServiceID, ToACIAndPNI) {
  // The UUID lands in the slot of its own type, and the other slot is nil.
  auto [a1, p1] = NewACIServiceID(uuid()).ToACIAndPNI();
  EXPECT_EQ(a1, uuid());
  EXPECT_TRUE(p1.IsNil());
  auto [a2, p2] = NewPNIServiceID(uuid()).ToACIAndPNI();
  EXPECT_TRUE(a2.IsNil());
  EXPECT_EQ(p2, uuid());
}

TEST(ServiceID, TextMarshallingAndDatabaseValue) {
  const ServiceID pni = NewPNIServiceID(uuid());
  EXPECT_EQ(brimsel::toString(pni.MarshalText()), "PNI:" + std::string(kLower));
  // The database value is the same text as String(), "PNI:" and all.
  EXPECT_EQ(pni.Value(), pni.String());
  ServiceID back;
  ASSERT_FALSE(back.UnmarshalText(pni.MarshalText()));
  EXPECT_EQ(back, pni);
  // A failed UnmarshalText returns a non-empty error and resets the target to EmptyServiceID,
  // overwriting the PNI it held.
  EXPECT_TRUE(back.UnmarshalText(brimsel::toBytes("nope")));
  EXPECT_EQ(back, EmptyServiceID);
}

TEST(ServiceID, LogAndDebugForms) {
  auto sink = std::make_shared<brimsel::MemoryLogSink>();
  brimsel::Logger log(sink, brimsel::LogLevel::Info);
  // MarshalLog adds type and uuid fields to the entry, and nothing is written until msg() is
  // called, which makes one line.
  auto entry = log.info();
  NewPNIServiceID(uuid()).MarshalLog(entry);
  entry.msg("x");
  ASSERT_EQ(sink->lines().size(), 1u);
  EXPECT_NE(sink->lines()[0].find("type=PNI"), std::string::npos) << sink->lines()[0];
  EXPECT_NE(sink->lines()[0].find(std::string("uuid=") + kLower), std::string::npos) << sink->lines()[0];

  const std::string dbg = NewACIServiceID(uuid()).DebugString();
  EXPECT_NE(dbg.find("ServiceID"), std::string::npos);
  EXPECT_NE(dbg.find("ACI"), std::string::npos);
  EXPECT_NE(dbg.find(kLower), std::string::npos);
  EXPECT_EQ(String(ServiceIDType::ACI), "ACI");
  EXPECT_EQ(String(ServiceIDType::PNI), "PNI");
  // Types outside ACI and PNI print as ServiceIDType followed by the number.
  EXPECT_EQ(String(static_cast<ServiceIDType>(9)), "ServiceIDType(9)");
}

TEST(ServiceID, IsAMapKey) {
  const ServiceID a = NewACIServiceID(uuid()), p = NewPNIServiceID(uuid());
  // The duplicate a collapses, while the ACI and PNI of the same UUID stay distinct keys in both
  // the hash set and the ordered map.
  std::unordered_set<ServiceID> set{a, p, a};
  EXPECT_EQ(set.size(), 2u);
  std::map<ServiceID, int> m{{a, 1}, {p, 2}};
  EXPECT_EQ(m.at(p), 2);
}

TEST(UUIDs, RandomVersion4) {
  const UUID a = UUID::New(), b = UUID::New();
  EXPECT_NE(a, b);
  // Random UUIDs carry version 4 in the high nibble of byte 6 and the variant bits 10 in the top
  // two bits of byte 8.
  EXPECT_EQ(a.bytes[6] >> 4, 4);
  EXPECT_EQ(a.bytes[8] >> 6, 2);
  EXPECT_EQ(*UUID::Parse(a.String()), a);
  // Parsing also accepts the 32 hex digits without hyphens.
  EXPECT_EQ(*UUID::Parse("0b0c8b2c8a3e4b0e9b7b9c1c2f0d8e11"), uuid());
  // FromBytes needs exactly 16 bytes; 15 are refused.
  EXPECT_FALSE(UUID::FromBytes(brimsel::Bytes(15, 0)));
}
