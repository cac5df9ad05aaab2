// The account's primary device as a phone that links new devices: it holds the account's identity
// key pairs, reads the link URL of a new device's QR code, asks the service for a provisioning
// code and sends the new device the encrypted provisioning message through the service, and reads
// back the name a linked device registered.
//
//   auto phone = TestPhone::create(net).value();
//   ... the new device shows its link URL ...
//   phone->link(url);                                   // the new device gets its message
//   phone->deviceName(2);                               // "Brimsel"
//
// The phone is also a device that talks: device() is device 1 of the account, with published keys
// and sessions (a TestPeer of the account), so people can send to the account, the linked devices'
// sync copies reach the phone, and the phone sends sync messages to the linked devices.
//
//   phone->device().receive();                                  // the copies a linked device sent
//   phone->device().send(phone->aci(), syncContent);            // to every other device of the account
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "sardeq/identitykey.h"
#include "signalpb/Provisioning.pb.h"
#include "storage_writer.h"
#include "test_peer.h"
#include "testnet.h"

namespace brimsel::testnet {

// The decoded query values of a link URL ("sgnl://linkdevice?...").
Result<std::map<std::string, std::string>> parseLinkURL(std::string_view url);

struct PhoneLinkOptions {
  bool withPNI = true;  // the message names the PNI identity
  // Changes the message before it is sealed, and the sealed envelope before it is sent.
  std::function<void(signalservice::ProvisionMessage&)> editMessage;
  std::function<void(signalservice::ProvisionEnvelope&)> editEnvelope;
};

// One entry of the phone's address book as a contact sync carries it.
struct SyncContact {
  UUID aci;
  bool aciAsBytes = false;  // the ACI in the binary field instead of the text one
  std::string number, name;
  Bytes avatar;             // empty: none
  std::string avatarType;   // the declared media type of the avatar
};

// The contact-sync stream of these contacts: for each, a varint length, the ContactDetails message
// and the avatar's bytes.
Bytes contactSyncStream(const std::vector<SyncContact>& contacts);
// A sync message naming the contact-sync stream of these contacts, which is put encrypted as an
// attachment on CDN 2 of the network. Any primary device sends it to its account's other devices.
Result<signalservice::Content> contactSyncContent(TestNet& net, const std::vector<SyncContact>& contacts);

// The account data a primary device holds, and what it does with it when it links a device.
struct PhoneAccount {
  // Fresh identifiers, identity key pairs, profile key and account entropy pool.
  static PhoneAccount generate();

  UUID aci, pni;
  std::string e164;
  sardeq::IdentityKeyPair aciIdentity, pniIdentity;
  Bytes profileKey;
  std::string accountEntropyPool;  // 64 characters of a-z and 0-9

  // The provisioning message of this account with a provisioning code.
  signalservice::ProvisionMessage provisionMessage(const std::string& code, bool withPNI) const;
  // The envelope of msg for the new device whose link URL is given.
  Result<signalservice::ProvisionEnvelope> seal(std::string_view linkURL,
                                                const signalservice::ProvisionMessage& msg) const;
  // The storage-service master key, derived from the entropy pool.
  Result<Bytes> masterKey() const;
  // The name in an encrypted device name, opened with the ACI identity key.
  Result<std::string> readDeviceName(ByteView encoded) const;
};

class TestPhone {
 public:
  static Result<std::unique_ptr<TestPhone>> create(TestNet& net);

  const PhoneAccount& account() const { return account_; }
  const UUID& aci() const { return account_.aci; }
  const UUID& pni() const { return account_.pni; }
  // The provisioning code of the last link.
  const std::string& lastProvisioningCode() const { return lastCode_; }

  // Links the new device whose link URL is given.
  Error link(std::string_view linkURL, const PhoneLinkOptions& opts = {});
  // The name a device of the account registered, decrypted with the ACI identity key.
  Result<std::string> deviceName(uint32_t deviceId);
  // The account's records in the storage service, written as the phone writes them.
  StorageWriter& storage() { return *storage_; }

  // Device 1 of the account, with the account's keys.
  TestPeer& device() { return *device_; }
  // Sends the account's other devices a contact sync: the stream of the contacts as an encrypted
  // attachment on CDN 2, named by a sync message.
  Error sendContactSync(const std::vector<SyncContact>& contacts);
  // Publishes the account's profile (see TestNet::publishProfile).
  Error publishProfile(const PlainProfile& profile);

 private:
  TestPhone(TestNet& net, PhoneAccount account, std::string password, std::unique_ptr<TestPeer> device,
            Bytes masterKey)
      : net_(net),
        account_(std::move(account)),
        password_(std::move(password)),
        device_(std::move(device)),
        storage_(std::make_unique<StorageWriter>(net, account_.aci, std::move(masterKey))) {}
  Credentials creds() const { return Credentials{account_.aci.String(), password_}; }

  TestNet& net_;
  PhoneAccount account_;
  std::string password_;
  std::string lastCode_;
  std::unique_ptr<TestPeer> device_;
  std::unique_ptr<StorageWriter> storage_;
};

}  // namespace brimsel::testnet
