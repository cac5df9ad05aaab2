/*
 * Plays an account's primary phone in tests. PhoneAccount::generate makes the account's
 * identifiers and keys, and TestPhone::create registers them as device 1 through a TestPeer.
 * create also hands the master key derived from the entropy pool to a StorageWriter. link takes a
 * new device's link URL, fetches a provisioning code from the service, builds the message, seals
 * it to the public key in the URL and PUTs it to the URL's uuid. The contact-sync helpers build a
 * length-prefixed stream, upload it encrypted on CDN 2 and send a pointer to it to the account's
 * own ACI.
 */
#include "test_phone.h"

#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "sardeq/accountkeys.h"
#include "sardeq/publickey.h"
#include "talvex/attachment_cipher.h"
#include "talvex/provisioning_cipher.h"

namespace brimsel::testnet {

namespace {

Bytes randomBytes(size_t n) {
  Bytes b(n);
  RAND_bytes(b.data(), static_cast<int>(n));
  return b;
}

std::string str(const Bytes& b) { return std::string(b.begin(), b.end()); }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Decodes form-style escapes, so "+" becomes a space and %XY becomes the byte 0xXY: "a%20b+c"
// gives "a b c". A '%' with fewer than two characters after it, or with a non-hex digit after it,
// fails the whole value.
Result<std::string> unescape(std::string_view v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '+') {
      out += ' ';
    } else if (v[i] == '%') {
      if (i + 2 >= v.size()) return std::unexpected(newError("bad escape in link URL"));
      const int hi = hexValue(v[i + 1]), lo = hexValue(v[i + 2]);
      if (hi < 0 || lo < 0) return std::unexpected(newError("bad escape in link URL"));
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += v[i];
    }
  }
  return out;
}

}  // namespace

// Splits the query on '&' and each pair at its first '='. Only the value is unescaped. A pair
// without '=' fails the parse, a repeated key keeps its last value, and a URL with nothing after
// the prefix gives an empty map.
Result<std::map<std::string, std::string>> parseLinkURL(std::string_view url) {
  constexpr std::string_view prefix = "sgnl://linkdevice?";
  if (url.substr(0, prefix.size()) != prefix) return std::unexpected(newError("not a link URL: {}", url));
  std::map<std::string, std::string> out;
  std::string_view q = url.substr(prefix.size());
  while (!q.empty()) {
    const size_t amp = q.find('&');
    const std::string_view pair = q.substr(0, amp);
    const size_t eq = pair.find('=');
    if (eq == std::string_view::npos) return std::unexpected(newError("bad query pair in link URL"));
    out[std::string(pair.substr(0, eq))] = TRY(unescape(pair.substr(eq + 1)));
    // The last pair has no '&' after it. Without this break, amp + 1 would wrap to 0 and the loop
    // would parse the same query forever.
    if (amp == std::string_view::npos) break;
    q = q.substr(amp + 1);
  }
  return out;
}

PhoneAccount PhoneAccount::generate() {
  static constexpr std::string_view alphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string e164 = "+3361";
  for (uint8_t b : randomBytes(7)) e164 += static_cast<char>('0' + b % 10);
  PhoneAccount a{UUID::New(),
                 UUID::New(),
                 e164,
                 sardeq::GenerateIdentityKeyPair().value(),
                 sardeq::GenerateIdentityKeyPair().value(),
                 randomBytes(32),
                 {}};
  // Each of 64 random bytes picks a character by b % 36, which gives the pool's 64 characters of
  // a-z and 0-9.
  for (uint8_t b : randomBytes(64)) a.accountEntropyPool += alphabet[b % alphabet.size()];
  return a;
}

