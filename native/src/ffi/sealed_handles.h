// The opaque types of sealed sender and sender keys.
#pragma once

#include "ffi/handles.h"
#include "sealed/certificates.h"
#include "sealed/sealed_sender.h"
#include "senderkeys/sender_keys.h"

// Each line binds an opaque C handle name to the native type it wraps, together with a 32-bit
// constant of its own. The five constants in this file all differ from one another.
BRIMSEL_DEFINE_HANDLE(SignalServerCertificate, ::brimsel::native::ServerCertificate, 0x53564331u);
BRIMSEL_DEFINE_HANDLE(SignalSenderCertificate, ::brimsel::native::SenderCertificate, 0x53444331u);
BRIMSEL_DEFINE_HANDLE(SignalUnidentifiedSenderMessageContent, ::brimsel::native::UnidentifiedSenderContent,
                      0x55534d31u);
BRIMSEL_DEFINE_HANDLE(SignalSenderKeyRecord, ::brimsel::native::SenderKeyRecord, 0x534b5231u);
BRIMSEL_DEFINE_HANDLE(SignalSenderKeyDistributionMessage, ::brimsel::native::SenderKeyDistributionMessage,
                      0x534b4431u);
