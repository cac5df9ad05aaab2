// The protocol-binding values the store keeps for a device.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "sardeq/identitykey.h"
#include "sardeq/serviceid.h"
#include "sardeq/uuid.h"

namespace talvex::store {

// The store names accounts with the binding's identifiers.
using sardeq::NewACIServiceID;
using sardeq::NewPNIServiceID;
using sardeq::ServiceID;
using sardeq::UUID;

// A device's own identity key pair. Immutable once loaded and shared between the device data
// and the identity stores, which hand out the same object on every call.
using IdentityKeyPairPtr = std::shared_ptr<const sardeq::IdentityKeyPair>;

// A 32-byte backup key.
using BackupKey = std::array<uint8_t, 32>;

}  // namespace talvex::store