// The ACI fields are always set, while withPNI = false leaves out all three PNI fields. The
// ephemeral and media-root backup keys are fresh random values on every call, so two messages for
// the same account and code still differ.
signalservice::ProvisionMessage PhoneAccount::provisionMessage(const std::string& code, bool withPNI) const {
  signalservice::ProvisionMessage m;
  m.set_aciidentitykeypublic(str(aciIdentity.publicKey->Serialize().value()));
  m.set_aciidentitykeyprivate(str(aciIdentity.privateKey.Serialize().value()));
  m.set_aci(aci.String());
  if (withPNI) {
    m.set_pniidentitykeypublic(str(pniIdentity.publicKey->Serialize().value()));
    m.set_pniidentitykeyprivate(str(pniIdentity.privateKey.Serialize().value()));
    m.set_pni(pni.String());
  }
  m.set_number(e164);
  m.set_provisioningcode(code);
  m.set_profilekey(str(profileKey));
  m.set_provisioningversion(1);
  m.set_accountentropypool(accountEntropyPool);
  m.set_ephemeralbackupkey(str(randomBytes(32)));
  m.set_mediarootbackupkey(str(randomBytes(32)));
  return m;
}

Result<signalservice::ProvisionEnvelope> PhoneAccount::seal(std::string_view linkURL,
                                                            const signalservice::ProvisionMessage& msg) const {
  auto query = TRY(parseLinkURL(linkURL));
  auto pub = TRY(base64Decode(query["pub_key"]));
  auto key = TRY(sardeq::DeserializePublicKey(pub));
  // A deserialization that yields no key becomes an error here, before the key is dereferenced.
  if (!key) return std::unexpected(newError("no public key in the link URL"));
  return talvex::EncryptProvisionMessage(*key, msg);
}

Result<Bytes> PhoneAccount::masterKey() const {
  // The key depends only on the pool string, so the same pool always gives the same master key.
  auto key = TRY(sardeq::AccountEntropyPool(accountEntropyPool).DeriveSVRKey());
  return Bytes(key.begin(), key.end());
}

Result<std::string> PhoneAccount::readDeviceName(ByteView encoded) const {
  return talvex::DecryptDeviceName(encoded, aciIdentity.privateKey);
}

Result<std::unique_ptr<TestPhone>> TestPhone::create(TestNet& net) {
  PhoneAccount account = PhoneAccount::generate();
  PeerOptions opts;
  opts.aci = account.aci;
  opts.pni = account.pni;
  opts.e164 = account.e164;
  opts.profileKey = account.profileKey;
  opts.aciIdentityKeyPair = TRY(account.aciIdentity.Serialize());
  opts.pniIdentityKeyPair = TRY(account.pniIdentity.Serialize());
  opts.password = base64Encode(randomBytes(16));
  opts.registrationId = 4321;
  opts.pniRegistrationId = 4322;
  // Copied now because opts, password included, is moved into TestPeer::create next. TestPhone
  // still needs the password for its own credentials.
  std::string password = opts.password;
  auto device = TRY(TestPeer::create(net, std::move(opts)));
  Bytes masterKey = TRY(account.masterKey());
  return std::unique_ptr<TestPhone>(
      new TestPhone(net, std::move(account), std::move(password), std::move(device), std::move(masterKey)));
}

// The URL is parsed before any request, so a malformed URL never reaches the service. The code is
// stored in lastCode_ before sealing, so a test can read it even when a later step fails.
Error TestPhone::link(std::string_view linkURL, const PhoneLinkOptions& opts) {
  auto query = TRY(parseLinkURL(linkURL));
  auto answer = net_.call(creds(), "GET", "/v1/devices/provisioning/code");
  if (answer.status != 200 || !answer.body) return newError("provisioning code refused: {}", answer.status);
  lastCode_ = nlohmann::json::parse(*answer.body).at("verificationCode").get<std::string>();

  auto msg = account_.provisionMessage(lastCode_, opts.withPNI);
  // editMessage sees the plain message and editEnvelope sees the sealed one, so a test can break
  // either layer on its own.
  if (opts.editMessage) opts.editMessage(msg);
  auto envelope = TRY(account_.seal(linkURL, msg));
  if (opts.editEnvelope) opts.editEnvelope(envelope);
  nlohmann::json body = {{"body", base64Encode(view(envelope.SerializeAsString()))}};
  auto sent = net_.call(creds(), "PUT", "/v1/provisioning/" + query["uuid"], {"content-type:application/json"},
                        body.dump());
  if (sent.status != 200) return newError("provisioning message refused: {}", sent.status);
  return {};
}

