// The one-to-one cipher: session set-up from a pre-key bundle (X3DH with an ML-KEM-1024 shared secret
// mixed in, in the way of PQXDH), and the Double Ratchet for every message after it.
//
// Session set-up (initiator A, responder B; IK identity keys, SPK signed pre-key, OPK one-time pre-key,
// PQPK Kyber pre-key, EK A's fresh base key):
//   DH1 = DH(IK_A, SPK_B)  DH2 = DH(EK_A, IK_B)  DH3 = DH(EK_A, SPK_B)  [DH4 = DH(EK_A, OPK_B)]
//   (CT, SS) = ML-KEM-1024.Encaps(PQPK_B)
//   SK = HKDF-SHA256(ikm = 0xFF*32 || DH1 || DH2 || DH3 [|| DH4] || SS, salt = none, info = kPqxdhInfo, 32)
// B's signed pre-key is A's first remote ratchet key: A's root and sending chain come from
// KDF_RK(SK, DH(A's first ratchet key, SPK_B)); B starts with root SK and SPK_B as its ratchet key.
//
// Double Ratchet (as published): KDF_RK(rk, dh) = HKDF-SHA256(ikm = dh, salt = rk, info = kRatchetInfo, 64)
// gives the new root key and a chain key; a chain key ck gives the message key HMAC(ck, 0x01) and the next
// chain key HMAC(ck, 0x02); a message key gives, by HKDF-SHA256(info = kMessageKeysInfo, 80 bytes), an
// AES-256-CBC key, an HMAC-SHA256 key and a 16-byte IV.
#pragma once

#include <cstdint>

#include "brimsel_native.h"
#include "keys/address.h"
#include "protocol/messages.h"
#include "protocol/prekeys.h"

namespace brimsel::native::cipher {

inline constexpr char kPqxdhInfo[] = "brimsel PQXDH X25519 SHA-256 ML-KEM-1024 v4";
inline constexpr char kRatchetInfo[] = "brimsel ratchet v4";
inline constexpr char kMessageKeysInfo[] = "brimsel message keys v4";

void process_prekey_bundle(const PreKeyBundle& bundle, const ProtocolAddress& remote, const ProtocolAddress& local,
                           const SignalSessionStore* sessions, const SignalIdentityKeyStore* identities,
                           uint64_t now_ms);

CiphertextMessage encrypt(ByteView plaintext, const ProtocolAddress& remote, const ProtocolAddress& local,
                          const SignalSessionStore* sessions, const SignalIdentityKeyStore* identities,
                          uint64_t now_ms);

SecretBytes decrypt(const RatchetMessage& message, const ProtocolAddress& remote, const ProtocolAddress& local,
                    const SignalSessionStore* sessions, const SignalIdentityKeyStore* identities);

SecretBytes decrypt_prekey(const PreKeyMessage& message, const ProtocolAddress& remote, const ProtocolAddress& local,
                           const SignalSessionStore* sessions, const SignalIdentityKeyStore* identities,
                           const SignalPreKeyStore* pre_keys, const SignalSignedPreKeyStore* signed_pre_keys,
                           const SignalKyberPreKeyStore* kyber_pre_keys);

// How many chain and message keys of the ratchet this thread has derived so far (for diagnostics and
// tests of the work a message costs).
uint64_t chain_keys_derived_on_this_thread();

}  // namespace brimsel::native::cipher
