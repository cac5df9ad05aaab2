// The device lists of a 409 or 410 answer to a one-recipient send, read from the service's JSON.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "talvex/send.h"

namespace {

using talvex::SingleRecipient409410Response;

TEST(DeviceListsTest, ListsOfDeviceIdsAreReadAndAbsentOrNullListsStayAbsent) {
  SingleRecipient409410Response r;
  nlohmann::json::parse(R"({"missingDevices":[2,3],"extraDevices":null,"staleDevices":[4294967295]})").get_to(r);
  ASSERT_TRUE(r.MissingDevices);
  EXPECT_EQ(*r.MissingDevices, (std::vector<uint32_t>{2, 3}));
  EXPECT_FALSE(r.ExtraDevices);
  ASSERT_TRUE(r.StaleDevices);
  EXPECT_EQ(*r.StaleDevices, (std::vector<uint32_t>{4294967295u}));
}

TEST(DeviceListsTest, AnythingButUnsigned32BitIdsRefusesTheAnswer) {
  const char* const bad[] = {
      // Too large for any integer: the reader holds it as a floating-point value.
      R"({"staleDevices":[55555555555555555555555555555555555555555555555555555555555555555555]})",
      R"({"staleDevices":[1e300]})",
      R"({"missingDevices":[4294967296]})",  // one past 32 bits: never cut down to device 0
      R"({"missingDevices":[-1]})",
      R"({"extraDevices":[2.5]})",
      R"({"extraDevices":["2"]})",
      R"({"missingDevices":2})",
  };
  for (const char* body : bad) {
    SCOPED_TRACE(body);
    SingleRecipient409410Response r;
    EXPECT_ANY_THROW(nlohmann::json::parse(body).get_to(r));
  }
}

}  // namespace
