// The session store the library calls during the one-to-one cipher (and sealed sender).
#pragma once

#include <optional>

#include "base/context.h"
#include "base/error.h"
#include "sardeq/address.h"
#include "sardeq/sessionrecord.h"

namespace sardeq {

class SessionStore {
 public:
  virtual ~SessionStore() = default;
  // The record of that device, or none; a fresh object (it is handed to the library).
  virtual brimsel::Result<std::optional<SessionRecord>> LoadSession(const brimsel::Context& ctx,
                                                                    const Address& address) = 0;
  virtual brimsel::Error StoreSession(const brimsel::Context& ctx, const Address& address,
                                      const SessionRecord& record) = 0;
};

}  // namespace sardeq
