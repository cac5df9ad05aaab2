// The account's primary device in the linking tests: it reads the link URL of the QR code, seals
// the provisioning message with its identity keys, profile key, provisioning code and account
// entropy pool for the new device, and reads back the name the new device registered.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "sardeq/identitykey.h"
#include "sardeq/uuid.h"
#include "signalpb/Provisioning.pb.h"

namespace clienttest {

// The query values of a link URL ("sgnl://linkdevice?..."), decoded.
brimsel::Result<std::map<std::string, std::string>> parseLinkURL(std::string_view url);

struct TestPhone {
  TestPhone();
  sardeq::UUID ACI;
  sardeq::UUID PNI;
  sardeq::IdentityKeyPair ACIIdentity;
  sardeq::IdentityKeyPair PNIIdentity;
  brimsel::Bytes ProfileKey;
  std::string Number = "+33687654321";
  std::string ProvisioningCode = "prov-code-7531";
  std::string AccountEntropyPool;  // 64 characters of a-z and 0-9

  // The provisioning message of this account (with the PNI identity when withPNI).
  signalservice::ProvisionMessage Message(bool withPNI) const;
  // The envelope of msg for the new device whose link URL is given.
  brimsel::Result<signalservice::ProvisionEnvelope> SealFor(std::string_view linkURL,
                                                            const signalservice::ProvisionMessage& msg) const;
  // The device name registered by a linked device ("name" of its account attributes, base64).
  brimsel::Result<std::string> ReadDeviceName(std::string_view base64Name) const;
};

}  // namespace clienttest
