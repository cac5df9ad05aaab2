// The opaque types of the account part: the contact-discovery enclave client.
#pragma once

#include "cds/client_state.h"
#include "ffi/handles.h"

BRIMSEL_DEFINE_HANDLE(SignalSgxClientState, ::brimsel::native::cds::ClientState, 0x53475831u);
