// The persistent data of one linked device: one row of talvex_device.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "base/bytes.h"
#include "signalpb/StorageService.pb.h"
#include "talvex/store/protocol.h"

namespace talvex::store {

// Secrets (Password, the key pairs, MasterKey, AccountEntropyPool, the backup keys and
// AuthCredentialSalt) are never logged and never put into error texts.
struct DeviceData {
  IdentityKeyPairPtr ACIIdentityKeyPair;  // never null in a stored device
  IdentityKeyPairPtr PNIIdentityKeyPair;  // null: none (written as an empty byte string)
  uint32_t ACIRegistrationID = 0;
  uint32_t PNIRegistrationID = 0;
  UUID ACI;  // the row key; never nil in a stored row
  UUID PNI;  // nil: the device has no PNI identity
  int DeviceID = 0;
  std::string Number;    // E.164
  std::string Password;  // the device's password for the service's basic authentication
  std::optional<brimsel::Bytes> MasterKey;  // storage-service master key
  std::optional<signalservice::AccountRecord> AccountRecord;
  std::string AccountEntropyPool;  // empty when unknown
  std::optional<BackupKey> EphemeralBackupKey;
  std::optional<BackupKey> MediaRootBackupKey;
  std::optional<brimsel::Bytes> AuthCredentialSalt;

  ServiceID ACIServiceID() const { return NewACIServiceID(ACI); }
  // The empty ServiceID when the PNI is nil.
  ServiceID PNIServiceID() const { return PNI.IsNil() ? ServiceID{} : NewPNIServiceID(PNI); }
  // (user, password): "<ACI>.<device id>" and the password.
  std::pair<std::string, std::string> BasicAuthCreds() const;
};

}  // namespace talvex::store
