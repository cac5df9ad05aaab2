// The one-time pre-key store the library calls when it decrypts a pre-key message.
#pragma once

#include <cstdint>
#include <optional>

#include "base/context.h"
#include "base/error.h"
#include "sardeq/prekey.h"

namespace sardeq {

class PreKeyStore {
 public:
  virtual ~PreKeyStore() = default;
  // A fresh record, or none.
  virtual brimsel::Result<std::optional<PreKeyRecord>> LoadPreKey(const brimsel::Context& ctx, uint32_t id) = 0;
  virtual brimsel::Error RemovePreKey(const brimsel::Context& ctx, uint32_t id) = 0;
  virtual brimsel::Error StorePreKey(const brimsel::Context& ctx, uint32_t id, const PreKeyRecord& record) = 0;
};

}  // namespace sardeq
