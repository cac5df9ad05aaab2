// Linking this program as a secondary device of the user's Signal account: the provisioning
// websocket and its link URL, the phone's provisioning message, the link confirmation with the
// service, and storing the new device with its identities and first pre-keys.
//
//   auto ch = PerformProvisioning(ctx, container, "Brimsel", false);
//   first element: ProvisioningState::LinkURLReady with the URL to show as a QR code;
//   then DeviceDataReady with the stored device, or Error with the failure.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "sardeq/uuid.h"
#include "signalpb/Provisioning.pb.h"
#include "talvex/provisioning_cipher.h"
#include "talvex/store/container.h"
#include "talvex/types/errors.h"
#include "talvex/types/provisioning.h"
#include "talvex/web/signalwebsocket.h"
#include "talvex/web/transport.h"
#include "talvex/web/websocket_conn.h"

namespace talvex {

using brimsel::Context;

// A link confirmation the service refused: found by unwrapping (brimsel::as<DeviceLinkError>);
// the bridge chooses its message by StatusCode.
using types::DeviceLinkError;
using types::NewDeviceLinkError;

// The service's answer to the link confirmation.
struct ConfirmDeviceResponse {
  sardeq::UUID ACI;
  sardeq::UUID PNI;  // nil when absent
  int DeviceID = 0;
};

inline constexpr std::chrono::seconds kLinkingTimeLimit{120};
inline constexpr size_t kProvisioningChannelCapacity = 4;

// Starts linking in a task of its own and returns at once its channel (capacity 4), which gets
// the link URL, then the stored device or the failure, and is closed at the end. The linking ends
// with ctx. transport: null uses the default transport.
brimsel::ChannelPtr<types::ProvisioningResponse> PerformProvisioning(
    const Context& ctx, std::shared_ptr<store::Container> store, std::string deviceName, bool allowBackup,
    std::shared_ptr<web::Transport> transport = nullptr);

// The link URL for the provisioning address and the cipher's serialized public key:
// "sgnl://linkdevice?capabilities=...&pub_key=...&uuid=..." (form-encoded values).
std::string LinkURL(std::string_view address, brimsel::ByteView publicKey, bool allowBackup);
// Form encoding of one query value: letters, digits and "-_.~" stay, a space becomes "+", every
// other byte "%XX".
std::string queryEscape(std::string_view value);

// The steps of the linking task, in this order.
brimsel::Result<std::string> startProvisioning(const Context& ctx, web::WebsocketConn& ws, ProvisioningCipher& cipher,
                                               bool allowBackup);
brimsel::Result<signalservice::ProvisionMessage> continueProvisioning(const Context& ctx, web::WebsocketConn& ws,
                                                                      ProvisioningCipher& cipher);
brimsel::Result<std::shared_ptr<const store::DeviceData>> finishProvisioning(
    const Context& ctx, store::Container& store, web::Transport& transport,
    const signalservice::ProvisionMessage& msg, std::string_view deviceName);

// The two device requests of a linked device on its authenticated websocket (the client's
// RegisterCapabilities and Unlink): the device's capabilities, and removing this device from the
// account. Any status outside 200 to 299 fails.
brimsel::Error RegisterCapabilities(const Context& ctx, const std::shared_ptr<web::SignalWebsocket>& ws, bool hasPNI);
brimsel::Error Unlink(const Context& ctx, const std::shared_ptr<web::SignalWebsocket>& ws, int deviceID);

// A password of 22 characters over [0-9A-Za-z] from the secure random source.
std::string newDevicePassword();

}  // namespace talvex
