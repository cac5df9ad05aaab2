// Sender certificates: issued to the calling device from the network's trust root, with or
// without the account's phone number.
#include "testnet_internal.h"

namespace brimsel::testnet {

namespace {

WSReply getDeliveryCertificate(TestNet::Impl& net, const Call& call) {
  if (!call.caller) return reply(401);
  const std::string* includeE164 = call.param("includeE164");
  native::server::SenderCertificateRequest req;
  {
    std::lock_guard lock(net.mu);
    Account* a = net.accountByAci(call.caller->aci);
    if (!a) return reply(401);
    req.sender_uuid = a->aci.String();
    if (!includeE164 || *includeE164 != "false") req.phone_number = a->e164;
    req.device_id = call.caller->deviceId;
    req.sender_key = a->aciIdentityKey;
    req.expiration_ms = static_cast<uint64_t>(nowMs() + net.certificateLifetime.count());
  }
  auto issued = net.certificates.issue(req);
  if (!issued) return reply(500);
  return jsonReply(200, Json{{"certificate", encodeBase64(*issued)}});
}

}  // namespace

void installCertificates(TestNet::Impl& net) {
  net.route("GET", "/v1/certificate/delivery", [&net](const Call& c) { return getDeliveryCertificate(net, c); });
}

}  // namespace brimsel::testnet
