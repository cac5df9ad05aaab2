// What arrives on the provisioning socket: the ProvisionEnvelope (decoded and opened), the
// ProvisionMessage inside it, and an encrypted device name of the account's device list.
//
// First byte: 0 -> an envelope for the cipher; 1 -> a padded ProvisionMessage as it is after
// the cipher; anything else -> an encrypted device name.
#include <cstddef>
#include <cstdint>

#include "sardeq/identitykey.h"
#include "signalpb/Provisioning.pb.h"
#include "talvex/provisioning_cipher.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static talvex::ProvisioningCipher cipher;
  static const sardeq::IdentityKeyPair identity = sardeq::GenerateIdentityKeyPair().value();
  if (size == 0) return 0;
  const brimsel::ByteView rest(data + 1, size - 1);
  switch (data[0]) {
    case 0: {
      signalservice::ProvisionEnvelope env;
      if (!env.ParseFromArray(rest.data(), static_cast<int>(rest.size()))) return 0;
      (void)cipher.Decrypt(env);
      break;
    }
    case 1: {
      auto unpadded = talvex::UnpadPKCS7(rest);
      if (!unpadded) return 0;
      signalservice::ProvisionMessage msg;
      (void)msg.ParseFromArray(unpadded->data(), static_cast<int>(unpadded->size()));
      break;
    }
    default:
      (void)talvex::DecryptDeviceName(rest, identity.privateKey);
      break;
  }
  return 0;
}
