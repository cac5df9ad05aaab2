// Account keys, the contact-discovery enclave client and username hashes.
#include <algorithm>

#include "account/account_keys.h"
#include "account/username.h"
#include "ffi/account_handles.h"
#include "runtime/ffi.h"

using namespace brimsel::native;

namespace {

// Reads a pointer to an exact N-byte array as a view. The length comes from the type, so null is
// the only check needed, and `what` names the argument in the error text.
template <size_t N>
ByteView fixed(const uint8_t (*in)[N], const char* what) {
  if (in == nullptr) fail(SignalErrorCodeNullParameter, std::string("null ") + what);
  return ByteView(*in, N);
}

// Writes a value of exactly N bytes into a result slot (cleared first, filled only on success).
template <size_t N, class F>
SignalFfiError* fill(uint8_t (*out)[N], F&& derive) {
  // Everything runs inside ffi::run, so a fail() here or inside derive comes back as the returned
  // error instead of crossing into C.
  return ffi::run([&] {
    if (out == nullptr) fail(SignalErrorCodeNullParameter, "null result slot");
    // The slot is zeroed before derive runs. If derivation fails, the caller finds zeros rather
    // than stale or partial bytes.
    std::fill(std::begin(*out), std::end(*out), 0);
    const auto value = derive();
    // This only compiles when derive returns an object whose size is exactly N, such as a byte
    // array of the slot's length.
    static_assert(sizeof(value) == N, "result of the slot's length");
    std::copy(value.data(), value.data() + N, *out);
  });
}

// The pool text for one derivation; the copy is wiped afterwards (the pool is a secret).
class PoolText {
 public:
  // ffi::text copies the C string into text_, which gives this class its own copy to wipe.
  explicit PoolText(const char* pool) : text_(ffi::text(pool, "account entropy pool")) {}
  // Copying is deleted, so each PoolText holds a single copy and wipes it exactly once, in the
  // destructor.
  PoolText(const PoolText&) = delete;
  PoolText& operator=(const PoolText&) = delete;
  ~PoolText() { secure_zero(text_.data(), text_.size()); }
  std::string_view view() const { return text_; }

 private:
  std::string text_;
};

}  // namespace

// ---- account entropy pool and backup key ----

extern "C" SignalFfiError* signal_account_entropy_pool_derive_svr_key(uint8_t (*out)[32], const char* pool) {
  // The PoolText temporary lives until the end of the full expression. Its view stays valid
  // through derive_svr_key, and the copy is wiped right after.
  return fill(out, [&] { return account::derive_svr_key(PoolText(pool).view()); });
}

extern "C" SignalFfiError* signal_account_entropy_pool_derive_backup_key(uint8_t (*out)[32], const char* pool) {
  // Same pattern as the SVR key: the pool copy is wiped when this return statement finishes.
  return fill(out, [&] { return account::derive_backup_key(PoolText(pool).view()); });
}

extern "C" SignalFfiError* signal_backup_key_derive_backup_id(uint8_t (*out)[16], const uint8_t (*backup_key)[32],
                                                              const uint8_t (*aci)[17]) {
  // Both inputs are read as fixed arrays, so a null pointer fails with a message naming the
  // argument. The 16-byte slot must match derive_backup_id's result size.
  return fill(out, [&] { return account::derive_backup_id(fixed(backup_key, "backup key"), fixed(aci, "ACI")); });
}

extern "C" SignalFfiError* signal_backup_key_derive_ec_key(SignalPrivateKey** out, const uint8_t (*backup_key)[32],
                                                           const uint8_t (*aci)[17]) {
  // The result is a private-key handle rather than raw bytes, so this uses ffi::run and ffi::make
  // directly instead of fill.
  return ffi::run([&] {
    auto& o = ffi::slot(out);
    o = ffi::make<SignalPrivateKey>(
        account::derive_backup_ec_key(fixed(backup_key, "backup key"), fixed(aci, "ACI")));
  });
}

extern "C" SignalFfiError* signal_backup_key_derive_local_backup_metadata_key(uint8_t (*out)[32],
                                                                              const uint8_t (*backup_key)[32]) {
  return fill(out, [&] { return account::derive_local_backup_metadata_key(fixed(backup_key, "backup key")); });
}

