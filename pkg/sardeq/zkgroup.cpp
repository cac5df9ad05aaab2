/*
 * Wraps the library's group calls: deriving a group's secret and public parameters and its
 * identifier from the master key, encrypting service IDs and profile keys for a group, padded blob
 * encryption, server public parameters, profile-key and group auth credentials, and group send
 * endorsements and tokens. Fixed-size values go to the library as borrowed FixedArray buffers and
 * come back through callFixed, which refuses any result of the wrong length; variable-size ones
 * come back through callBytes. Where this code needs randomness it draws 32 bytes from
 * secureRandom and passes them to the library's deterministic variants, and UnixTime values cross
 * as whole seconds since the epoch.
 */
#include "sardeq/zkgroup.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <openssl/rand.h>

#include "sardeq/buffer.h"
#include "sardeq/calls.h"

namespace sardeq {

using brimsel::Bytes;
using brimsel::ByteView;
using brimsel::Error;
using brimsel::Result;
using detail::Native;

namespace {

// Lends the array's own storage to the library as a buffer, with no copy, so the array must
// outlive the call it is passed to.
template <size_t N>
SignalBorrowedBuffer buf(const FixedArray<N>& a) {
  return {a.data(), N};
}

// Bytes of the library that must be exactly N long.
template <size_t N, class F>
Result<FixedArray<N>> callFixed(F&& call) {
  // The helper's error passes through. A result of, say, 96 bytes where 97 are expected is refused
  // with an error naming both lengths; it is never truncated or zero-padded.
  auto b = detail::callBytes(std::forward<F>(call));
  if (!b) return std::unexpected(b.error());
  if (b->size() != N) return std::unexpected(brimsel::newError("unexpected result length {} (expected {})", b->size(), N));
  FixedArray<N> out{};
  std::copy(b->begin(), b->end(), out.begin());
  return out;
}

// Both give the 17-byte fixed service-ID form the library takes, built from the UUID as an ACI or
// as a PNI service ID.
fixedArray17 aciFixed(const UUID& aci) { return NewACIServiceID(aci).FixedBytes(); }
fixedArray17 pniFixed(const UUID& pni) { return NewPNIServiceID(pni).FixedBytes(); }

// 32 bytes from the system's secure random source; its failure stops the program.
Randomness secureRandom() {
  Randomness r{};
  // RAND_priv_bytes returns 1 only on success, and it draws from OpenSSL's private generator
  // rather than the one RAND_bytes uses.
  if (RAND_priv_bytes(r.data(), static_cast<int>(r.size())) == 1) return r;
  std::fputs("sardeq: the secure random source failed\n", stderr);
  std::abort();
}

int64_t unixSeconds(UnixTime t) {
  // Floors to whole seconds: 1.7 s gives 1, and -0.5 s gives -1 rather than the 0 that truncation
  // would give.
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}
// Whole seconds only; this inverts unixSeconds for times that fall on a second boundary.
UnixTime fromUnixSeconds(uint64_t s) { return UnixTime(std::chrono::seconds(static_cast<int64_t>(s))); }

}  // namespace

// ---- group master key and parameters ----

Result<GroupSecretParams> DeriveGroupSecretParamsFromMasterKey(const GroupMasterKey& key) {
  // Only the master key goes in, and the result must be exactly 289 bytes.
  return callFixed<289>([&](auto* out) { return signal_group_secret_params_derive_from_master_key(out, buf(key)); });
}

// Gives the same result as DeriveGroupSecretParamsFromMasterKey under a shorter name.
Result<GroupSecretParams> SecretParams(const GroupMasterKey& key) { return DeriveGroupSecretParamsFromMasterKey(key); }

Result<GroupIdentifier> GroupIdentifierOf(const GroupMasterKey& key) {
  // Goes from master key to secret parameters, then to public parameters, then to the identifier.
  // Each failing step is wrapped with that step's name, so the caller sees which one failed.
  auto secret = DeriveGroupSecretParamsFromMasterKey(key);
  if (!secret) return std::unexpected(brimsel::wrap("DeriveGroupSecretParamsFromMasterKey error", secret.error()));
  auto pub = GetPublicParams(*secret);
  if (!pub) return std::unexpected(brimsel::wrap("GetPublicParams error", pub.error()));
  auto id = GetGroupIdentifier(*pub);
  if (!id) return std::unexpected(brimsel::wrap("GetGroupIdentifier error", id.error()));
  return *id;
}

Result<GroupPublicParams> GetPublicParams(const GroupSecretParams& params) {
  return callFixed<97>([&](auto* out) { return signal_group_secret_params_get_public_params(out, buf(params)); });
}

Result<GroupMasterKey> GetMasterKey(const GroupSecretParams& params) {
  return callFixed<32>([&](auto* out) { return signal_group_secret_params_get_master_key(out, buf(params)); });
}

Result<GroupIdentifier> GetGroupIdentifier(const GroupPublicParams& params) {
  return callFixed<32>([&](auto* out) { return signal_group_public_params_get_group_identifier(out, buf(params)); });
}

// A null identifier gives an empty string, not an error; otherwise the result is the 32 bytes in
// base64.
std::string String(const GroupIdentifier* id) { return id == nullptr ? std::string() : brimsel::base64Encode(*id); }

Result<UUIDCiphertext> EncryptServiceID(const GroupSecretParams& params, const ServiceID& id) {
  // The service ID goes in its 17-byte fixed form, and the ciphertext must come back as 65 bytes.
  const auto fixed = id.FixedBytes();
  return callFixed<65>(
      [&](auto* out) { return signal_group_secret_params_encrypt_service_id(out, buf(params), buf(fixed)); });
}

Result<ServiceID> DecryptServiceID(const GroupSecretParams& params, const UUIDCiphertext& ciphertext) {
  auto fixed = detail::callBytes(
      [&](auto* out) { return signal_group_secret_params_decrypt_service_id(out, buf(params), buf(ciphertext)); });
  // There is no length check here: the library's bytes go straight to ServiceIDFromBytes, whose
  // error is what a malformed result gives.
  if (!fixed) return std::unexpected(fixed.error());
  return ServiceIDFromBytes(*fixed);
}

// ---- profile keys ----

bool ProfileKey::IsEmpty() const {
  return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; });
}

