// Attachments made and opened the way another Signal client does it, with straight OpenSSL calls.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cmath>
#include <random>

#include "test_peer.h"

namespace brimsel::testnet {

namespace {

Bytes sha256(ByteView data) {
  Bytes out(32);
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr);
  return out;
}

Bytes hmac(ByteView key, ByteView data) {
  Bytes out(32);
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &len);
  return out;
}

// AES-256-CBC with OpenSSL's own PKCS#7 padding, both ways.
Result<Bytes> cbc(bool encrypt, ByteView key, ByteView iv, ByteView in) {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  Bytes out(in.size() + 16);
  int n1 = 0, n2 = 0;
  bool ok = EVP_CipherInit_ex(c, EVP_aes_256_cbc(), nullptr, key.data(), iv.data(), encrypt ? 1 : 0) == 1 &&
            EVP_CipherUpdate(c, out.data(), &n1, in.data(), static_cast<int>(in.size())) == 1 &&
            EVP_CipherFinal_ex(c, out.data() + n1, &n2) == 1;
  EVP_CIPHER_CTX_free(c);
  if (!ok) return std::unexpected(newError("bad padding"));
  out.resize(static_cast<size_t>(n1 + n2));
  return out;
}

}  // namespace

uint64_t paddedSizeApart(uint64_t n) {
  const double steps = std::ceil(std::log(static_cast<double>(n)) / std::log(1.05));
  const uint64_t padded = static_cast<uint64_t>(std::floor(std::pow(1.05, steps)));
  return std::max<uint64_t>(541, padded);
}

PeerBlob encryptAttachmentApart(ByteView key, ByteView plaintext) {
  Bytes padded(plaintext.begin(), plaintext.end());
  padded.resize(paddedSizeApart(plaintext.size()), 0);
  Bytes iv(16);
  RAND_bytes(iv.data(), 16);
  Bytes body = iv;
  auto ct = cbc(true, key.first(32), iv, padded);
  body.insert(body.end(), ct->begin(), ct->end());
  Bytes mac = hmac(key.subspan(32), body);
  body.insert(body.end(), mac.begin(), mac.end());
  PeerBlob out;
  out.digest = sha256(body);
  out.blob = std::move(body);
  return out;
}

Result<signalservice::AttachmentPointer> uploadAttachmentApart(TestNet& net, ByteView plaintext,
                                                               const std::string& contentType, uint32_t cdn) {
  Bytes key(64);
  RAND_bytes(key.data(), 64);
  PeerBlob b = encryptAttachmentApart(key, plaintext);
  static std::mutex mu;
  static std::mt19937_64 rng{std::random_device{}()};
  std::string cdnKey;
  {
    std::lock_guard lock(mu);
    cdnKey = "peer" + std::to_string(rng());
  }
  net.putAttachment(cdn, cdnKey, std::string(b.blob.begin(), b.blob.end()));
  signalservice::AttachmentPointer p;
  p.set_cdnkey(cdnKey);
  p.set_cdnnumber(cdn);
  p.set_key(std::string(key.begin(), key.end()));
  p.set_digest(std::string(b.digest.begin(), b.digest.end()));
  p.set_size(static_cast<uint32_t>(plaintext.size()));
  if (!contentType.empty()) p.set_contenttype(contentType);
  return p;
}

Result<Bytes> downloadAttachmentApart(TestNet& net, const signalservice::AttachmentPointer& p) {
  const std::string id = p.has_cdnid() ? std::to_string(p.cdnid()) : p.cdnkey();
  auto stored = net.attachment(p.cdnnumber(), id);
  if (!stored) return std::unexpected(newError("no blob {} on CDN {}", id, p.cdnnumber()));
  const Bytes blob(stored->begin(), stored->end());
  if (p.key().size() != 64 || blob.size() < 16 + 16 + 32) return std::unexpected(newError("bad key or blob"));
  const Bytes key(p.key().begin(), p.key().end());
  const Bytes digest = sha256(blob);
  if (p.digest().size() != 32 || CRYPTO_memcmp(digest.data(), p.digest().data(), 32) != 0) {
    return std::unexpected(newError("digest differs"));
  }
  const ByteView body(blob.data(), blob.size() - 32);
  const Bytes mac = hmac(ByteView(key).subspan(32), body);
  if (CRYPTO_memcmp(mac.data(), blob.data() + body.size(), 32) != 0) return std::unexpected(newError("MAC differs"));
  auto plain = cbc(false, ByteView(key).first(32), body.first(16), body.subspan(16));
  if (!plain) return plain;
  if (plain->size() < p.size()) return std::unexpected(newError("plaintext shorter than announced"));
  plain->resize(p.size());
  return plain;
}

}  // namespace brimsel::testnet
