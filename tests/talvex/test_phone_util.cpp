/*
 * Plays the primary phone in linking tests. A TestPhone holds fresh ACI and PNI identities, a
 * random profile key and a random entropy pool. Message packs them into a provisioning message.
 * SealFor parses the new device's link URL, takes its public key and encrypts the message to it.
 * ReadDeviceName decrypts a name sent back, using the ACI private key. parseLinkURL and its
 * helpers percent-decode the query values along the way.
 */
#include "test_phone_util.h"

#include "sardeq/publickey.h"
#include "talvex/crypto.h"
#include "talvex/provisioning_cipher.h"

namespace clienttest {

using brimsel::Bytes;
using brimsel::newError;

namespace {
// Maps one hex digit of either case to 0–15, and anything else to -1, which unescape rejects as a
// bad escape.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Form-style decoding: '+' becomes a space and '%XY' becomes the byte with hex value XY, so
// "a+b%2Fc" gives "a b/c". A base64 value must therefore carry its '+' as %2B, or it comes back as
// a space.
brimsel::Result<std::string> unescape(std::string_view v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '+') {
      out += ' ';
    } else if (v[i] == '%') {
      // A '%' needs two more characters after it. For a value of size 4, a '%' at index 2 is
      // rejected (2 + 2 >= 4), while one at index 1 is read.
      if (i + 2 >= v.size()) return std::unexpected(newError("bad escape"));
      int hi = hexValue(v[i + 1]), lo = hexValue(v[i + 2]);
      if (hi < 0 || lo < 0) return std::unexpected(newError("bad escape"));
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += v[i];
    }
  }
  return out;
}

std::string str(const Bytes& b) { return std::string(b.begin(), b.end()); }
}  // namespace

brimsel::Result<std::map<std::string, std::string>> parseLinkURL(std::string_view url) {
  constexpr std::string_view prefix = "sgnl://linkdevice?";
  // Only this exact scheme, host and '?' pass; everything after them is treated as the query.
  if (url.substr(0, prefix.size()) != prefix) return std::unexpected(newError("not a link URL: {}", url));
  std::map<std::string, std::string> out;
  std::string_view q = url.substr(prefix.size());
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    size_t eq = pair.find('=');
    if (eq == std::string_view::npos) return std::unexpected(newError("bad query pair"));
    // A later duplicate key overwrites an earlier one, and a pair with no '=' fails the whole
    // parse, including an empty pair from "&&".
    out[std::string(pair.substr(0, eq))] = TRY(unescape(pair.substr(eq + 1)));
    if (amp == std::string_view::npos) break;
    q = q.substr(amp + 1);
  }
  return out;
}

TestPhone::TestPhone()
    : ACI(sardeq::UUID::New()),
      PNI(sardeq::UUID::New()),
      ACIIdentity(sardeq::GenerateIdentityKeyPair().value()),
      PNIIdentity(sardeq::GenerateIdentityKeyPair().value()),
      ProfileKey(talvex::crypto::secureRandom(32)) {
  static constexpr std::string_view alphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
  // Each random byte picks a character by b % 36: byte 200 gives index 200 % 36 = 20, which is
  // 'u'. The 64 bytes give 64 characters, all from a-z and 0-9.
  for (uint8_t b : talvex::crypto::secureRandom(64)) AccountEntropyPool += alphabet[b % alphabet.size()];
}

signalservice::ProvisionMessage TestPhone::Message(bool withPNI) const {
  signalservice::ProvisionMessage m;
  m.set_aciidentitykeypublic(str(ACIIdentity.publicKey->Serialize().value()));
  m.set_aciidentitykeyprivate(str(ACIIdentity.privateKey.Serialize().value()));
  m.set_aci(ACI.String());
  // Without withPNI, the PNI and its key pair are left unset, so the message carries only the ACI
  // identity.
  if (withPNI) {
    m.set_pniidentitykeypublic(str(PNIIdentity.publicKey->Serialize().value()));
    m.set_pniidentitykeyprivate(str(PNIIdentity.privateKey.Serialize().value()));
    m.set_pni(PNI.String());
  }
  m.set_number(Number);
  m.set_provisioningcode(ProvisioningCode);
  m.set_profilekey(str(ProfileKey));
  m.set_provisioningversion(1);
  m.set_accountentropypool(AccountEntropyPool);
  m.set_ephemeralbackupkey(str(Bytes(32, 0x42)));
  m.set_mediarootbackupkey(str(Bytes(32, 0x43)));
  return m;
}

brimsel::Result<signalservice::ProvisionEnvelope> TestPhone::SealFor(std::string_view linkURL,
                                                                     const signalservice::ProvisionMessage& msg) const {
  auto query = TRY(parseLinkURL(linkURL));
  auto pub = TRY(brimsel::base64Decode(query["pub_key"]));
  auto key = TRY(sardeq::DeserializePublicKey(pub));
  // Deserialisation can yield no key without reporting an error, so that case is turned into an
  // error before encryption.
  if (!key) return std::unexpected(newError("no public key in the link URL"));
  return talvex::EncryptProvisionMessage(*key, msg);
}

brimsel::Result<std::string> TestPhone::ReadDeviceName(std::string_view base64Name) const {
  auto encoded = TRY(brimsel::base64Decode(base64Name));
  // Only names encrypted to this account's ACI identity can be read back.
  return talvex::DecryptDeviceName(encoded, ACIIdentity.privateKey);
}

}  // namespace clienttest