bool IsEmpty(const ProfileKey* key) { return key == nullptr || key->IsEmpty(); }

// A key for which IsEmpty holds gives no bytes, and DeserializeProfileKey maps no bytes to none,
// so such a key round-trips to none.
Bytes ProfileKey::Slice() const { return IsEmpty() ? Bytes() : Bytes(bytes.begin(), bytes.end()); }

Result<ProfileKeyCommitment> ProfileKey::GetCommitment(const UUID& aci) const {
  const auto fixed = aciFixed(aci);
  // The commitment is computed over the key together with the ACI's 17-byte fixed form, and
  // exactly 97 bytes must come back.
  return callFixed<97>([&](auto* out) { return signal_profile_key_get_commitment(out, buf(bytes), buf(fixed)); });
}

Result<std::string> ProfileKey::GetProfileKeyVersion(const UUID& aci) const {
  const auto fixed = aciFixed(aci);
  auto v = callFixed<64>(
      [&](auto* out) { return signal_profile_key_get_profile_key_version(out, buf(bytes), buf(fixed)); });
  if (!v) return std::unexpected(v.error());
  // The 64 bytes become the string as they are, with no decoding or check of their characters.
  return std::string(v->begin(), v->end());
}

Result<AccessKey> ProfileKey::DeriveAccessKey() const {
  auto k = callFixed<16>([&](auto* out) { return signal_profile_key_derive_access_key(out, buf(bytes)); });
  if (!k) return std::unexpected(k.error());
  // Exactly 16 bytes must come from the library; they are wrapped as an AccessKey.
  return AccessKey{*k};
}

Result<std::optional<ProfileKey>> DeserializeProfileKey(ByteView b) {
  // Empty input means no key and is not an error; any length other than 32, such as 31, is an
  // error.
  if (b.empty()) return std::optional<ProfileKey>();
  if (b.size() != 32) return std::unexpected(brimsel::newError("invalid profile key length"));
  ProfileKey k;
  std::copy(b.begin(), b.end(), k.bytes.begin());
  return std::optional<ProfileKey>(k);
}