extern "C" SignalFfiError* signal_backup_key_derive_media_id(uint8_t (*out)[15], const uint8_t (*backup_key)[32],
                                                             const char* media_name) {
  return fill(out, [&] {
    // media_name is read through ffi::text and is not wiped, unlike the entropy pool.
    return account::derive_media_id(fixed(backup_key, "backup key"), ffi::text(media_name, "media name"));
  });
}

extern "C" SignalFfiError* signal_backup_key_derive_media_encryption_key(uint8_t (*out)[64],
                                                                         const uint8_t (*backup_key)[32],
                                                                         const uint8_t (*media_id)[15]) {
  return fill(out, [&] {
    // The 64-byte output slot must match the size of the derived key, or the static_assert in fill
    // rejects the build.
    return account::derive_media_encryption_key(fixed(backup_key, "backup key"), fixed(media_id, "media id"));
  });
}

extern "C" SignalFfiError* signal_backup_key_derive_thumbnail_transit_encryption_key(
    uint8_t (*out)[64], const uint8_t (*backup_key)[32], const uint8_t (*media_id)[15]) {
  return fill(out, [&] {
    return account::derive_thumbnail_transit_encryption_key(fixed(backup_key, "backup key"),
                                                            fixed(media_id, "media id"));
  });
}

// ---- contact-discovery enclave client ----

BRIMSEL_FFI_DESTROY(sgx_client_state, SignalSgxClientState)

extern "C" SignalFfiError* signal_cds2_client_state_new(SignalSgxClientState** out, SignalBorrowedBuffer mrenclave,
                                                        SignalBorrowedBuffer attestation_msg,
                                                        uint64_t current_timestamp_ms) {
  return ffi::run([&] {
    auto& o = ffi::slot(out);
    // The measurement and the attestation message are passed to create as borrowed spans, and the
    // timestamp is passed unchanged.
    o = ffi::make<SignalSgxClientState>(
        cds::ClientState::create(ffi::span(mrenclave), ffi::span(attestation_msg), current_timestamp_ms));
  });
}

extern "C" SignalFfiError* signal_sgx_client_state_initial_request(SignalOwnedBuffer* out, SignalSgxClientState* p) {
  return ffi::run([&] {
    auto& o = ffi::slot(out);
    // get_mut gives a mutable reference, so producing the initial request can change the client
    // state held in the handle.
    o = ffi::owned(ffi::get_mut(p).value.initial_request());
  });
}

extern "C" SignalFfiError* signal_sgx_client_state_complete_handshake(SignalSgxClientState* p,
                                                                      SignalBorrowedBuffer handshake_received) {
  // There is no output slot. The only effect is the change to the client state inside the handle.
  return ffi::run([&] { ffi::get_mut(p).value.complete_handshake(ffi::span(handshake_received)); });
}

extern "C" SignalFfiError* signal_sgx_client_state_established_send(SignalOwnedBuffer* out, SignalSgxClientState* p,
                                                                    SignalBorrowedBuffer plaintext) {
  return ffi::run([&] {
    auto& o = ffi::slot(out);
    // Sending goes through the same mutable state as the handshake, and the encrypted bytes come
    // back as an owned buffer.
    o = ffi::owned(ffi::get_mut(p).value.established_send(ffi::span(plaintext)));
  });
}

extern "C" SignalFfiError* signal_sgx_client_state_established_recv(SignalOwnedBuffer* out, SignalSgxClientState* p,
                                                                    SignalBorrowedBuffer ciphertext) {
  return ffi::run([&] {
    auto& o = ffi::slot(out);
    // Receiving also mutates the handle's state, and the decrypted bytes come back as an owned
    // buffer.
    o = ffi::owned(ffi::get_mut(p).value.established_receive(ffi::span(ciphertext)));
  });
}

// ---- usernames ----

extern "C" SignalFfiError* signal_username_hash(uint8_t (*out)[32], const char* username) {
  // Takes the same fixed-slot path as the key derivations, with the username read through
  // ffi::text.
  return fill(out, [&] { return account::hash_username(ffi::text(username, "username")); });
}
