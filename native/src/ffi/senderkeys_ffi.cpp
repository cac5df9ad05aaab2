// Sender-key records, distribution messages, the sender-key store table and the group cipher.
#include <cstring>

#include "ffi/protocol_handles.h"
#include "ffi/sealed_handles.h"
#include "runtime/callbacks.h"
#include "runtime/ffi.h"

using namespace brimsel::native;

namespace {

// Copies exactly 16 bytes from the distribution id into the C UUID. from_uuid below is its exact
// inverse, so a round trip gives back the same id.
SignalUuid to_uuid(const DistributionId& id) {
  SignalUuid u;
  std::memcpy(u.bytes, id.data(), 16);
  return u;
}

DistributionId from_uuid(const SignalUuid& u) {
  DistributionId id;
  std::memcpy(id.data(), u.bytes, 16);
  return id;
}

// The caller's sender-key store behind the group cipher.
class SenderKeyTable final : public SenderKeyStoreI {
 public:
  // Wraps the caller's C function table for one FFI call. A null table, or a missing load or store
  // callback, is reported here at construction, before any group operation reaches the store.
  explicit SenderKeyTable(const SignalSenderKeyStore* t) : t_(t) {
    if (t_ == nullptr) fail(SignalErrorCodeNullParameter, "null sender key store");
    if (t_->load_sender_key == nullptr || t_->store_sender_key == nullptr)
      fail(SignalErrorCodeNullParameter, "sender key store without load_sender_key or store_sender_key");
  }

  // Asks the caller's load_sender_key to fill out, passing a fresh address handle and the id
  // converted to a UUID.
  std::optional<SenderKeyRecord> load(const ProtocolAddress& sender, const DistributionId& id) const override {
    SignalSenderKeyRecord* out = nullptr;
    call_back("load_sender_key", t_->load_sender_key, t_->ctx, &out, ffi::make<SignalProtocolAddress>(sender),
              to_uuid(id));
    // A callback that leaves out null means no record exists for this sender and distribution id,
    // which is reported as an empty optional rather than an error.
    if (out == nullptr) return std::nullopt;
    auto& h = ffi::get_mut(out);  // the record is ours now
    // The record is moved out of the handle before the handle is destroyed, so the returned value
    // does not depend on the handle.
    SenderKeyRecord rec = std::move(h.value);
    ffi::destroy(out);
    return rec;
  }

  // Builds both handles first, then passes them to store_sender_key together with the UUID.
  void store(const ProtocolAddress& sender, const DistributionId& id, const SenderKeyRecord& record) const override {
    auto* a = ffi::make<SignalProtocolAddress>(sender);
    SignalSenderKeyRecord* r = nullptr;
    try {
      r = ffi::make<SignalSenderKeyRecord>(record);
    } catch (...) {
      delete a;
      throw;
    }
    call_back("store_sender_key", t_->store_sender_key, t_->ctx, a, to_uuid(id), r);
  }

 private:
  const SignalSenderKeyStore* t_;
};

}  // namespace

BRIMSEL_FFI_SECRET_FAMILY(sender_key_record, SignalSenderKeyRecord)
BRIMSEL_FFI_FAMILY(sender_key_distribution_message, SignalSenderKeyDistributionMessage)

extern "C" SignalFfiError* signal_sender_key_distribution_message_get_distribution_id(
    SignalUuid* out, const SignalSenderKeyDistributionMessage* p) {
  // The body runs inside ffi::run, and the error pointer that ffi::run returns is the export's
  // result. Every export below follows this shape.
  return ffi::run([&] {
    auto& o = ffi::slot(out);
    o = to_uuid(ffi::get(p).value.distribution_id);
  });
}

extern "C" SignalFfiError* signal_sender_key_distribution_message_get_chain_id(
    uint32_t* out, const SignalSenderKeyDistributionMessage* p) {
  return ffi::run([&] {
    auto& o = ffi::slot(out);
    o = ffi::get(p).value.chain_id;
  });
}

extern "C" SignalFfiError* signal_sender_key_distribution_message_get_iteration(
    uint32_t* out, const SignalSenderKeyDistributionMessage* p) {
  return ffi::run([&] {
    auto& o = ffi::slot(out);
    o = ffi::get(p).value.iteration;
  });
}

extern "C" SignalFfiError* signal_sender_key_distribution_message_get_signature_key(
    SignalPublicKey** out, const SignalSenderKeyDistributionMessage* p) {
  return ffi::run([&] {
    auto& o = ffi::slot(out);
    // A new public-key handle, built from the message's signing key, is written to out.
    o = ffi::make<SignalPublicKey>(ffi::get(p).value.signing_key);
  });
}

extern "C" SignalFfiError* signal_sender_key_distribution_message_create(SignalSenderKeyDistributionMessage** out,
                                                                         const SignalProtocolAddress* sender,
                                                                         SignalUuid distribution_id,
                                                                         const SignalSenderKeyStore* store) {
  return ffi::run([&] {
    auto& o = ffi::slot(out);
    const auto& a = ffi::get(sender).value;
    // The table only borrows store for the length of this call. create_distribution reaches the
    // caller's store only through this table.
    const SenderKeyTable table(store);
    o = ffi::make<SignalSenderKeyDistributionMessage>(
        group::create_distribution(table, a, from_uuid(distribution_id)));
  });
}

extern "C" SignalFfiError* signal_process_sender_key_distribution_message(
    const SignalProtocolAddress* sender, const SignalSenderKeyDistributionMessage* message,
    const SignalSenderKeyStore* store) {
  return ffi::run([&] {
    const auto& a = ffi::get(sender).value;
    const auto& m = ffi::get(message).value;
    const SenderKeyTable table(store);
    // Applies the received distribution message for sender through the caller's store. No out
    // parameter is written.
    group::process_distribution(table, a, m);
  });
}

extern "C" SignalFfiError* signal_group_encrypt_message(SignalCiphertextMessage** out,
                                                        const SignalProtocolAddress* sender,
                                                        SignalUuid distribution_id, SignalBorrowedBuffer plaintext,
                                                        const SignalSenderKeyStore* store) {
  return ffi::run([&] {
    auto& o = ffi::slot(out);
    const auto& a = ffi::get(sender).value;
    const auto text = ffi::span(plaintext);
    const SenderKeyTable table(store);
    Bytes message = group::encrypt(table, a, from_uuid(distribution_id), text);
    // The encrypted bytes are wrapped as a ciphertext message of type SenderKey.
    o = ffi::make<SignalCiphertextMessage>(CiphertextMessage{CiphertextType::SenderKey, std::move(message)});
  });
}

extern "C" SignalFfiError* signal_group_decrypt_message(SignalOwnedBuffer* out, const SignalProtocolAddress* sender,
                                                        SignalBorrowedBuffer message,
                                                        const SignalSenderKeyStore* store) {
  return ffi::run([&] {
    auto& o = ffi::slot(out);
    const auto& a = ffi::get(sender).value;
    const auto bytes = ffi::span(message);
    const SenderKeyTable table(store);
    // The decrypted plaintext is returned as an owned buffer. As in the other exports, the store
    // is reached only through the table.
    o = ffi::owned(group::decrypt(table, a, bytes));
  });
}