Result<ProfileKeyCiphertext> EncryptProfileKey(const GroupSecretParams& params, const ProfileKey& key,
                                               const UUID& aci) {
  // Encrypted under the group parameters together with the ACI's fixed form; DecryptProfileKey
  // takes an ACI as well.
  const auto fixed = aciFixed(aci);
  return callFixed<65>([&](auto* out) {
    return signal_group_secret_params_encrypt_profile_key(out, buf(params), buf(key.bytes), buf(fixed));
  });
}

Result<ProfileKey> DecryptProfileKey(const GroupSecretParams& params, const ProfileKeyCiphertext& ciphertext,
                                     const UUID& aci) {
  const auto fixed = aciFixed(aci);
  auto k = callFixed<32>([&](auto* out) {
    return signal_group_secret_params_decrypt_profile_key(out, buf(params), buf(ciphertext), buf(fixed));
  });
  if (!k) return std::unexpected(k.error());
  return ProfileKey{*k};
}

std::string AccessKey::String() const { return brimsel::base64Encode(bytes); }

// Both null gives none, and one null gives a copy of the other. Otherwise the result is a
// byte-wise XOR, so 0x0f and 0xf0 give 0xff.
std::optional<AccessKey> Xor(const AccessKey* a, const AccessKey* b) {
  if (a == nullptr && b == nullptr) return std::nullopt;
  if (a == nullptr) return *b;
  if (b == nullptr) return *a;
  AccessKey out;
  for (size_t i = 0; i < out.bytes.size(); ++i) out.bytes[i] = a->bytes[i] ^ b->bytes[i];
  return out;
}

// ---- blobs ----

Result<Bytes> EncryptBlobWithPaddingDeterministic(const GroupSecretParams& params, const Randomness& randomness,
                                                  ByteView plaintext, uint32_t padding) {
  // The caller supplies the randomness and none is drawn here; the padding value goes to the
  // library unchanged.
  return detail::callBytes([&](auto* out) {
    return signal_group_secret_params_encrypt_blob_with_padding_deterministic(out, buf(params), buf(randomness),
                                                                              BytesToBuffer(plaintext), padding);
  });
}

Result<Bytes> DecryptBlobWithPadding(const GroupSecretParams& params, ByteView ciphertext) {
  return detail::callBytes([&](auto* out) {
    return signal_group_secret_params_decrypt_blob_with_padding(out, buf(params), BytesToBuffer(ciphertext));
  });
}

// ---- server public parameters ----

Result<Bytes> ServerPublicParams::Serialize() const {
  return detail::callBytes([&](auto* out) { return signal_server_public_params_serialize(out, ptr()); });
}

Result<ServerPublicParams> DeserializeServerPublicParams(ByteView b) {
  // The length is checked before the library parses, so a wrong length is reported with both
  // lengths, such as 672 against 673.
  if (b.size() != 673)
    return std::unexpected(brimsel::newError("invalid server public params length: {} (expected {})", b.size(), 673));
  return detail::callHandle<ServerPublicParams>(
      [&](auto* out) { return signal_server_public_params_deserialize(out, BytesToBuffer(b)); });
}

// ---- expiring profile key credentials ----

Result<ProfileKeyCredentialRequestContext> CreateProfileKeyCredentialRequestContext(const ServerPublicParams& spp,
                                                                                    const UUID& aci,
                                                                                    const ProfileKey& key) {
  // Fresh randomness is drawn on each call. The library's deterministic variant takes it as input,
  // along with the ACI's fixed form and the key.
  const Randomness randomness = secureRandom();
  const auto fixed = aciFixed(aci);
  return callFixed<473>([&](auto* out) {
    return signal_profile_key_credential_request_context_new_deterministic(out, Native::get(spp), buf(randomness),
                                                                          buf(fixed), buf(key.bytes));
  });
}

Result<ProfileKeyCredentialRequest> ProfileKeyCredentialRequestContextGetRequest(
    const ProfileKeyCredentialRequestContext& context) {
  // The request is read out of the 473-byte context and must be exactly 329 bytes.
  return callFixed<329>(
      [&](auto* out) { return signal_profile_key_credential_request_context_get_request(out, buf(context)); });
}

