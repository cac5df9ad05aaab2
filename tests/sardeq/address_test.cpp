/*
 * Tests for addresses made from a service ID and a device number. The name must be the service
 * ID's text, and the device id keeps only the low 32 bits. A name that is not a service ID still
 * works as a name, but it cannot be read back as an ID. Bad UTF-8 or a zero byte in a name is
 * refused, and using an address after Destroy gives an error instead of crashing.
 */
#include <gtest/gtest.h>

#include "sardeq/address.h"
#include "sardeq/serviceid.h"

using namespace sardeq;

namespace {
ServiceID pni() { return NewPNIServiceID(*UUID::Parse("0b0c8b2c-8a3e-4b0e-9b7b-9c1c2f0d8e11")); }
}  // namespace

TEST(Address, NamedByTheServiceIDText) {
  auto a = pni().Address(3);
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(*a->Name(), pni().String());
  EXPECT_EQ(*a->NameServiceID(), pni());
  EXPECT_EQ(*a->DeviceID(), 3u);

  auto copy = a->Clone();
  ASSERT_TRUE(copy);
  EXPECT_FALSE(a->Destroy());  // the copy is an object of its own
  EXPECT_EQ(*copy->Name(), pni().String());
  EXPECT_EQ(*copy->DeviceID(), 3u);
}

TEST(Address, DeviceIdKeepsTheLow32Bits) {
  // (5 << 32) | 9 is 21474836489. Only the low 32 bits, 9, come back.
  auto a = pni().Address((uint64_t{5} << 32) | 9);
  ASSERT_TRUE(a);
  EXPECT_EQ(*a->DeviceID(), 9u);
}

TEST(Address, NameThatIsNotAServiceID) {
  auto a = newAddress("+15551234567", 1);
  ASSERT_TRUE(a);
  EXPECT_EQ(*a->Name(), "+15551234567");
  auto id = a->NameServiceID();
  ASSERT_FALSE(id);
  // The name is kept as given. Reading it as a service ID fails with the UUID parser's message.
  EXPECT_EQ(id.error().message(), "invalid UUID string: +15551234567");
}

TEST(Address, BadNamesAreErrors) {
  auto a = newAddress("\xff\xfe", 1);
  ASSERT_FALSE(a);
  ASSERT_NE(brimsel::as<SignalError>(a.error()), nullptr);
  EXPECT_EQ(brimsel::as<SignalError>(a.error())->Code, ErrorCode::InvalidUtf8String);
  // A zero byte inside the name is refused instead of cutting the name short.
  EXPECT_FALSE(newAddress(std::string_view("ab\0cd", 5), 1));
}

TEST(Address, UseAfterDestroyIsAnErrorNotACrash) {
  auto a = pni().Address(1);
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->Destroy());
  EXPECT_FALSE(a->Owns());
  EXPECT_FALSE(a->Destroy());  // nothing released a second time
  auto name = a->Name();
  ASSERT_FALSE(name);
  // After Destroy, a call reports NullParameter as an error.
  EXPECT_TRUE(Is(name.error(), ErrorCode::NullParameter));
}
