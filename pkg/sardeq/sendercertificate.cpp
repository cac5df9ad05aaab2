/*
 * Wraps the native server and sender certificate objects and holds the sealed-sender trust roots.
 * Each getter passes an out-parameter and the held pointer to one native call through the detail
 * helpers, which turn the status into a Result. Validate borrows the decoded native keys from
 * TrustRoots::borrowedSlice, which decodes the base64 texts once, on first use.
 * SealedSenderTrustRoots builds the one shared TrustRoots from the comma-separated build setting.
 */
#include "sardeq/sendercertificate.h"

#include <cstdio>
#include <cstdlib>

#include "base/bytes.h"
#include "sardeq/buffer.h"
#include "sardeq/calls.h"

#ifndef BRIMSEL_SEALED_SENDER_TRUST_ROOTS
#define BRIMSEL_SEALED_SENDER_TRUST_ROOTS ""
#endif

namespace sardeq {

using brimsel::Bytes;
using brimsel::Result;
using detail::Native;

// ---- ServerCertificate ----

Result<ServerCertificate> ServerCertificate::Clone() const {
  return detail::callHandle<ServerCertificate>([&](auto* out) { return signal_server_certificate_clone(out, ptr()); });
}

Result<uint32_t> ServerCertificate::GetKeyID() const {
  return detail::callValue<uint32_t>([&](auto* out) { return signal_server_certificate_get_key_id(out, ptr()); });
}

Result<std::optional<PublicKey>> ServerCertificate::GetKey() const {
  return detail::callOptionalHandle<PublicKey>([&](auto* out) { return signal_server_certificate_get_key(out, ptr()); });
}

Result<Bytes> ServerCertificate::GetCertificate() const {
  return detail::callBytes([&](auto* out) { return signal_server_certificate_get_certificate(out, ptr()); });
}

Result<Bytes> ServerCertificate::GetSignature() const {
  return detail::callBytes([&](auto* out) { return signal_server_certificate_get_signature(out, ptr()); });
}

Result<Bytes> ServerCertificate::Serialize() const {
  return detail::callBytes([&](auto* out) { return signal_server_certificate_serialize(out, ptr()); });
}

// ---- SenderCertificate ----

Result<SenderCertificate> DeserializeSenderCertificate(brimsel::ByteView data) {
  return detail::callHandle<SenderCertificate>(
      [&](auto* out) { return signal_sender_certificate_deserialize(out, BytesToBuffer(data)); });
}

Result<SenderCertificate> SenderCertificate::Clone() const {
  return detail::callHandle<SenderCertificate>([&](auto* out) { return signal_sender_certificate_clone(out, ptr()); });
}

Result<UUID> SenderCertificate::GetSenderUUID() const {
  const char* text = nullptr;
  // A status error returns before the C string is read; otherwise the text is copied into a
  // std::string and then parsed.
  if (auto err = wrapError(signal_sender_certificate_get_sender_uuid(&text, ptr()))) return std::unexpected(err);
  return UUID::Parse(CopyCStringToString(text));
}

Result<std::string> SenderCertificate::GetSenderE164() const {
  const char* text = nullptr;
  if (auto err = wrapError(signal_sender_certificate_get_sender_e164(&text, ptr()))) return std::unexpected(err);
  return CopyCStringToString(text);
}

Result<uint32_t> SenderCertificate::GetDeviceID() const {
  return detail::callValue<uint32_t>([&](auto* out) { return signal_sender_certificate_get_device_id(out, ptr()); });
}

Result<std::optional<PublicKey>> SenderCertificate::GetKey() const {
  return detail::callOptionalHandle<PublicKey>([&](auto* out) { return signal_sender_certificate_get_key(out, ptr()); });
}

Result<std::chrono::system_clock::time_point> SenderCertificate::GetExpiration() const {
  // The library gives the expiry as Unix milliseconds; a call error passes through unchanged, and
  // fromMillis turns the count into a time_point.
  auto ms = detail::callValue<uint64_t>([&](auto* out) { return signal_sender_certificate_get_expiration(out, ptr()); });
  if (!ms) return std::unexpected(ms.error());
  return detail::fromMillis(*ms);
}

Result<ServerCertificate> SenderCertificate::GetServerCertificate() const {
  return detail::callHandle<ServerCertificate>(
      [&](auto* out) { return signal_sender_certificate_get_server_certificate(out, ptr()); });
}

Result<Bytes> SenderCertificate::GetCertificate() const {
  return detail::callBytes([&](auto* out) { return signal_sender_certificate_get_certificate(out, ptr()); });
}

Result<Bytes> SenderCertificate::GetSignature() const {
  return detail::callBytes([&](auto* out) { return signal_sender_certificate_get_signature(out, ptr()); });
}

Result<Bytes> SenderCertificate::Serialize() const {
  return detail::callBytes([&](auto* out) { return signal_sender_certificate_serialize(out, ptr()); });
}

Result<bool> SenderCertificate::Validate(TrustRoots& roots, uint64_t timeMs) const {
  // The first call on a TrustRoots decodes all its roots, so a bad root aborts here rather than at
  // construction. The key array stays owned by roots, which must outlive the native call.
  const auto [keys, count] = roots.borrowedSlice();
  return detail::callValue<bool>(
      [&](bool* out) { return signal_sender_certificate_validate(out, ptr(), keys, count, timeMs); });
}

// ---- TrustRoots ----

std::pair<const SignalPublicKey* const*, size_t> TrustRoots::borrowedSlice() {
  // call_once makes concurrent first callers wait for a single decode; later calls reuse the built
  // vectors without locking.
  std::call_once(once, [this] { decode(); });
  return {cKeys.data(), cKeys.size()};
}

void TrustRoots::decode() {
  keys.reserve(encoded.size());
  cKeys.reserve(encoded.size());
  for (const auto& text : encoded) {
    auto bytes = brimsel::base64Decode(text);
    brimsel::Error err;
    // Three failures are told apart: text that is not base64, bytes that are not a public key, and
    // a deserializer that succeeds but gives no key.
    if (!bytes) {
      err = bytes.error();
    } else if (auto key = DeserializePublicKey(*bytes); !key) {
      err = key.error();
    } else if (!*key) {
      err = brimsel::newError("no public key");
    } else {
      // The borrowed pointer sits beside its owning PublicKey in keys, which keeps it alive as
      // long as this TrustRoots. Both vectors keep the order of encoded.
      cKeys.push_back(Native::get(**key));
      keys.push_back(std::move(**key));
      continue;
    }
    // The roots are fixed settings of the build: a wrong one is a fault of the program.
    std::fprintf(stderr, "sealed-sender trust root %s: %s\n", text.c_str(), err.message().c_str());
    std::abort();
  }
}

std::vector<std::string> TrustRootsOfSetting(std::string_view setting) {
  std::vector<std::string> encoded;
  size_t start = 0;
  // Example: "a,,b" first takes "a" up to the comma at 1. From start 2 the comma is at 2, so
  // nothing is added. From start 3, "b" runs to the end. After a trailing comma, start reaches the
  // size and the loop stops.
  while (start < setting.size()) {
    size_t end = setting.find(',', start);
    if (end == std::string_view::npos) end = setting.size();
    if (end > start) encoded.emplace_back(setting.substr(start, end - start));
    start = end + 1;
  }
  return encoded;
}

TrustRoots& SealedSenderTrustRoots() {
  // The static is initialized once, thread-safely, on the first call, so every caller shares one
  // TrustRoots and its decoded keys.
  static TrustRoots* roots = new TrustRoots(TrustRootsOfSetting(BRIMSEL_SEALED_SENDER_TRUST_ROOTS));
  return *roots;
}

}  // namespace sardeq