Result<ExpiringProfileKeyCredentialResponse> NewExpiringProfileKeyCredentialResponse(ByteView b) {
  // The length is checked first, then the library checks the contents, and only then are the bytes
  // copied, so a response that fails either check never becomes a value.
  if (b.size() != 497)
    return std::unexpected(brimsel::newError(
        "invalid expiring profile key credential response length {} (expected {})", b.size(), 497));
  if (auto err = wrapError(signal_expiring_profile_key_credential_response_check_valid_contents(BytesToBuffer(b))))
    return std::unexpected(err);
  ExpiringProfileKeyCredentialResponse r{};
  std::copy(b.begin(), b.end(), r.begin());
  return r;
}

Result<ExpiringProfileKeyCredential> ReceiveExpiringProfileKeyCredential(
    const ServerPublicParams& spp, const ProfileKeyCredentialRequestContext& context,
    const ExpiringProfileKeyCredentialResponse& response, int64_t now) {
  // The caller's now goes to the library as it is; no clock is read here, unlike
  // ReceiveWithServiceIDs.
  return callFixed<153>([&](auto* out) {
    return signal_server_public_params_receive_expiring_profile_key_credential(
        out, Native::get(spp), buf(context), buf(response), static_cast<uint64_t>(now));
  });
}

Result<ProfileKeyCredentialPresentation> CreateExpiringProfileKeyCredentialPresentation(
    const GroupSecretParams& params, const ServerPublicParams& spp, const ExpiringProfileKeyCredential& credential) {
  // Draws its own randomness, unlike CreateAuthCredentialWithPniPresentation, whose caller
  // supplies it.
  const Randomness randomness = secureRandom();
  return detail::callBytes([&](auto* out) {
    return signal_server_public_params_create_expiring_profile_key_credential_presentation_deterministic(
        out, Native::get(spp), buf(randomness), buf(params), buf(credential));
  });
}

Error CheckValidContents(const ProfileKeyCredentialPresentation& presentation) {
  return wrapError(signal_profile_key_credential_presentation_check_valid_contents(BytesToBuffer(presentation)));
}

Result<UUIDCiphertext> UUIDCiphertextOf(const ProfileKeyCredentialPresentation& presentation) {
  // Returns the same 65-byte type as EncryptServiceID, so the result can go to DecryptServiceID
  // with the group's secret parameters.
  return callFixed<65>([&](auto* out) {
    return signal_profile_key_credential_presentation_get_uuid_ciphertext(out, BytesToBuffer(presentation));
  });
}

Result<ProfileKeyCiphertext> ProfileKeyCiphertextOf(const ProfileKeyCredentialPresentation& presentation) {
  // Returns the same 65-byte type as EncryptProfileKey, so DecryptProfileKey can take it with the
  // group parameters and an ACI.
  return callFixed<65>([&](auto* out) {
    return signal_profile_key_credential_presentation_get_profile_key_ciphertext(out, BytesToBuffer(presentation));
  });
}

// ---- group auth credentials ----

Result<AuthCredentialWithPniResponse> NewAuthCredentialWithPniResponse(ByteView b) {
  // Follows the same order as the expiring response: length, then content check, then copy.
  if (b.size() != 425)
    return std::unexpected(
        brimsel::newError("invalid auth credential with pni response length {} (expected {})", b.size(), 425));
  if (auto err = wrapError(signal_auth_credential_with_pni_response_check_valid_contents(BytesToBuffer(b))))
    return std::unexpected(err);
  AuthCredentialWithPniResponse r{};
  std::copy(b.begin(), b.end(), r.begin());
  return r;
}

namespace {
// Shared by both receive paths. A failed call passes its error on, and any result other than 265
// bytes is an error naming the length.
Result<AuthCredentialWithPni> credentialOf(Result<Bytes> b) {
  if (!b) return std::unexpected(b.error());
  if (b->size() != 265) return std::unexpected(brimsel::newError("invalid response length {} (expected {})", b->size(), 265));
  AuthCredentialWithPni c{};
  std::copy(b->begin(), b->end(), c.begin());
  return c;
}
}  // namespace

