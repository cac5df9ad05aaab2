/*
 * Binds the library's group (sender-key) calls. Each function builds a CallbackContext from the
 * operation's context and wraps the caller's SenderKeyStore into the native callback table. It
 * then passes that table's address to exactly one library call. The table and the callback context
 * live only on the function's stack, so the store is reached only during that call. The library's
 * error goes through the callback context's wrapError; on success the native result is adopted by
 * a wrapper or copied into Bytes.
 */
#include "sardeq/groupcipher.h"

#include <cstring>

#include "sardeq/buffer.h"
#include "sardeq/storeutil.h"

namespace sardeq {

using brimsel::Bytes;
using brimsel::Result;
using detail::Native;

namespace {
// Copies the UUID's 16 bytes into the library's UUID value, which goes to the library by value.
SignalUuid toNative(const UUID& id) {
  SignalUuid u;
  std::memcpy(u.bytes, id.bytes.data(), 16);
  return u;
}
}  // namespace

Result<SenderKeyDistributionMessage> NewSenderKeyDistributionMessage(const brimsel::Context& ctx, const Address& sender,
                                                                     const UUID& distributionID,
                                                                     SenderKeyStore& store) {
  // The table below is built from this callback context, so the context is declared first and
  // outlives the table; both end when the function returns.
  CallbackContext cb(ctx);
  const SignalSenderKeyStore table = wrapSenderKeyStore(cb, store);
  // Stays null unless the call succeeds; on success the returned wrapper adopts it.
  SignalSenderKeyDistributionMessage* out = nullptr;
  if (auto err = cb.wrapError(
          signal_sender_key_distribution_message_create(&out, Native::get(sender), toNative(distributionID), &table)))
    return std::unexpected(err);
  return SenderKeyDistributionMessage(out);
}

brimsel::Error ProcessSenderKeyDistributionMessage(const brimsel::Context& ctx,
                                                   const SenderKeyDistributionMessage& message, const Address& sender,
                                                   SenderKeyStore& store) {
  CallbackContext cb(ctx);
  const SignalSenderKeyStore table = wrapSenderKeyStore(cb, store);
  return cb.wrapError(signal_process_sender_key_distribution_message(Native::get(sender), Native::get(message), &table));
}

brimsel::Error SenderKeyDistributionMessage::Process(const brimsel::Context& ctx, const Address& sender,
                                                     SenderKeyStore& store) const {
  // Member form of the free function, called with this message.
  return ProcessSenderKeyDistributionMessage(ctx, *this, sender, store);
}

Result<CiphertextMessage> GroupEncrypt(const brimsel::Context& ctx, brimsel::ByteView plaintext, const Address& sender,
                                       const UUID& distributionID, SenderKeyStore& store) {
  CallbackContext cb(ctx);
  const SignalSenderKeyStore table = wrapSenderKeyStore(cb, store);
  SignalCiphertextMessage* out = nullptr;
  if (auto err = cb.wrapError(signal_group_encrypt_message(&out, Native::get(sender), toNative(distributionID),
                                                           BytesToBuffer(plaintext), &table)))
    return std::unexpected(err);
  return CiphertextMessage(out);
}

Result<Bytes> GroupDecrypt(const brimsel::Context& ctx, brimsel::ByteView message, const Address& sender,
                           SenderKeyStore& store) {
  CallbackContext cb(ctx);
  const SignalSenderKeyStore table = wrapSenderKeyStore(cb, store);
  // Zero-initialized before the call; only on success does CopySignalOwnedBufferToBytes copy the
  // library's buffer into the returned Bytes.
  SignalOwnedBuffer out{};
  if (auto err = cb.wrapError(signal_group_decrypt_message(&out, Native::get(sender), BytesToBuffer(message), &table)))
    return std::unexpected(err);
  return CopySignalOwnedBufferToBytes(out);
}

}  // namespace sardeq
