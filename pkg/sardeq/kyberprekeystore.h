// The Kyber pre-key store the library calls when it decrypts a pre-key message.
#pragma once

#include <cstdint>
#include <optional>

#include "base/context.h"
#include "base/error.h"
#include "sardeq/kyberprekey.h"

namespace sardeq {

class KyberPreKeyStore {
 public:
  virtual ~KyberPreKeyStore() = default;
  // A fresh record, or none.
  virtual brimsel::Result<std::optional<KyberPreKeyRecord>> LoadKyberPreKey(const brimsel::Context& ctx,
                                                                            uint32_t id) = 0;
  // Called with the Kyber pre-key's id after a pre-key message that used it was decrypted.
  virtual brimsel::Error MarkKyberPreKeyUsed(const brimsel::Context& ctx, uint32_t id) = 0;
  virtual brimsel::Error StoreKyberPreKey(const brimsel::Context& ctx, uint32_t id,
                                          const KyberPreKeyRecord& record) = 0;
};

}  // namespace sardeq