Result<AuthCredentialWithPni> ReceiveAuthCredentialWithPni(const ServerPublicParams& spp, const UUID& aci,
                                                          const UUID& pni, int64_t redemptionTime,
                                                          const AuthCredentialWithPniResponse& response) {
  // Both IDs go in their 17-byte fixed forms.
  const auto a = aciFixed(aci);
  const auto p = pniFixed(pni);
  return credentialOf(detail::callBytes([&](auto* out) {
    return signal_server_public_params_receive_auth_credential_with_pni_as_service_id(
        out, Native::get(spp), buf(a), buf(p), static_cast<uint64_t>(redemptionTime), buf(response));
  }));
}

Result<AuthCredentialWithPni> ReceiveAuthCredentialZKC(const ServerPublicParams& spp, const UUID& aci, ByteView salt,
                                                      int64_t redemptionTime,
                                                      const AuthCredentialWithPniResponse& response) {
  const auto a = aciFixed(aci);
  // Only the ACI goes in, with the salt passed as a buffer of whatever length the caller gives.
  return credentialOf(detail::callBytes([&](auto* out) {
    return signal_server_public_params_receive_auth_credential_zkc(out, Native::get(spp), buf(a), BytesToBuffer(salt),
                                                                   static_cast<uint64_t>(redemptionTime), buf(response));
  }));
}

Result<AuthCredentialPresentation> CreateAuthCredentialWithPniPresentation(const ServerPublicParams& spp,
                                                                           const Randomness& randomness,
                                                                           const GroupSecretParams& params,
                                                                           const AuthCredentialWithPni& credential) {
  // The randomness comes from the caller here; nothing is drawn from secureRandom.
  return detail::callBytes([&](auto* out) {
    return signal_server_public_params_create_auth_credential_with_pni_presentation_deterministic(
        out, Native::get(spp), buf(randomness), buf(params), buf(credential));
  });
}

// ---- group send endorsements ----

Result<GroupSendToken> GroupSendEndorsement::ToToken(const GroupSecretParams& params) const {
  auto t = detail::callBytes(
      [&](auto* out) { return signal_group_send_endorsement_to_token(out, BytesToBuffer(bytes), buf(params)); });
  if (!t) return std::unexpected(t.error());
  return GroupSendToken{std::move(*t)};
}

Result<GroupSendFullToken> GroupSendEndorsement::ToFullToken(const GroupSecretParams& params,
                                                             UnixTime expiration) const {
  // Calls ToToken and then GroupSendToken::ToFullToken, so the expiration is floored to whole
  // seconds just as it is there.
  auto token = ToToken(params);
  if (!token) return std::unexpected(token.error());
  return token->ToFullToken(expiration);
}

Result<GroupSendEndorsement> GroupSendEndorsement::Remove(const GroupSendEndorsement& other) const {
  // Both endorsements go in as buffers of their own bytes. The library's result becomes a new
  // endorsement, and neither input changes.
  auto e = detail::callBytes([&](auto* out) {
    return signal_group_send_endorsement_remove(out, BytesToBuffer(bytes), BytesToBuffer(other.bytes));
  });
  if (!e) return std::unexpected(e.error());
  return GroupSendEndorsement{std::move(*e)};
}

Error GroupSendEndorsement::CheckValidContents() const {
  return wrapError(signal_group_send_endorsement_check_valid_contents(BytesToBuffer(bytes)));
}

Result<GroupSendFullToken> GroupSendToken::ToFullToken(UnixTime expiration) const {
  auto t = detail::callBytes([&](auto* out) {
    // The expiration is floored to whole seconds, so 10.9 s after the epoch goes in as 10.
    return signal_group_send_token_to_full_token(out, BytesToBuffer(bytes),
                                                 static_cast<uint64_t>(unixSeconds(expiration)));
  });
  if (!t) return std::unexpected(t.error());
  return GroupSendFullToken{std::move(*t)};
}

Error GroupSendToken::CheckValidContents() const {
  return wrapError(signal_group_send_token_check_valid_contents(BytesToBuffer(bytes)));
}

