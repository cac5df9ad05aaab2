/*
 * Implements group and credential operations on top of Scalar, Point and the sigma proofs. Group
 * secret parameters derived from a master key encrypt service ids, profile keys and blobs. Server
 * parameters hold three MAC keys and an endorsement key pair. Clients build profile key credential
 * requests, accept issuance responses only after verifying the service's proof, and turn stored
 * credentials into presentations. A presentation commits to the credential under a blinding z and
 * proves that its ciphertexts hide the committed attributes. Group send endorsements are verified,
 * combined and hashed into tokens. Each wire form starts with a format byte, and reserved bytes
 * must be zero.
 */
#include "zkgroup/zkgroup.h"

#include <algorithm>
#include <cstdio>

#include "crypto/aes.h"
#include "crypto/hash.h"
#include "runtime/error.h"

namespace brimsel::native::zk {

namespace {

ByteView text_bytes(std::string_view s) { return ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

// Label bytes directly followed by extra, with no separator, for use as HKDF info.
Bytes info(std::string_view label, ByteView extra = {}) { return concat(text_bytes(label), extra); }

// Big-endian 8 bytes: 258 gives 00 00 00 00 00 00 01 02.
Bytes be64(uint64_t v) {
  Bytes b(8);
  for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(v >> (56 - 8 * i));
  return b;
}

void zeros(wire::Writer& w, size_t n) { w.bytes(Bytes(n, 0)); }

// Used for inputs that parse but do not check out, so they surface as VerificationFailure rather
// than as serialization errors.
[[noreturn]] void refuse(const char* what) { fail(SignalErrorCodeVerificationFailure, what); }

void require_len(ByteView b, size_t n, const char* what) {
  if (b.size() != n) fail(SignalErrorCodeInvalidSerialization, std::string(what) + ": wrong length");
}

// The first byte must equal the expected format byte. Any later parse failure is reported as
// InvalidSerialization under `what`.
wire::Reader reader(ByteView b, const char* what, uint8_t format) {
  wire::Reader r(b, SignalErrorCodeInvalidSerialization, what);
  if (r.u8() != format) r.bad("unknown format");
  return r;
}

Uuid read_uuid(wire::Reader& r) { return r.array<16>(); }

// The two group generators and the three commitment generators are each computed once from fixed
// names on first use.
const Point& Ga() {
  static const Point p = Point::generator("group A");
  return p;
}
const Point& Gb() {
  static const Point p = Point::generator("group B");
  return p;
}
const Point& Gj(int i) {
  static const Point p[3] = {Point::generator("profile key commitment J1"),
                             Point::generator("profile key commitment J2"),
                             Point::generator("profile key commitment J3")};
  return p[i];
}

// Identity minus p, i.e. -p. Equations only add terms, so subtracted terms are entered through
// this.
Point neg(const Point& p) { return Point() - p; }

// The randomness of a proof, drawn from the caller's: its input and output are wiped after use.
SecretArray<32> proof_randomness(std::string_view label, ByteView randomness) {
  // sha256(label ‖ randomness). Distinct labels let one 32-byte input seed both a scalar and a
  // proof without reusing the same value. The digest's stack copy is zeroed once it has been
  // copied into the secret array.
  const SecretBytes in(concat(text_bytes(label), randomness));
  SecretArray<32> out;
  Array<32> d = sha256(in);
  std::copy(d.begin(), d.end(), out.bytes.begin());
  secure_zero(d.data(), d.size());
  return out;
}

}  // namespace

// ---- wire helpers ----

Point read_point(wire::Reader& r) {
  // Decoding errors from Point::decode are raised again through the reader, so they carry the
  // reader's code and context.
  auto b = r.take(32);
  try {
    return Point::decode(b);
  } catch (const Error& e) {
    r.bad(e.what());
  }
}

Scalar read_scalar(wire::Reader& r) {
  auto b = r.take(32);
  try {
    return Scalar::from_canonical(b);
  } catch (const Error& e) {
    r.bad(e.what());
  }
}

// Consumes n bytes and rejects any non-zero one, so reserved regions cannot carry data through a
// round trip.
void read_zeros(wire::Reader& r, size_t n) {
  auto b = r.take(n);
  if (!std::all_of(b.begin(), b.end(), [](uint8_t v) { return v == 0; })) r.bad("reserved bytes are not zero");
}

// ---- identifiers ----

ServiceIdBytes aci_fixed(const Uuid& aci) {
  // Byte 0 is the kind (0 here) and bytes 1..16 the UUID.
  ServiceIdBytes b{};
  std::copy(aci.begin(), aci.end(), b.begin() + 1);
  return b;
}

// Same layout with kind byte 1.
ServiceIdBytes pni_fixed(const Uuid& pni) {
  ServiceIdBytes b = aci_fixed(pni);
  b[0] = 1;
  return b;
}

// The group element whose canonical encoding carries the identifier: counter bits (byte 0 without its
// low bit, byte 18), the 17 bytes at 1..17, zero above. An encoding with a zero low bit and zero top bytes
// is canonical and non-negative, and decodes for about half of the counters: the first one that does is
// taken, so every identifier has exactly one point and the point gives the identifier back.
Point service_id_point(const ServiceIdBytes& id) {
  // The identifier occupies bytes 1..17, bytes 0 and 18 hold the counter, and bytes 19..31 stay
  // zero.
  Array<32> b{};
  std::copy(id.begin(), id.end(), b.begin() + 1);
  // Up to 32768 counters are tried, and byte 0's low bit is always zero. Example: n = 130 sets
  // byte 0 to (130 & 0x7f) << 1 = 4 and byte 18 to 130 >> 7 = 1. If none decodes, the call fails
  // with InternalError.
  for (uint32_t n = 0; n < (1u << 15); ++n) {
    b[0] = static_cast<uint8_t>((n & 0x7f) << 1);
    b[18] = static_cast<uint8_t>(n >> 7);
    // Only an all-zero identifier at counter 0 reaches this. Skipping it keeps every identifier
    // off the identity.
    if (std::all_of(b.begin(), b.end(), [](uint8_t v) { return v == 0; })) continue;  // the identity
    if (auto p = Point::try_decode(b)) return *p;
  }
  fail(SignalErrorCodeInternalError, "no group element carries this service id");
}

std::optional<ServiceIdBytes> service_id_of_point(const Point& p) {
  const Array<32>& b = p.bytes();
  // A point built by service_id_point has zero bytes 19..31 and a kind byte (byte 1) of 0 or 1;
  // any other point is refused at once.
  if (!std::all_of(b.begin() + 19, b.end(), [](uint8_t v) { return v == 0; }) || b[1] > 1) return std::nullopt;
  ServiceIdBytes id{};
  std::copy(b.begin() + 1, b.begin() + 18, id.begin());
  if (!(service_id_point(id) == p)) return std::nullopt;  // another counter than the first that decodes
  return id;
}

// The hash of aci ‖ profile key onto the group. It serves as the profile key attribute in
// encryption, commitments and credentials, so it must stay the same for the same pair.
Point profile_key_point(const Uuid& aci, ByteView profile_key) {
  return Point::hash("brimsel zk profile key v1", concat(aci, profile_key));
}

// The second attribute of a credential without a PNI: the hash of aci ‖ salt.
Point zkc_point(const Uuid& aci, ByteView salt) {
  return Point::hash("brimsel zk pni-less identifier v1", concat(aci, salt));
}

// Requires the format byte, two valid point encodings and nothing after them.
CiphertextPoints service_id_ciphertext_points(ByteView ciphertext) {
  require_len(ciphertext, kCiphertextLen, "service id ciphertext");
  auto r = reader(ciphertext, "service id ciphertext", kFmtServiceIdCiphertext);
  CiphertextPoints c;
  c.tag = read_point(r);
  c.masked = read_point(r);
  r.end();
  return c;
}

// Reads only the format byte and the tag point.
Point ciphertext_tag(ByteView ciphertext) {
  require_len(ciphertext, kCiphertextLen, "service id ciphertext");
  auto r = reader(ciphertext, "service id ciphertext", kFmtServiceIdCiphertext);
  return read_point(r);
}

// ---- group parameters ----

GroupPublicParams GroupPublicParams::from_points(const Point& a, const Point& b) {
  GroupPublicParams p;
  p.A = a;
  p.B = b;
  // The id binds A and B; deserialize recomputes it and rejects a mismatch.
  p.id = sha256(concat(text_bytes("brimsel zk group identifier v1"), a.bytes(), b.bytes()));
  return p;
}

GroupPublicParams GroupPublicParams::deserialize(ByteView b) {
  require_len(b, kGroupPublicParamsLen, "group public params");
  auto r = reader(b, "group public params", kFmtGroupPublicParams);
  const Array<32> id = r.array<32>();
  const Point A = read_point(r);
  const Point B = read_point(r);
  r.end();
  GroupPublicParams p = from_points(A, B);
  // An identity A or B would correspond to a zero a1 or b1, which derive refuses.
  if (A.is_identity() || B.is_identity() || p.id != id) r.bad("inconsistent parameters");
  return p;
}

Bytes GroupPublicParams::serialize() const {
  wire::Writer w;
  w.u8(kFmtGroupPublicParams);
  w.bytes(id);
  w.bytes(A.bytes());
  w.bytes(B.bytes());
  return w.take();
}

// 224 HKDF bytes: 0..63 reduced to a1, 64..127 reduced to b1, then three 32-byte keys at 128, 160
// and 192. The same master key always yields the same parameters.
GroupSecretParams GroupSecretParams::derive(ByteView master_key) {
  if (master_key.size() != kMasterKeyLen) fail(SignalErrorCodeInvalidArgument, "group master key must be 32 bytes");
  const SecretBytes okm(hkdf_sha256(master_key, {}, text_bytes("brimsel zk group secret params v1"), 64 * 2 + 32 * 3));
  GroupSecretParams g;
  g.master = SecretArray<32>(master_key);
  g.a1 = Scalar::reduce(okm.view().subspan(0, 64));
  g.b1 = Scalar::reduce(okm.view().subspan(64, 64));
  g.uid_key = SecretArray<32>(okm.view().subspan(128, 32));
  g.profile_key_key = SecretArray<32>(okm.view().subspan(160, 32));
  g.blob_key = SecretArray<32>(okm.view().subspan(192, 32));
  // A zero a1 or b1 would make every tag the identity, and a1 could not be inverted in
  // endorsement_to_token.
  if (g.a1.is_zero() || g.b1.is_zero()) fail(SignalErrorCodeInvalidArgument, "unusable group master key");
  // A = a1·G_A and B = b1·G_B; presentation proofs show knowledge of a1 and b1 through these
  // points.
  g.pub = GroupPublicParams::from_points(Ga() * g.a1, Gb() * g.b1);
  return g;
}

// Layout: format, master key, a1, b1, uid_key, profile_key_key, blob_key, A, B, id.
Bytes GroupSecretParams::serialize() const {
  wire::Writer w;
  w.u8(kFmtGroupSecretParams);
  w.bytes(master);
  w.bytes(a1.bytes());
  w.bytes(b1.bytes());
  w.bytes(uid_key);
  w.bytes(profile_key_key);
  w.bytes(blob_key);
  w.bytes(pub.A.bytes());
  w.bytes(pub.B.bytes());
  w.bytes(pub.id);
  return w.take();
}

GroupSecretParams GroupSecretParams::deserialize(ByteView b) {
  require_len(b, kGroupSecretParamsLen, "group secret params");
  auto r = reader(b, "group secret params", kFmtGroupSecretParams);
  const SecretArray<32> master(r.take(32));
  // Only the master key is read. Everything else is derived again, and the full re-serialization
  // must match the input byte for byte, compared in constant time.
  GroupSecretParams g = derive(master);
  const SecretBytes again(g.serialize());
  if (!ct_equal(again, b)) r.bad("inconsistent parameters");
  return g;
}

namespace {

// The key stream that hides an identifier or a profile key beside its tag.
SecretBytes stream(ByteView key, std::string_view label, const Point& tag) {
  // HKDF keyed by `key` with info label ‖ tag bytes, 32 bytes out, so each tag gets its own
  // stream.
  return SecretBytes(hkdf_sha256(key, {}, info(label, tag.bytes()), 32));
}

}  // namespace

Bytes GroupSecretParams::encrypt_service_id(const ServiceIdBytes& id) const {
  // Only kinds 0 and 1 are accepted, the same kinds service_id_of_point accepts.
  if (id[0] > 1) fail(SignalErrorCodeInvalidArgument, "unknown service id kind");
  const Point M = service_id_point(id);
  // tag = a1·M and masked = a1·tag + M, with no randomness. The same identifier always gives the
  // same ciphertext within one group.
  const Point tag = M * a1;
  wire::Writer w;
  w.u8(kFmtServiceIdCiphertext);
  w.bytes(tag.bytes());
  w.bytes((tag * a1 + M).bytes());
  return w.take();
}

ServiceIdBytes GroupSecretParams::decrypt_service_id(ByteView ciphertext) const {
  require_len(ciphertext, kCiphertextLen, "service id ciphertext");
  // A wrong format byte stays a serialization error; any other parse failure below becomes
  // VerificationFailure.
  if (ciphertext[0] != kFmtServiceIdCiphertext)
    fail(SignalErrorCodeInvalidSerialization, "service id ciphertext: unknown format");
  CiphertextPoints c;
  try {
    c = service_id_ciphertext_points(ciphertext);
  } catch (const Error&) {
    refuse("the ciphertext is not a service id of this group");
  }
  // Undoes the encryption: masked - a1·tag = M.
  const Point M = c.masked - c.tag * a1;
  const auto id = service_id_of_point(M);
  // The recovered point must map back to an identifier and reproduce the tag. This refuses
  // ciphertexts from another group and ones with an altered masked half.
  if (!id || !(M * a1 == c.tag)) refuse("the ciphertext is not a service id of this group");
  return *id;
}

Bytes GroupSecretParams::encrypt_profile_key(ByteView profile_key, const Uuid& aci) const {
  if (profile_key.size() != kProfileKeyLen) fail(SignalErrorCodeInvalidArgument, "profile key must be 32 bytes");
  // tag = b1·H(aci, key) ties the ciphertext to the member, and the key is XORed with a stream
  // derived from that tag.
  const Point tag = profile_key_point(aci, profile_key) * b1;
  const SecretBytes ks = stream(profile_key_key, "brimsel zk profile key stream v1", tag);
  wire::Writer w;
  w.u8(kFmtProfileKeyCiphertext);
  w.bytes(tag.bytes());
  for (size_t i = 0; i < 32; ++i) w.u8(profile_key[i] ^ ks.data()[i]);
  return w.take();
}

Array<32> GroupSecretParams::decrypt_profile_key(ByteView ciphertext, const Uuid& aci) const {
  require_len(ciphertext, kCiphertextLen, "profile key ciphertext");
  auto r = reader(ciphertext, "profile key ciphertext", kFmtProfileKeyCiphertext);
  const Point tag = read_point(r);
  const ByteView x = r.take(32);
  const SecretBytes ks = stream(profile_key_key, "brimsel zk profile key stream v1", tag);
  Array<32> key{};
  for (size_t i = 0; i < 32; ++i) key[i] = x[i] ^ ks.data()[i];
  // The tag is recomputed from the recovered key and the given aci. A wrong aci, another group or
  // an altered byte changes it, and the call refuses.
  if (!(profile_key_point(aci, key) * b1 == tag)) refuse("the ciphertext is not this member's profile key in this group");
  return key;
}

Bytes GroupSecretParams::encrypt_blob(ByteView randomness, ByteView plaintext, uint32_t padding) const {
  if (randomness.size() != kRandomnessLen) fail(SignalErrorCodeInvalidArgument, "randomness must be 32 bytes");
  Bytes inner;
  // inner = plaintext ‖ padding zero bytes ‖ padding as 4 big-endian bytes. For example, 5
  // plaintext bytes with padding 3 give 12 bytes: the 5, three zeros, then 00 00 00 03.
  inner.reserve(plaintext.size() + padding + 4);
  append(inner, plaintext);
  inner.resize(inner.size() + padding, 0);
  for (int s = 24; s >= 0; s -= 8) inner.push_back(static_cast<uint8_t>(padding >> s));
  const SecretBytes secret_inner(std::move(inner));
  // The GCM nonce is the first 12 bytes of the caller's randomness.
  const Bytes nonce(randomness.begin(), randomness.begin() + 12);
  const uint8_t format = kFmtBlob;
  Bytes out{format};
  append(out, nonce);
  // The format byte is authenticated as associated data. The output is format ‖ nonce ‖ GCM
  // result.
  append(out, aes256_gcm_encrypt(blob_key, nonce, ByteView(&format, 1), secret_inner));
  return out;
}

Bytes GroupSecretParams::decrypt_blob(ByteView ciphertext) const {
  // 29 bytes is the format byte, the 12-byte nonce and the 16-byte GCM tag with nothing inside.
  if (ciphertext.size() < 1 + 12 + 16 || ciphertext[0] != kFmtBlob) refuse("not a group blob");
  auto plain = aes256_gcm_decrypt(blob_key, ciphertext.subspan(1, 12), ciphertext.subspan(0, 1), ciphertext.subspan(13));
  if (!plain) refuse("the blob does not decrypt under this group");
  SecretBytes inner(std::move(*plain));
  if (inner.size() < 4) refuse("group blob without its padding length");
  const size_t n = inner.size();
  const uint32_t padding = uint32_t(inner.data()[n - 4]) << 24 | uint32_t(inner.data()[n - 3]) << 16 |
                           uint32_t(inner.data()[n - 2]) << 8 | uint32_t(inner.data()[n - 1]);
  // Continuing the example, 12 inner bytes ending 00 00 00 03 give padding 3 and len 12 - 4 - 3 =
  // 5. A padding above n - 4 would reach before the start and is refused.
  if (padding > n - 4) refuse("group blob padding longer than the blob");
  const size_t len = n - 4 - padding;
  if (!std::all_of(inner.data() + len, inner.data() + n - 4, [](uint8_t v) { return v == 0; }))
    refuse("group blob padding is not zero");
  return Bytes(inner.data(), inner.data() + len);
}

// ---- profile keys ----

namespace {
// j depends only on the key and the aci, so profile_key_commitment and create_request_context
// produce the same J points for the same pair.
Scalar commitment_scalar(ByteView profile_key, const Uuid& aci) {
  return Scalar::hash("brimsel zk profile key commitment v1", concat(aci, profile_key));
}
void require_profile_key(ByteView k) {
  if (k.size() != kProfileKeyLen) fail(SignalErrorCodeInvalidArgument, "profile key must be 32 bytes");
}
}  // namespace

Bytes profile_key_commitment(ByteView profile_key, const Uuid& aci) {
  require_profile_key(profile_key);
  const Scalar j = commitment_scalar(profile_key, aci);
  wire::Writer w;
  w.u8(kFmtCommitment);
  // The commitment is (M2 + j·G_J1, j·G_J2, j·G_J3), the same points a request carries as J1..J3.
  w.bytes((profile_key_point(aci, profile_key) + Gj(0) * j).bytes());
  w.bytes((Gj(1) * j).bytes());
  w.bytes((Gj(2) * j).bytes());
  return w.take();
}

std::string profile_key_version(ByteView profile_key, const Uuid& aci) {
  require_profile_key(profile_key);
  // HKDF of the profile key with info label ‖ aci, 32 bytes written out as 64 lowercase hex
  // characters.
  const Bytes v = hkdf_sha256(profile_key, {}, info("brimsel zk profile key version v1", aci), 32);
  std::string out;
  char buf[3];
  for (uint8_t b : v) {
    std::snprintf(buf, sizeof buf, "%02x", b);
    out += buf;
  }
  return out;
}

Array<16> access_key(ByteView profile_key) {
  require_profile_key(profile_key);
  // The key the service admits sealed sends with: AES-256-GCM of 16 zero bytes under the profile
  // key with a zero nonce, the first 16 bytes of the ciphertext (the tag is dropped). The account
  // registers this value with the service, so every client must derive the same.
  const Bytes zeros(16, 0);
  const Bytes nonce(12, 0);
  const Bytes sealed = aes256_gcm_encrypt(profile_key, nonce, {}, zeros);
  Array<16> out{};
  std::copy(sealed.begin(), sealed.begin() + 16, out.begin());
  return out;
}

// ---- server parameters ----

namespace {
// Seven generators per credential system, each hashed from the system name plus a suffix, so the
// three systems share none.
CredentialSystem make_system(const std::string& name) {
  CredentialSystem s;
  s.name = name;
  s.Gw = Point::generator(name + " G_w");
  s.Gwp = Point::generator(name + " G_w'");
  s.Gx0 = Point::generator(name + " G_x0");
  s.Gx1 = Point::generator(name + " G_x1");
  s.GV = Point::generator(name + " G_V");
  for (int i = 0; i < 3; ++i) s.Gy[i] = Point::generator(name + " G_y" + std::to_string(i + 1));
  return s;
}
}  // namespace

const CredentialSystem& CredentialSystem::auth_pni() {
  static const CredentialSystem s = make_system("auth credential with pni");
  return s;
}
const CredentialSystem& CredentialSystem::auth_zkc() {
  static const CredentialSystem s = make_system("auth credential without pni");
  return s;
}
const CredentialSystem& CredentialSystem::profile_key() {
  static const CredentialSystem s = make_system("expiring profile key credential");
  return s;
}

// Seven independent random scalars.
MacKey MacKey::generate() {
  MacKey k;
  k.w = Scalar::random();
  k.wp = Scalar::random();
  k.x0 = Scalar::random();
  k.x1 = Scalar::random();
  for (auto& y : k.y) y = Scalar::random();
  return k;
}

MacPublic MacKey::public_key(const CredentialSystem& sys) const {
  MacPublic p;
  p.CW = sys.Gw * w + sys.Gwp * wp;
  p.I = sys.GV - sys.Gx0 * x0 - sys.Gx1 * x1;
  for (int i = 0; i < 3; ++i) p.I = p.I - sys.Gy[i] * y[i];
  return p;
}

// The expiration as 8 big-endian bytes hashed to a scalar h, so each expiration gets its own key
// k0 + k1·h.
Scalar endorsement_expiration_scalar(uint64_t expiration) {
  return Scalar::hash("brimsel zk endorsement expiration v1", be64(expiration));
}

// seconds·G_time for the system. A presentation shows that its committed attribute equals this
// point.
Point time_point(const CredentialSystem& sys, uint64_t seconds) {
  return Point::generator(sys.name + " time") * Scalar::from_u64(seconds);
}

namespace {
constexpr size_t kServerPublicUsed = 1 + 8 * 32;
}

ServerPublicParams ServerPublicParams::deserialize(ByteView b) {
  require_len(b, kServerPublicParamsLen, "server public params");
  auto r = reader(b, "server public params", kFmtServerPublicParams);
  ServerPublicParams p;
  for (MacPublic* m : {&p.auth_pni, &p.auth_zkc, &p.profile}) {
    m->CW = read_point(r);
    m->I = read_point(r);
  }
  p.K0 = read_point(r);
  p.K1 = read_point(r);
  read_zeros(r, kServerPublicParamsLen - kServerPublicUsed);
  r.end();
  return p;
}

Bytes ServerPublicParams::serialize() const {
  wire::Writer w;
  w.u8(kFmtServerPublicParams);
  for (const MacPublic* m : {&auth_pni, &auth_zkc, &profile}) {
    w.bytes(m->CW.bytes());
    w.bytes(m->I.bytes());
  }
  w.bytes(K0.bytes());
  w.bytes(K1.bytes());
  zeros(w, kServerPublicParamsLen - kServerPublicUsed);
  return w.take();
}

Point ServerPublicParams::endorsement_key(uint64_t expiration) const {
  // With K0 = k0·G and K1 = k1·G (as public_params sets them), this equals (k0 + k1·h)·G, the
  // public side of the secret endorsement_key.
  return K0 + K1 * endorsement_expiration_scalar(expiration);
}

ServerSecretParams ServerSecretParams::generate() {
  ServerSecretParams s;
  s.auth_pni = MacKey::generate();
  s.auth_zkc = MacKey::generate();
  s.profile = MacKey::generate();
  s.k0 = Scalar::random();
  s.k1 = Scalar::random();
  return s;
}

Bytes ServerSecretParams::serialize() const {
  wire::Writer w;
  w.u8(kFmtServerSecretParams);
  for (const MacKey* m : {&auth_pni, &auth_zkc, &profile}) {
    // Seven scalars per key in the order w, w', x0, x1, y1..y3, for three keys, then k0 and k1: 23
    // scalars after the format byte.
    for (const Scalar* s : {&m->w, &m->wp, &m->x0, &m->x1, &m->y[0], &m->y[1], &m->y[2]}) w.bytes(s->bytes());
  }
  w.bytes(k0.bytes());
  w.bytes(k1.bytes());
  return w.take();
}

ServerSecretParams ServerSecretParams::deserialize(ByteView b) {
  auto r = reader(b, "server secret params", kFmtServerSecretParams);
  ServerSecretParams s;
  for (MacKey* m : {&s.auth_pni, &s.auth_zkc, &s.profile}) {
    for (Scalar* v : {&m->w, &m->wp, &m->x0, &m->x1, &m->y[0], &m->y[1], &m->y[2]}) *v = read_scalar(r);
  }
  s.k0 = read_scalar(r);
  s.k1 = read_scalar(r);
  r.end();
  return s;
}

ServerPublicParams ServerSecretParams::public_params() const {
  ServerPublicParams p;
  p.auth_pni = auth_pni.public_key(CredentialSystem::auth_pni());
  p.auth_zkc = auth_zkc.public_key(CredentialSystem::auth_zkc());
  p.profile = profile.public_key(CredentialSystem::profile_key());
  p.K0 = Point::base_mul(k0);
  p.K1 = Point::base_mul(k1);
  return p;
}

Scalar ServerSecretParams::endorsement_key(uint64_t expiration) const {
  return k0 + k1 * endorsement_expiration_scalar(expiration);
}

// ---- profile key credentials ----

namespace {
// Used sizes: a request is 1 + 6·32 + 128 = 321 bytes (proof over 3 scalars) and a response 1 + 8
// + 4·32 + 288 = 425 (proof over 8). The rest up to each fixed length is reserved zeros.
constexpr size_t kRequestUsed = 1 + 6 * 32 + proof_length(3);
constexpr size_t kExpiringResponseUsed = 1 + 8 + 4 * 32 + proof_length(8);
// Context: format, aci, profile key, y and the whole serialized request.
constexpr size_t kContextUsed = 1 + 16 + 32 + 32 + kRequestLen;
}  // namespace

ProfileKeyRequest ProfileKeyRequest::deserialize(ByteView b) {
  require_len(b, kRequestLen, "profile key credential request");
  auto r = reader(b, "profile key credential request", kFmtRequest);
  ProfileKeyRequest q;
  for (Point* p : {&q.Y, &q.D1, &q.D2, &q.J1, &q.J2, &q.J3}) *p = read_point(r);
  const ByteView proof = r.take(proof_length(3));
  q.proof.assign(proof.begin(), proof.end());
  read_zeros(r, kRequestLen - kRequestUsed);
  r.end();
  return q;
}

Bytes ProfileKeyRequest::serialize() const {
  wire::Writer w;
  w.u8(kFmtRequest);
  for (const Point* p : {&Y, &D1, &D2, &J1, &J2, &J3}) w.bytes(p->bytes());
  w.bytes(proof);
  zeros(w, kRequestLen - kRequestUsed);
  return w.take();
}

// Scalars: y (the client's key), r (the encryption's), j (the commitment's).
Statement request_statement(const ProfileKeyRequest& q) {
  const Point G = Point::base();
  // Three scalars y, r, j, in the order create_request_context passes them as the witness.
  Statement st{"profile key credential request", 3, {}};
  st.add(q.Y, {{0, G}});
  st.add(q.D1, {{1, G}});
  // D2 = r·Y + M2 and J1 = M2 + j·G_J1, so D2 - J1 = r·Y - j·G_J1. This ties the encrypted point
  // to the committed one without exposing M2.
  st.add(q.D2 - q.J1, {{1, q.Y}, {2, neg(Gj(0))}});
  st.add(q.J2, {{2, Gj(1)}});
  st.add(q.J3, {{2, Gj(2)}});
  return st;
}

// The message is the aci's 16 bytes, so a request proof does not carry over to another aci.
Bytes request_message(const Uuid& aci) { return Bytes(aci.begin(), aci.end()); }

ExpiringResponse ExpiringResponse::deserialize(ByteView b) {
  require_len(b, kExpiringResponseLen, "expiring profile key credential response");
  auto r = reader(b, "expiring profile key credential response", kFmtExpiringResponse);
  ExpiringResponse e;
  e.expiration = r.u64();
  e.t = read_scalar(r);
  e.U = read_point(r);
  e.R1 = read_point(r);
  e.R2 = read_point(r);
  const ByteView proof = r.take(proof_length(8));
  e.proof.assign(proof.begin(), proof.end());
  read_zeros(r, kExpiringResponseLen - kExpiringResponseUsed);
  r.end();
  return e;
}

Bytes ExpiringResponse::serialize() const {
  wire::Writer w;
  w.u8(kFmtExpiringResponse);
  w.u64(expiration);
  w.bytes(t.bytes());
  w.bytes(U.bytes());
  w.bytes(R1.bytes());
  w.bytes(R2.bytes());
  w.bytes(proof);
  zeros(w, kExpiringResponseLen - kExpiringResponseUsed);
  return w.take();
}

// Scalars: w, w', x0, x1, y1, y2, y3, rho.
Statement expiring_issuance_statement(const MacPublic& key, const ProfileKeyRequest& q, const Point& M1,
                                      const ExpiringResponse& e) {
  const CredentialSystem& sys = CredentialSystem::profile_key();
  const Point G = Point::base();
  // The expiration becomes the third attribute as a time point.
  const Point M3 = time_point(sys, e.expiration);
  Statement st{"expiring profile key credential issuance", 8, {}};
  st.add(key.CW, {{0, sys.Gw}, {1, sys.Gwp}});
  st.add(sys.GV - key.I, {{2, sys.Gx0}, {3, sys.Gx1}, {4, sys.Gy[0]}, {5, sys.Gy[1]}, {6, sys.Gy[2]}});
  // R1 = ρ·G + y2·D1.
  st.add(e.R1, {{7, G}, {5, q.D1}});
  // R2 = ρ·Y + w·G_w + x0·U + x1·t·U + y1·M1 + y2·D2 + y3·M3. Because D2 holds M2 under Y, the
  // client can remove the blinding with y.
  st.add(e.R2, {{7, q.Y}, {0, sys.Gw}, {2, e.U}, {3, e.U * e.t}, {4, M1}, {5, q.D2}, {6, M3}});
  return st;
}

// Binds the whole serialized request and the 8-byte expiration.
Bytes expiring_issuance_message(ByteView request, uint64_t expiration) { return concat(request, be64(expiration)); }

namespace {
struct RequestContext {
  Uuid aci{};
  SecretArray<32> profile_key;
  Scalar y;
  Bytes request;
  static RequestContext deserialize(ByteView b) {
    require_len(b, kRequestContextLen, "profile key credential request context");
    auto r = reader(b, "profile key credential request context", kFmtRequestContext);
    RequestContext c;
    c.aci = read_uuid(r);
    c.profile_key = SecretArray<32>(r.take(32));
    c.y = read_scalar(r);
    const ByteView req = r.take(kRequestLen);
    c.request.assign(req.begin(), req.end());
    read_zeros(r, kRequestContextLen - kContextUsed);
    r.end();
    const ProfileKeyRequest q = ProfileKeyRequest::deserialize(c.request);
    // The stored y must be the secret behind the request's Y, so a context with mismatched parts
    // is refused.
    if (!(q.Y == Point::base_mul(c.y))) r.bad("the key does not match the request");
    return c;
  }
};
}  // namespace

Bytes create_request_context(const ServerPublicParams&, const Uuid& aci, ByteView profile_key, ByteView randomness) {
  require_profile_key(profile_key);
  if (randomness.size() != kRandomnessLen) fail(SignalErrorCodeInvalidArgument, "randomness must be 32 bytes");
  // y and r come from the same randomness under different labels; the proof randomness below uses
  // a third label.
  const Scalar y = Scalar::hash("brimsel zk request key v1", randomness);
  const Scalar r = Scalar::hash("brimsel zk request blinding v1", randomness);
  const Scalar j = commitment_scalar(profile_key, aci);
  const Point G = Point::base();
  const Point M2 = profile_key_point(aci, profile_key);
  ProfileKeyRequest q;
  q.Y = G * y;
  q.D1 = G * r;
  // M2 encrypted under Y: D1 = r·G, D2 = r·Y + M2.
  q.D2 = q.Y * r + M2;
  q.J1 = M2 + Gj(0) * j;
  q.J2 = Gj(1) * j;
  q.J3 = Gj(2) * j;
  q.proof = prove(request_statement(q), {y, r, j}, request_message(aci),
                  proof_randomness("brimsel zk request proof v1", randomness));

  wire::Writer w;
  w.u8(kFmtRequestContext);
  w.bytes(aci);
  w.bytes(profile_key);
  w.bytes(y.bytes());
  w.bytes(q.serialize());
  zeros(w, kRequestContextLen - kContextUsed);
  return w.take();
}

Bytes request_of_context(ByteView context) { return RequestContext::deserialize(context).request; }

void check_expiring_response(ByteView response) { (void)ExpiringResponse::deserialize(response); }

Bytes receive_expiring_credential(const ServerPublicParams& spp, ByteView context, ByteView response, uint64_t now) {
  const RequestContext c = RequestContext::deserialize(context);
  const ProfileKeyRequest q = ProfileKeyRequest::deserialize(c.request);
  const ExpiringResponse e = ExpiringResponse::deserialize(response);
  // The expiration must be a whole number of days, after now and at most 7 days later. With now =
  // 10·kDay + 5, 17·kDay passes (difference 7·kDay - 5) and 18·kDay fails.
  if (e.expiration % kDay != 0 || e.expiration <= now || e.expiration - now > 7 * kDay)
    refuse("credential expiration out of range");
  // With an identity U, the x0·U and x1·t·U terms would vanish from V.
  if (e.U.is_identity()) refuse("degenerate credential");
  // The first attribute is the member's ACI point; the profile key attribute reached the service
  // only inside D2.
  const Point M1 = service_id_point(aci_fixed(c.aci));
  if (!verify(expiring_issuance_statement(spp.profile, q, M1, e), e.proof,
              expiring_issuance_message(c.request, e.expiration)))
    refuse("the credential was not issued with the service's key");
  ExpiringCredential cred;
  cred.aci = c.aci;
  std::copy(c.profile_key.bytes.begin(), c.profile_key.bytes.end(), cred.profile_key.begin());
  cred.expiration = e.expiration;
  cred.t = e.t;
  cred.U = e.U;
  // R2 - y·R1: ρ·Y - y·ρ·G cancels since Y = y·G, and y2·D2 - y·y2·D1 = y2·M2. That leaves V =
  // w·G_w + x0·U + x1·t·U + y1·M1 + y2·M2 + y3·M3.
  cred.V = e.R2 - e.R1 * c.y;
  return cred.serialize();
}

ExpiringCredential ExpiringCredential::deserialize(ByteView b) {
  require_len(b, kExpiringCredentialLen, "expiring profile key credential");
  auto r = reader(b, "expiring profile key credential", kFmtExpiringCredential);
  ExpiringCredential c;
  c.aci = read_uuid(r);
  c.profile_key = r.array<32>();
  c.expiration = r.u64();
  c.t = read_scalar(r);
  c.U = read_point(r);
  c.V = read_point(r);
  r.end();
  return c;
}

Bytes ExpiringCredential::serialize() const {
  wire::Writer w;
  w.u8(kFmtExpiringCredential);
  w.bytes(aci);
  w.bytes(profile_key);
  w.u64(expiration);
  w.bytes(t.bytes());
  w.bytes(U.bytes());
  w.bytes(V.bytes());
  return w.take();
}

// ---- auth credentials ----

namespace {
// A response uses 1 + 8 + 96 + 256 = 361 bytes (proof over 7). A credential uses 1 + 16 + 32 + 8 +
// 96 = 153, where the 32 hold either the second point or the PNI plus 16 zeros.
constexpr size_t kAuthResponseUsed = 1 + 8 + 3 * 32 + proof_length(7);
constexpr size_t kAuthCredentialUsed = 1 + 16 + 32 + 8 + 3 * 32;
}  // namespace

AuthResponse AuthResponse::deserialize(ByteView b) {
  require_len(b, kAuthResponseLen, "auth credential response");
  wire::Reader r(b, SignalErrorCodeInvalidSerialization, "auth credential response");
  AuthResponse a;
  const uint8_t format = r.u8();
  if (format != kFmtAuthPniResponse && format != kFmtAuthZkcResponse) r.bad("unknown format");
  // The format byte alone tells the pni-less kind from the other.
  a.zkc = format == kFmtAuthZkcResponse;
  a.redemption_time = r.u64();
  a.t = read_scalar(r);
  a.U = read_point(r);
  a.V = read_point(r);
  const ByteView proof = r.take(proof_length(7));
  a.proof.assign(proof.begin(), proof.end());
  read_zeros(r, kAuthResponseLen - kAuthResponseUsed);
  r.end();
  return a;
}

Bytes AuthResponse::serialize() const {
  wire::Writer w;
  w.u8(zkc ? kFmtAuthZkcResponse : kFmtAuthPniResponse);
  w.u64(redemption_time);
  w.bytes(t.bytes());
  w.bytes(U.bytes());
  w.bytes(V.bytes());
  w.bytes(proof);
  zeros(w, kAuthResponseLen - kAuthResponseUsed);
  return w.take();
}

std::array<Point, 3> auth_attributes(const CredentialSystem& sys, const Uuid& aci, const Point& second,
                                     uint64_t redemption_time) {
  // Attributes: the ACI point, the second attribute (PNI point or salted hash) and the redemption
  // time point.
  return {service_id_point(aci_fixed(aci)), second, time_point(sys, redemption_time)};
}

// Scalars: w, w', x0, x1, y1, y2, y3.
Statement auth_issuance_statement(const CredentialSystem& sys, const MacPublic& key, const std::array<Point, 3>& M,
                                  const Scalar& t, const Point& U, const Point& V) {
  Statement st{sys.name + " issuance", 7, {}};
  st.add(key.CW, {{0, sys.Gw}, {1, sys.Gwp}});
  st.add(sys.GV - key.I, {{2, sys.Gx0}, {3, sys.Gx1}, {4, sys.Gy[0]}, {5, sys.Gy[1]}, {6, sys.Gy[2]}});
  // V = w·G_w + x0·U + x1·t·U + Σ y_i·M_i. The first two equations tie these scalars to the
  // published CW and I.
  st.add(V, {{0, sys.Gw}, {2, U}, {3, U * t}, {4, M[0]}, {5, M[1]}, {6, M[2]}});
  return st;
}

Bytes auth_issuance_message(bool zkc, const Uuid& aci, const Point& second, uint64_t redemption_time) {
  // Kind byte ‖ aci ‖ second point ‖ time, so a proof for one kind, member or time does not verify
  // for another.
  return concat(Bytes{static_cast<uint8_t>(zkc ? 1 : 0)}, aci, second.bytes(), be64(redemption_time));
}

void check_auth_response(ByteView response) { (void)AuthResponse::deserialize(response); }

namespace {
Bytes receive_auth(const ServerPublicParams& spp, bool zkc, const Uuid& aci, const Uuid& pni, const Point& second,
                   uint64_t redemption_time, ByteView response) {
  const AuthResponse a = AuthResponse::deserialize(response);
  // The response must match the kind and redemption time the caller expects.
  if (a.zkc != zkc) refuse("auth credential response of the other kind");
  if (a.redemption_time != redemption_time) refuse("auth credential response for another redemption time");
  if (a.U.is_identity()) refuse("degenerate credential");
  const CredentialSystem& sys = zkc ? CredentialSystem::auth_zkc() : CredentialSystem::auth_pni();
  const MacPublic& key = zkc ? spp.auth_zkc : spp.auth_pni;
  const auto M = auth_attributes(sys, aci, second, redemption_time);
  if (!verify(auth_issuance_statement(sys, key, M, a.t, a.U, a.V), a.proof,
              auth_issuance_message(zkc, aci, second, redemption_time)))
    refuse("the credential was not issued with the service's key");
  AuthCredential c;
  c.zkc = zkc;
  c.aci = aci;
  c.pni = pni;
  if (zkc) c.zkc_second = second;
  c.redemption_time = redemption_time;
  c.t = a.t;
  c.U = a.U;
  c.V = a.V;
  return c.serialize();
}
}  // namespace

Bytes receive_auth_credential_pni(const ServerPublicParams& spp, const Uuid& aci, const Uuid& pni,
                                  uint64_t redemption_time, ByteView response) {
  // With a PNI, the second attribute is the PNI's identifier point.
  return receive_auth(spp, false, aci, pni, service_id_point(pni_fixed(pni)), redemption_time, response);
}

Bytes receive_auth_credential_zkc(const ServerPublicParams& spp, const Uuid& aci, ByteView salt,
                                  uint64_t redemption_time, ByteView response) {
  // Without a PNI, the credential stores a zero PNI and keeps the salted point.
  return receive_auth(spp, true, aci, Uuid{}, zkc_point(aci, salt), redemption_time, response);
}

AuthCredential AuthCredential::deserialize(ByteView b) {
  require_len(b, kAuthCredentialLen, "auth credential");
  wire::Reader r(b, SignalErrorCodeInvalidSerialization, "auth credential");
  AuthCredential c;
  const uint8_t format = r.u8();
  if (format != kFmtAuthPniCredential && format != kFmtAuthZkcCredential) r.bad("unknown format");
  c.zkc = format == kFmtAuthZkcCredential;
  c.aci = read_uuid(r);
  // The 32 bytes after the aci hold the second point in the pni-less kind, otherwise the PNI
  // followed by 16 zero bytes.
  if (c.zkc) {
    c.zkc_second = read_point(r);
  } else {
    c.pni = read_uuid(r);
    read_zeros(r, 16);
  }
  c.redemption_time = r.u64();
  c.t = read_scalar(r);
  c.U = read_point(r);
  c.V = read_point(r);
  read_zeros(r, kAuthCredentialLen - kAuthCredentialUsed);
  r.end();
  return c;
}

Bytes AuthCredential::serialize() const {
  wire::Writer w;
  w.u8(zkc ? kFmtAuthZkcCredential : kFmtAuthPniCredential);
  w.bytes(aci);
  if (zkc) {
    w.bytes(zkc_second.bytes());
  } else {
    w.bytes(pni);
    zeros(w, 16);
  }
  w.u64(redemption_time);
  w.bytes(t.bytes());
  w.bytes(U.bytes());
  w.bytes(V.bytes());
  zeros(w, kAuthCredentialLen - kAuthCredentialUsed);
  return w.take();
}

// ---- presentations ----

namespace {

void write_commitments(wire::Writer& w, const Commitments& c) {
  for (const Point* p : {&c.Cx0, &c.Cx1, &c.CV, &c.Cy[0], &c.Cy[1], &c.Cy[2]}) w.bytes(p->bytes());
}

Commitments read_commitments(wire::Reader& r) {
  Commitments c;
  for (Point* p : {&c.Cx0, &c.Cx1, &c.CV, &c.Cy[0], &c.Cy[1], &c.Cy[2]}) *p = read_point(r);
  return c;
}

Bytes read_bytes(wire::Reader& r, size_t n) {
  const ByteView v = r.take(n);
  return Bytes(v.begin(), v.end());
}

// The commitments of a credential (t, U, V over the attributes M) with the blinding scalar z.
Commitments commit(const CredentialSystem& sys, const Scalar& z, const Scalar& t, const Point& U, const Point& V,
                   const std::array<Point, 3>& M) {
  Commitments c;
  // C_x0 = z·G_x0 + U, C_x1 = z·G_x1 + t·U, C_V = z·G_V + V and C_y_i = z·G_y_i + M_i. Every
  // credential value is hidden by the same z.
  c.Cx0 = sys.Gx0 * z + U;
  c.Cx1 = sys.Gx1 * z + U * t;
  c.CV = sys.GV * z + V;
  for (int i = 0; i < 3; ++i) c.Cy[i] = sys.Gy[i] * z + M[i];
  return c;
}

// The equations every presentation has: Z = z I and C_x1 = t C_x0 + z0 G_x0 + z G_x1, with z as scalar 0,
// t as 1 and z0 = -z t as 2.
void mac_equations(Statement& st, const CredentialSystem& sys, const MacPublic& key, const Commitments& c,
                   const Point& Z) {
  st.add(Z, {{0, key.I}});
  // With z0 = -z·t, t·C_x0 + z0·G_x0 + z·G_x1 = t·U + z·G_x1 = C_x1.
  st.add(c.Cx1, {{1, c.Cx0}, {2, sys.Gx0}, {0, sys.Gx1}});
}

// Shows that the masked half of a service id ciphertext is a1 * its tag + (the attribute committed in Cy):
// X - Cy = a1 T - z G_y, with z as scalar 0 and a1 as scalar 3.
void masked_equation(Statement& st, const CiphertextPoints& c, const Point& Cy, const Point& Gy) {
  // masked = a1·tag + M and C_y = z·G_y + M, so masked - C_y = a1·tag - z·G_y.
  st.add(c.masked - Cy, {{3, c.tag}, {0, neg(Gy)}});
}

// Shows that `tag` = k * (the attribute committed in Cy) where P = k * G is a group's public parameter,
// with k as scalar `kv` and -k z as scalar `kz`.
void ciphertext_equations(Statement& st, const Point& tag, const Point& Cy, const Point& Gy, const Point& P,
                          const Point& G, size_t kv, size_t kz) {
  // P = k·G.
  st.add(P, {{kv, G}});
  // k·C_y + kz·G_y = k·M once kz = -k·z.
  st.add(tag, {{kv, Cy}, {kz, Gy}});
  // 0 = z·P + kz·G with P = k·G forces kz = -k·z; without this equation kz would be unconstrained.
  st.add(Point(), {{0, P}, {kz, G}});
}

}  // namespace

Point server_Z(const CredentialSystem& sys, const MacKey& key, const Commitments& c) {
  // Needs the MAC key and only the commitments. The presentations here build their statements with
  // Z = z·I.
  Point Z = c.CV - key.W(sys) - c.Cx0 * key.x0 - c.Cx1 * key.x1;
  for (int i = 0; i < 3; ++i) Z = Z - c.Cy[i] * key.y[i];
  return Z;
}

// The group's public parameters precede the body, binding the presentation to one group.
Bytes presentation_message(const GroupPublicParams& group, ByteView body) { return concat(group.serialize(), body); }

AuthPresentation AuthPresentation::deserialize(ByteView b) {
  wire::Reader r(b, SignalErrorCodeInvalidSerialization, "auth credential presentation");
  AuthPresentation p;
  const uint8_t format = r.u8();
  if (format != kFmtAuthPniPresentation && format != kFmtAuthZkcPresentation) r.bad("unknown format");
  p.zkc = format == kFmtAuthZkcPresentation;
  p.redemption_time = r.u64();
  // Each ciphertext is parsed here so malformed points are refused at deserialization; only the
  // bytes are kept.
  p.aci_ciphertext = read_bytes(r, kCiphertextLen);
  (void)service_id_ciphertext_points(p.aci_ciphertext);
  if (!p.zkc) {
    p.pni_ciphertext = read_bytes(r, kCiphertextLen);
    (void)service_id_ciphertext_points(p.pni_ciphertext);
  }
  p.c = read_commitments(r);
  // Five proof scalars for both auth kinds; the PNI kind adds equations, not scalars.
  p.proof = read_bytes(r, proof_length(5));
  r.end();
  return p;
}

Bytes AuthPresentation::serialize_body() const {
  wire::Writer w;
  w.u8(zkc ? kFmtAuthZkcPresentation : kFmtAuthPniPresentation);
  w.u64(redemption_time);
  w.bytes(aci_ciphertext);
  if (!zkc) w.bytes(pni_ciphertext);
  write_commitments(w, c);
  return w.take();
}

Bytes AuthPresentation::serialize() const { return concat(serialize_body(), proof); }

ProfileKeyPresentation ProfileKeyPresentation::deserialize(ByteView b) {
  auto r = reader(b, "profile key credential presentation", kFmtProfileKeyPresentation);
  ProfileKeyPresentation p;
  p.expiration = r.u64();
  p.uid_ciphertext = read_bytes(r, kCiphertextLen);
  (void)service_id_ciphertext_points(p.uid_ciphertext);
  p.profile_key_ciphertext = read_bytes(r, kCiphertextLen);
  {
    // Only the tag is parsed; the remaining 32 bytes are the masked key.
    auto pr = reader(p.profile_key_ciphertext, "profile key ciphertext", kFmtProfileKeyCiphertext);
    (void)read_point(pr);
  }
  p.c = read_commitments(r);
  p.proof = read_bytes(r, proof_length(7));
  r.end();
  return p;
}

Bytes ProfileKeyPresentation::serialize_body() const {
  wire::Writer w;
  w.u8(kFmtProfileKeyPresentation);
  w.u64(expiration);
  w.bytes(uid_ciphertext);
  w.bytes(profile_key_ciphertext);
  write_commitments(w, c);
  return w.take();
}

Bytes ProfileKeyPresentation::serialize() const { return concat(serialize_body(), proof); }

// Scalars: z, t, z0, a1, -a1 z.
Statement auth_presentation_statement(const CredentialSystem& sys, const MacPublic& key,
                                      const GroupPublicParams& group, const AuthPresentation& p, const Point& Z) {
  Statement st{sys.name + " presentation", 5, {}};
  mac_equations(st, sys, key, p.c, Z);
  const CiphertextPoints aci = service_id_ciphertext_points(p.aci_ciphertext);
  // Scalars 3 and 4 are a1 and -a1·z: A = a1·G_A and the ACI tag = a1·M0.
  ciphertext_equations(st, aci.tag, p.c.Cy[0], sys.Gy[0], group.A, Ga(), 3, 4);
  masked_equation(st, aci, p.c.Cy[0], sys.Gy[0]);
  if (!p.zkc) {
    const CiphertextPoints pni = service_id_ciphertext_points(p.pni_ciphertext);
    // The PNI tag = a1·M1 reuses scalars 3 and 4, so one a1 covers both ciphertexts.
    st.add(pni.tag, {{3, p.c.Cy[1]}, {4, sys.Gy[1]}});
    masked_equation(st, pni, p.c.Cy[1], sys.Gy[1]);
  }
  // C_y2 - time = z·G_y2, so the third attribute is exactly the redemption time point.
  st.add(p.c.Cy[2] - time_point(sys, p.redemption_time), {{0, sys.Gy[2]}});
  return st;
}

// Scalars: z, t, z0, a1, -a1 z, b1, -b1 z.
Statement profile_presentation_statement(const CredentialSystem& sys, const MacPublic& key,
                                         const GroupPublicParams& group, const ProfileKeyPresentation& p,
                                         const Point& Z) {
  Statement st{sys.name + " presentation", 7, {}};
  mac_equations(st, sys, key, p.c, Z);
  const CiphertextPoints uid = service_id_ciphertext_points(p.uid_ciphertext);
  ciphertext_equations(st, uid.tag, p.c.Cy[0], sys.Gy[0], group.A, Ga(), 3, 4);
  masked_equation(st, uid, p.c.Cy[0], sys.Gy[0]);
  auto pr = reader(p.profile_key_ciphertext, "profile key ciphertext", kFmtProfileKeyCiphertext);
  // Same pattern with b1 and -b1·z as scalars 5 and 6, against B = b1·G_B and the profile key tag
  // = b1·M1.
  ciphertext_equations(st, read_point(pr), p.c.Cy[1], sys.Gy[1], group.B, Gb(), 5, 6);
  st.add(p.c.Cy[2] - time_point(sys, p.expiration), {{0, sys.Gy[2]}});
  return st;
}

namespace {
struct Blinding {
  Scalar z;
  SecretArray<32> proof_randomness;
};
Blinding blinding(ByteView randomness) {
  if (randomness.size() != kRandomnessLen) fail(SignalErrorCodeInvalidArgument, "randomness must be 32 bytes");
  Blinding b;
  // z and the proof randomness come from one 32-byte input under two labels.
  b.z = Scalar::hash("brimsel zk presentation blinding v1", randomness);
  b.proof_randomness = proof_randomness("brimsel zk presentation proof v1", randomness);
  return b;
}
}  // namespace

Bytes create_auth_presentation(const ServerPublicParams& spp, ByteView randomness, const GroupSecretParams& group,
                               ByteView credential) {
  const AuthCredential cred = AuthCredential::deserialize(credential);
  const Blinding bl = blinding(randomness);
  const CredentialSystem& sys = cred.zkc ? CredentialSystem::auth_zkc() : CredentialSystem::auth_pni();
  const MacPublic& key = cred.zkc ? spp.auth_zkc : spp.auth_pni;
  // The second attribute is recomputed for the PNI kind and taken from the credential otherwise.
  const Point second = cred.zkc ? cred.zkc_second : service_id_point(pni_fixed(cred.pni));
  const auto M = auth_attributes(sys, cred.aci, second, cred.redemption_time);

  AuthPresentation p;
  p.zkc = cred.zkc;
  p.redemption_time = cred.redemption_time;
  p.aci_ciphertext = group.encrypt_service_id(aci_fixed(cred.aci));
  if (!cred.zkc) p.pni_ciphertext = group.encrypt_service_id(pni_fixed(cred.pni));
  p.c = commit(sys, bl.z, cred.t, cred.U, cred.V, M);
  const Statement st = auth_presentation_statement(sys, key, group.pub, p, key.I * bl.z);
  const Bytes body = p.serialize_body();
  // Witness order z, t, z0 = -z·t, a1, -a1·z, matching auth_presentation_statement.
  p.proof = prove(st, {bl.z, cred.t, -(bl.z * cred.t), group.a1, -(group.a1 * bl.z)},
                  presentation_message(group.pub, body), bl.proof_randomness);
  return p.serialize();
}

Bytes create_profile_key_presentation(const ServerPublicParams& spp, ByteView randomness,
                                      const GroupSecretParams& group, ByteView credential) {
  const ExpiringCredential cred = ExpiringCredential::deserialize(credential);
  const Blinding bl = blinding(randomness);
  const CredentialSystem& sys = CredentialSystem::profile_key();
  // Attributes: the ACI point, the profile key point and the expiration time point.
  const std::array<Point, 3> M = {service_id_point(aci_fixed(cred.aci)), profile_key_point(cred.aci, cred.profile_key),
                                  time_point(sys, cred.expiration)};
  ProfileKeyPresentation p;
  p.expiration = cred.expiration;
  p.uid_ciphertext = group.encrypt_service_id(aci_fixed(cred.aci));
  p.profile_key_ciphertext = group.encrypt_profile_key(cred.profile_key, cred.aci);
  p.c = commit(sys, bl.z, cred.t, cred.U, cred.V, M);
  const Statement st = profile_presentation_statement(sys, spp.profile, group.pub, p, spp.profile.I * bl.z);
  const Bytes body = p.serialize_body();
  // The witness adds b1 and -b1·z as scalars 5 and 6.
  p.proof = prove(st,
                  {bl.z, cred.t, -(bl.z * cred.t), group.a1, -(group.a1 * bl.z), group.b1, -(group.b1 * bl.z)},
                  presentation_message(group.pub, body), bl.proof_randomness);
  return p.serialize();
}

// ---- group send endorsements ----

EndorsementsResponse EndorsementsResponse::deserialize(ByteView b) {
  auto r = reader(b, "group send endorsements response", kFmtEndorsementsResponse);
  EndorsementsResponse e;
  e.expiration = r.u64();
  const uint32_t n = r.u32();
  // A count that the remaining bytes cannot hold is refused before reserve, so it never drives a
  // large allocation.
  if (n > (r.remaining() / 32)) r.bad("truncated");
  e.endorsements.reserve(n);
  for (uint32_t i = 0; i < n; ++i) e.endorsements.push_back(read_point(r));
  e.proof = read_bytes(r, proof_length(1));
  r.end();
  return e;
}

Bytes EndorsementsResponse::serialize() const {
  wire::Writer w;
  w.u8(kFmtEndorsementsResponse);
  w.u64(expiration);
  w.u32(static_cast<uint32_t>(endorsements.size()));
  for (const auto& p : endorsements) w.bytes(p.bytes());
  w.bytes(proof);
  return w.take();
}

// Scalar: k_e.
Statement endorsements_statement(const Point& key, const std::vector<Point>& tags, const std::vector<Point>& ends) {
  Statement st{"group send endorsements", 1, {}};
  st.add(key, {{0, Point::base()}});
  // E_i = k_e·T_i for each member, all with the one scalar k_e behind key = k_e·G.
  for (size_t i = 0; i < tags.size(); ++i) st.add(ends.at(i), {{0, tags[i]}});
  return st;
}

Bytes endorsements_message(uint64_t expiration) { return be64(expiration); }

std::vector<Bytes> receive_endorsements(ByteView response, const std::vector<ServiceIdBytes>& members,
                                        const ServiceIdBytes& local_user, uint64_t now,
                                        const GroupSecretParams& group, const ServerPublicParams& spp) {
  const EndorsementsResponse e = EndorsementsResponse::deserialize(response);
  if (e.expiration % kDay != 0 || e.expiration <= now || e.expiration - now > 7 * kDay)
    refuse("endorsement expiration out of range");
  // Endorsements pair with members by position.
  if (e.endorsements.size() != members.size()) refuse("endorsements for another number of members");
  std::vector<Point> tags;
  tags.reserve(members.size());
  for (const auto& m : members) {
    if (m[0] > 1) fail(SignalErrorCodeInvalidArgument, "unknown service id kind");
    // Each tag is a1·M, the same tag encrypt_service_id produces for that identifier.
    tags.push_back(service_id_point(m) * group.a1);
  }
  if (!verify(endorsements_statement(spp.endorsement_key(e.expiration), tags, e.endorsements), e.proof,
              endorsements_message(e.expiration)))
    refuse("the endorsements were not issued for these members with the service's key");
  std::vector<Bytes> out;
  out.reserve(members.size() + 1);
  Point combined;
  for (size_t i = 0; i < members.size(); ++i) {
    out.push_back(serialize_endorsement(e.endorsements[i]));
    // The final entry sums every member other than local_user; all entries equal to local_user are
    // left out.
    if (members[i] != local_user) combined = combined + e.endorsements[i];
  }
  out.push_back(serialize_endorsement(combined));
  return out;
}

Point endorsement_point(ByteView endorsement) {
  require_len(endorsement, 33, "group send endorsement");
  auto r = reader(endorsement, "group send endorsement", kFmtEndorsement);
  return read_point(r);
}

Bytes serialize_endorsement(const Point& p) { return concat(Bytes{kFmtEndorsement}, p.bytes()); }

Bytes combine_endorsements(const std::vector<Bytes>& endorsements) {
  Point sum;
  // The sum starts at the identity, so an empty list gives the identity's endorsement.
  for (const auto& e : endorsements) sum = sum + endorsement_point(e);
  return serialize_endorsement(sum);
}

Bytes remove_endorsement(ByteView endorsement, ByteView other) {
  // A point difference, undoing one term of a combination.
  return serialize_endorsement(endorsement_point(endorsement) - endorsement_point(other));
}

Array<32> token_of_point(const Point& p) {
  return sha256(concat(text_bytes("brimsel zk group send token v1"), p.bytes()));
}

Bytes endorsement_to_token(ByteView endorsement, const GroupSecretParams& group) {
  // Multiplying by a1⁻¹ turns k_e·a1·M into k_e·M, removing the group's a1 (sums likewise).
  const Point p = endorsement_point(endorsement) * group.a1.invert();
  return concat(Bytes{kFmtToken}, token_of_point(p));
}

void check_token(ByteView token) {
  if (token.size() != 33 || token[0] != kFmtToken) fail(SignalErrorCodeInvalidSerialization, "not a group send token");
}

Bytes token_to_full_token(ByteView token, uint64_t expiration) {
  check_token(token);
  // 41 bytes: full-token format byte, the 32-byte token, then the 8-byte big-endian expiration.
  return concat(Bytes{kFmtFullToken}, token.subspan(1), be64(expiration));
}

FullToken FullToken::deserialize(ByteView b) {
  require_len(b, 41, "group send full token");
  auto r = reader(b, "group send full token", kFmtFullToken);
  FullToken t;
  t.token = r.array<32>();
  t.expiration = r.u64();
  r.end();
  return t;
}

}  // namespace brimsel::native::zk
