// The opaque types of one-to-one sessions.
#pragma once

#include "ffi/handles.h"
#include "protocol/messages.h"
#include "protocol/prekeys.h"
#include "protocol/session.h"

// Binds ten opaque C handle names for one-to-one sessions to the native types behind them through
// BRIMSEL_DEFINE_HANDLE. The names cover prekey, signed and Kyber prekey records, bundles, session
// records and the message and content kinds. Each gets a 32-bit constant that differs from every
// other constant in this list.
BRIMSEL_DEFINE_HANDLE(SignalPreKeyRecord, ::brimsel::native::PreKeyRecord, 0x504b5231u);
BRIMSEL_DEFINE_HANDLE(SignalSignedPreKeyRecord, ::brimsel::native::SignedPreKeyRecord, 0x53504b31u);
BRIMSEL_DEFINE_HANDLE(SignalKyberPreKeyRecord, ::brimsel::native::KyberPreKeyRecord, 0x4b505231u);
BRIMSEL_DEFINE_HANDLE(SignalPreKeyBundle, ::brimsel::native::PreKeyBundle, 0x504b4231u);
BRIMSEL_DEFINE_HANDLE(SignalSessionRecord, ::brimsel::native::SessionRecord, 0x53455331u);
// The C names do not always mirror the native ones: SignalMessage wraps RatchetMessage.
BRIMSEL_DEFINE_HANDLE(SignalMessage, ::brimsel::native::RatchetMessage, 0x534d5331u);
BRIMSEL_DEFINE_HANDLE(SignalPreKeySignalMessage, ::brimsel::native::PreKeyMessage, 0x504d5331u);
BRIMSEL_DEFINE_HANDLE(SignalCiphertextMessage, ::brimsel::native::CiphertextMessage, 0x43544d31u);
BRIMSEL_DEFINE_HANDLE(SignalPlaintextContent, ::brimsel::native::PlaintextContent, 0x50544331u);
BRIMSEL_DEFINE_HANDLE(SignalDecryptionErrorMessage, ::brimsel::native::DecryptionErrorMessage, 0x44454d31u);
