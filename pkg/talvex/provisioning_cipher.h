// The two small formats of device linking: the provisioning cipher, which opens the
// ProvisionEnvelope that the account's primary device sends to a new device through the service
// (and, for the primary's side, seals one), and the encrypted device name that the link
// confirmation carries. Both layouts are fixed by the Signal service and its other clients.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "sardeq/identitykey.h"
#include "sardeq/privatekey.h"
#include "sardeq/publickey.h"
#include "signalpb/DeviceName.pb.h"
#include "signalpb/Provisioning.pb.h"

namespace talvex {

using brimsel::ByteView;
using brimsel::Bytes;
using brimsel::Error;
using brimsel::Result;

// HKDF info of the provisioning keys.
inline constexpr std::string_view kProvisioningInfo = "TextSecure Provisioning Message";
// Version byte of a provisioning body.
inline constexpr uint8_t kProvisioningVersion = 1;
// version + IV + two ciphertext blocks + MAC.
inline constexpr size_t kMinProvisioningBody = 1 + 16 + 32 + 32;

// The new device's half of one linking: an ephemeral key pair whose public key goes into the
// link URL and which opens the one provisioning message. Not shared between tasks.
class ProvisioningCipher {
 public:
  // The cipher's public key; the key pair is made on the first call. A failure of the key
  // generation ends the program.
  const sardeq::PublicKey& GetPublicKey();
  // The ProvisionMessage sealed in the envelope, after checking its version, length and MAC.
  Result<signalservice::ProvisionMessage> Decrypt(const signalservice::ProvisionEnvelope& envelope);

 private:
  std::optional<sardeq::IdentityKeyPair> keyPair_;
};

// The primary device's half: seals msg for the new device's public key (from the link URL) under
// a fresh ephemeral key.
Result<signalservice::ProvisionEnvelope> EncryptProvisionMessage(const sardeq::PublicKey& theirPublicKey,
                                                                 const signalservice::ProvisionMessage& msg);

// data without its PKCS#7 padding. The pad length may be any value from 1 to the input's length
// when all of its bytes agree.
Result<Bytes> UnpadPKCS7(ByteView data);

// The encoded DeviceName message of name for the account's ACI identity public key.
Result<Bytes> EncryptDeviceName(std::string_view name, const sardeq::PublicKey& identityKey);
// The name in an encoded DeviceName message, opened with the ACI identity private key; the
// synthetic IV must match the recovered name.
Result<std::string> DecryptDeviceName(ByteView encoded, const sardeq::PrivateKey& identityKey);

}  // namespace talvex