// Looks the device up in the account's device list. A missing entry, a missing name, or a failing
// decode or decryption each give an error.
Result<std::string> TestPhone::deviceName(uint32_t deviceId) {
  auto answer = net_.call(creds(), "GET", "/v1/devices");
  if (answer.status != 200 || !answer.body) return std::unexpected(newError("device list refused: {}", answer.status));
  const auto list = nlohmann::json::parse(*answer.body);
  for (const auto& d : list.at("devices")) {
    if (d.at("id").get<uint32_t>() != deviceId) continue;
    if (!d.contains("name")) return std::unexpected(newError("device {} has no name", deviceId));
    auto encoded = TRY(base64Decode(d["name"].get<std::string>()));
    return account_.readDeviceName(encoded);
  }
  return std::unexpected(newError("no device {}", deviceId));
}

namespace {

// Writes a base-128 varint, low seven bits first, with the high bit set on every byte but the
// last: 300 gives 0xAC and then 0x02.
void putVarint(Bytes& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<uint8_t>(v));
}

}  // namespace

Bytes contactSyncStream(const std::vector<SyncContact>& contacts) {
  Bytes out;
  for (const auto& c : contacts) {
    signalservice::ContactDetails d;
    if (c.aciAsBytes) {
      d.set_acibinary(std::string(c.aci.bytes.begin(), c.aci.bytes.end()));
    } else {
      d.set_aci(c.aci.String());
    }
    if (!c.number.empty()) d.set_number(c.number);
    if (!c.name.empty()) d.set_name(c.name);
    if (!c.avatar.empty()) {
      d.mutable_avatar()->set_length(static_cast<uint32_t>(c.avatar.size()));
      if (!c.avatarType.empty()) d.mutable_avatar()->set_contenttype(c.avatarType);
    }
    const std::string msg = d.SerializeAsString();
    // The length covers only the ContactDetails message. The avatar bytes follow without a prefix,
    // and a reader takes their count from avatar.length.
    putVarint(out, msg.size());
    out.insert(out.end(), msg.begin(), msg.end());
    out.insert(out.end(), c.avatar.begin(), c.avatar.end());
  }
  return out;
}

Result<signalservice::Content> contactSyncContent(TestNet& net, const std::vector<SyncContact>& contacts) {
  const Bytes plain = contactSyncStream(contacts);
  const Bytes key = talvex::NewAttachmentKey();
  // The random attachment key both encrypts and MACs the stream. The digest below is taken over
  // this encrypted blob, while the pointer's size records the plaintext length.
  const Bytes blob = TRY(talvex::macAndAESEncrypt(key, plain));
  Bytes digest(32);
  unsigned int len = 0;
  if (EVP_Digest(blob.data(), blob.size(), digest.data(), &len, EVP_sha256(), nullptr) != 1) {
    return std::unexpected(newError("digest failed"));
  }
  // Fifteen random bytes, hex-encoded into a 30-character key. The same key names both the upload
  // and the pointer.
  const std::string cdnKey = hexEncode(randomBytes(15));
  net.putAttachment(2, cdnKey, std::string(blob.begin(), blob.end()));

  signalservice::Content c;
  auto* sync = c.mutable_syncmessage()->mutable_contacts();
  sync->set_complete(true);
  auto* ptr = sync->mutable_blob();
  ptr->set_cdnnumber(2);
  ptr->set_cdnkey(cdnKey);
  ptr->set_key(str(key));
  ptr->set_digest(str(digest));
  ptr->set_size(static_cast<uint32_t>(plain.size()));
  ptr->set_contenttype("application/octet-stream");
  return c;
}

// Sent to the account's own ACI through device 1, so it reaches the account's other devices. A
// failed send and a non-200 status both become errors.
Error TestPhone::sendContactSync(const std::vector<SyncContact>& contacts) {
  auto c = TRY(contactSyncContent(net_, contacts));
  auto sent = TRY(device_->send(account_.aci, std::move(c)));
  if (sent.status != 200) return newError("contact sync refused: {}", sent.status);
  return {};
}

Error TestPhone::publishProfile(const PlainProfile& profile) {
  return net_.publishProfile(account_.aci, account_.profileKey, profile);
}

}  // namespace brimsel::testnet
