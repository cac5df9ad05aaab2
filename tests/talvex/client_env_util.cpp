/*
 * Builds the client tests' environment and a stored device: the constructor opens a client store
 * on the temporary database and upgrades it, allLog joins every captured log line, and storeDevice
 * writes a linked device and reads it back.
 */
#include "client_env_util.h"

#include <gtest/gtest.h>
#include "sardeq/identitykey.h"

namespace clienttest {

Env::Env() {
  container = talvex::store::NewStore(tmp.db(), log.with("c", "talvex-db"));
  auto err = container->Upgrade(ctx);
  EXPECT_FALSE(err) << err.message();
}

std::string Env::allLog() const {
  std::string out;
  for (const auto& l : sink->lines()) out += l;
  return out;
}

// The device is device 2 with registration IDs 11 and 12, where the PNI ID is 0 and no PNI key
// pair is made when pni is nil. It returns null if the read-back fails, after recording a test
// failure.
talvex::store::DevicePtr storeDevice(Env& env, const sardeq::UUID& aci, const sardeq::UUID& pni) {
  talvex::store::DeviceData d;
  d.ACIIdentityKeyPair = std::make_shared<sardeq::IdentityKeyPair>(sardeq::GenerateIdentityKeyPair().value());
  if (!pni.IsNil()) {
    d.PNIIdentityKeyPair = std::make_shared<sardeq::IdentityKeyPair>(sardeq::GenerateIdentityKeyPair().value());
  }
  d.ACIRegistrationID = 11;
  d.PNIRegistrationID = pni.IsNil() ? 0 : 12;
  d.ACI = aci;
  d.PNI = pni;
  d.DeviceID = 2;
  d.Number = "+33612345678";
  d.Password = "password";
  auto err = env.container->PutDevice(env.ctx, d);
  EXPECT_FALSE(err) << err.message();
  auto dev = env.container->DeviceByACI(env.ctx, aci);
  EXPECT_TRUE(dev.has_value() && *dev);
  return dev.value_or(nullptr);
}

}  // namespace clienttest