Result<UnixTime> GroupSendFullToken::GetExpiration() const {
  auto s = detail::callValue<uint64_t>(
      [&](auto* out) { return signal_group_send_full_token_get_expiration(out, BytesToBuffer(bytes)); });
  if (!s) return std::unexpected(s.error());
  // Whole seconds from the library become a time point.
  return fromUnixSeconds(*s);
}

Error GroupSendFullToken::CheckValidContents() const {
  return wrapError(signal_group_send_full_token_check_valid_contents(BytesToBuffer(bytes)));
}

std::string GroupSendFullToken::String() const { return brimsel::base64Encode(bytes); }

Result<GroupSendEndorsement> GroupSendEndorsementCombine(const std::vector<GroupSendEndorsement>& list) {
  // Each endorsement's bytes are copied into items, which, like buffers, lives until the function
  // returns, past the library call.
  std::vector<Bytes> items;
  items.reserve(list.size());
  for (const auto& e : list) items.push_back(e.bytes);
  const auto buffers = ManyBytesToBuffer(items);
  auto e = detail::callBytes([&](auto* out) { return signal_group_send_endorsement_combine(out, buffers.slice()); });
  if (!e) return std::unexpected(e.error());
  return GroupSendEndorsement{std::move(*e)};
}

Result<UnixTime> GetExpiration(const GroupSendEndorsementsResponse& response) {
  // The library reads the response's expiration, and it comes back in whole seconds.
  auto s = detail::callValue<uint64_t>(
      [&](auto* out) { return signal_group_send_endorsements_response_get_expiration(out, BytesToBuffer(response)); });
  if (!s) return std::unexpected(s.error());
  return fromUnixSeconds(*s);
}

std::pair<ReceivedEndorsements, Error> detail::endorsementsFromList(std::vector<Bytes> items,
                                                                    const std::vector<ServiceID>& members) {
  // Items line up with members by index, and one extra final item is the combined endorsement:
  // with 3 members and 4 items, items 0 to 2 map to the members and item 3 is combined. Empty
  // items are skipped, and a member listed twice keeps its later item.
  ReceivedEndorsements r;
  for (size_t i = 0; i < members.size() && i < items.size(); ++i)
    if (!items[i].empty()) r.Endorsements[members[i]] = GroupSendEndorsement{items[i]};
  // With no extra item, the partial map goes back together with an error, so a caller can still
  // use what was mapped.
  if (items.size() <= members.size())
    return {std::move(r), brimsel::newError("no combined endorsement among {} items for {} members", items.size(),
                                            members.size())};
  // The final item goes through the library's combine as a one-element list rather than being used
  // directly.
  auto combined = GroupSendEndorsementCombine({GroupSendEndorsement{std::move(items.back())}});
  if (!combined) return {std::move(r), combined.error()};
  r.Combined = std::move(*combined);
  return {std::move(r), Error()};
}

std::pair<ReceivedEndorsements, Error> ReceiveWithServiceIDs(const GroupSendEndorsementsResponse& response,
                                                             const std::vector<ServiceID>& members,
                                                             const ServiceID& localUser,
                                                             const GroupSecretParams& params,
                                                             const ServerPublicParams& spp) {
  // Members are packed as consecutive 17-byte fixed forms, so 3 members give 51 bytes.
  Bytes fixed;
  fixed.reserve(17 * members.size());
  for (const auto& m : members) {
    const auto f = m.FixedBytes();
    fixed.insert(fixed.end(), f.begin(), f.end());
  }
  const auto local = localUser.FixedBytes();
  // The current time, floored to whole seconds, goes to the library; this is the only clock read
  // in this receive path.
  const uint64_t now = static_cast<uint64_t>(unixSeconds(std::chrono::system_clock::now()));
  SignalBytestringArray list{};
  // A library refusal gives an empty result with its error, and nothing is partly mapped.
  if (auto err = wrapError(signal_group_send_endorsements_response_receive_and_combine_with_service_ids(
          &list, BytesToBuffer(response), BytesToBuffer(fixed), buf(local), now, buf(params), Native::get(spp))))
    return {ReceivedEndorsements{}, err};
  // The library's byte strings are copied before mapping, in the order the library returned them.
  return detail::endorsementsFromList(CopySignalBytestringArray(list), members);
}

}  // namespace sardeq
