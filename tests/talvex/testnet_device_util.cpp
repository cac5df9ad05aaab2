/*
 * Writes a test-network linked device into a client store as a DeviceData row. The row holds the
 * account's ACI and PNI, the device id, number and password, both registration ids, and both
 * identity key pairs, deserialised from their stored bytes. Any deserialisation or store error
 * stops the test through must.
 */
#include "testnet_device_util.h"

#include "../store/devices.h"
#include "sardeq/identitykey.h"

namespace clienttest {

using talvex::store::testing::must;

void storeLinkedDevice(const brimsel::Context& ctx, talvex::store::Container& container,
                       const brimsel::testnet::LinkedDevice& linked) {
  talvex::store::DeviceData d;
  d.ACI = linked.aci;
  d.PNI = linked.pni;
  d.DeviceID = static_cast<int>(linked.deviceId);
  d.Number = linked.e164;
  d.Password = linked.password;
  d.ACIRegistrationID = linked.registrationId;
  d.PNIRegistrationID = linked.pniRegistrationId;
  d.ACIIdentityKeyPair =
      std::make_shared<const sardeq::IdentityKeyPair>(must(sardeq::DeserializeIdentityKeyPair(linked.aciIdentityKeyPair)));
  d.PNIIdentityKeyPair =
      std::make_shared<const sardeq::IdentityKeyPair>(must(sardeq::DeserializeIdentityKeyPair(linked.pniIdentityKeyPair)));
  must(container.PutDevice(ctx, d));
}

}  // namespace clienttest
