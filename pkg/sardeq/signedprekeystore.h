// The signed pre-key store the library calls when it decrypts a pre-key message.
#pragma once

#include <cstdint>
#include <optional>

#include "base/context.h"
#include "base/error.h"
#include "sardeq/signedprekey.h"

namespace sardeq {

class SignedPreKeyStore {
 public:
  virtual ~SignedPreKeyStore() = default;
  // A fresh record, or none.
  virtual brimsel::Result<std::optional<SignedPreKeyRecord>> LoadSignedPreKey(const brimsel::Context& ctx,
                                                                              uint32_t id) = 0;
  virtual brimsel::Error StoreSignedPreKey(const brimsel::Context& ctx, uint32_t id,
                                           const SignedPreKeyRecord& record) = 0;
};

}  // namespace sardeq
