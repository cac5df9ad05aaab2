// Messages: sends to one account with the device-list checks, the per-device queues, the push of
// each envelope on the device's authenticated socket, "/api/v1/queue/empty" after the backlog, and
// the acknowledgement that removes an envelope (what is not acknowledged is pushed again on the
// next connection).
#include <algorithm>
#include <set>
#include <span>

#include "testnet_internal.h"

namespace brimsel::testnet {

// Keeps a queue of envelopes per device and pushes them on the device's current socket, with at
// most kPushWindow unanswered at a time. enqueueLocked stamps and appends an envelope.
// pushMoreLocked pushes each entry not yet pushed on the current connection and then one
// "/api/v1/queue/empty". The answer to each push erases the entry on 200 and fills the window
// again. connectionChanged resets the window on each new socket, so whatever was not acknowledged
// is pushed again there. The Locked methods run with mu held and only collect chat calls in
// `after`, which their callers run once mu is released.
void TestNet::Impl::enqueueLocked(Account& account, Device& device, signalservice::Envelope envelope,
                                  std::vector<std::function<void()>>& after) {
  // A server GUID is added only when neither the text nor the binary form is set, and the server
  // timestamp only when absent, so callers may preset either.
  if (!envelope.has_serverguid() && !envelope.has_serverguidbinary()) envelope.set_serverguid(UUID::New().String());
  if (!envelope.has_servertimestamp()) envelope.set_servertimestamp(static_cast<uint64_t>(nowMs()));
  Queued q;
  // This is the queue's own key for acknowledgement: the text GUID when present, else a fresh one,
  // as when only the binary form was set. The answer callback matches on this value, not on the
  // envelope.
  q.guid = envelope.has_serverguid() ? envelope.serverguid() : UUID::New().String();
  q.envelope = std::move(envelope);
  device.queue.push_back(std::move(q));
  // Pushes at once if the device has a socket and room in the window; otherwise the entry waits
  // for the next connection or acknowledgement.
  pushMoreLocked(account.aci, device, after);
  cv.notify_all();
}

void TestNet::Impl::pushMoreLocked(const UUID& aci, Device& device, std::vector<std::function<void()>>& after) {
  // With no socket nothing is pushed and queueEmptyDue stays as it was.
  if (!device.connection) return;
  const uint64_t conn = *device.connection;
  bool allPushed = true;
  for (auto& q : device.queue) {
    // Entries already pushed on this connection wait for their answer and count as pushed, so the
    // empty notice can go out while some are still unacknowledged.
    if (q.pushedOn == conn) continue;
    // A full window stops the scan and holds back the empty notice until an answer frees a slot
    // and this runs again.
    if (device.inFlight >= kPushWindow) {
      allPushed = false;
      break;
    }
    pushLocked(aci, device, q, after);
  }
  // Sent once per connection: connectionChanged raises the flag on open and this clears it, so
  // later enqueues push envelopes but no second notice.
  if (allPushed && device.queueEmptyDue) {
    device.queueEmptyDue = false;
    after.push_back([this, conn] {
      chat->pushTo(conn, "PUT", "/api/v1/queue/empty", std::nullopt, {}, [](std::optional<fakeservice::WSResponse>) {});
    });
  }
}

void TestNet::Impl::pushLocked(const UUID& aci, Device& device, Queued& q, std::vector<std::function<void()>>& after) {
  const uint64_t conn = *device.connection;
  // Marking the entry with the connection id keeps later scans on the same socket from pushing it
  // twice.
  q.pushedOn = conn;
  ++device.inFlight;
  // The lambda holds its own copies of the GUID, the serialized body and the device identity, so
  // it does not read the Queued entry, which may be erased before it runs.
  after.push_back([this, conn, aci, deviceId = device.id, guid = q.guid, body = q.envelope.SerializeAsString()] {
    chat->pushTo(conn, "PUT", "/api/v1/message", body,
                 {"X-Signal-Key:false", "X-Signal-Timestamp:" + std::to_string(nowMs())},
                 [this, conn, aci, deviceId, guid](std::optional<fakeservice::WSResponse> answer) {
                   std::vector<std::function<void()>> more;
                   {
                     std::lock_guard lock(mu);
                     // Looked up again under the lock because the device may be gone when the
                     // answer arrives; then nothing more is done.
                     Device* d = this->device(DeviceRef{aci, deviceId});
                     if (!d) return;
                     // Only an answer on the device's current socket frees a window slot. After a
                     // reconnect inFlight restarts at zero, so a late answer from the old socket
                     // must not lower the new count.
                     if (d->connection == conn && d->inFlight > 0) --d->inFlight;
                     // Without a 200 the envelope is kept: pushed again on the next connection.
                     if (answer && answer->status() == 200) {
                       // Matches by the GUID captured at push time; if the entry is already gone,
                       // nothing matches and acknowledged is not raised.
                       for (auto it = d->queue.begin(); it != d->queue.end(); ++it) {
                         if (it->guid == guid) {
                           d->queue.erase(it);
                           ++d->acknowledged;
                           break;
                         }
                       }
                     }
                     // A freed slot may let the next waiting entry out, or the empty notice when
                     // nothing is left to push.
                     pushMoreLocked(aci, *d, more);
                     cv.notify_all();
                   }
                   // Follow-up pushes run after the lock scope ends, like every other chat call
                   // here.
                   for (auto& f : more) f();
                 });
  });
}

void TestNet::Impl::connectionChanged(const fakeservice::WSConnection& c, bool open) {
  auto who = callerFromTag(c.tag);
  if (!who) return;
  std::vector<std::function<void()>> after;
  {
    std::lock_guard lock(mu);
    Device* d = device(DeviceRef{who->aci, who->deviceId});
    if (!d) return;
    if (open) {
      // Each opening socket becomes the device's current one and replaces any earlier socket;
      // entries marked with another connection id can be pushed again.
      d->connection = c.id;
      // The window restarts empty because answers to pushes on an old socket no longer count.
      d->inFlight = 0;
      d->queueEmptyDue = true;
      pushMoreLocked(who->aci, *d, after);
    } else if (d->connection == c.id) {
      d->connection.reset();
      d->inFlight = 0;
    }
    cv.notify_all();
  }
  for (auto& f : after) f();
}

namespace {

// One validated entry of a send: the envelope type, the target device and registration id, and the
// decoded ciphertext bytes.
struct OutgoingMessage {
  int type = 0;
  uint32_t deviceId = 0;
  uint32_t registrationId = 0;
  std::string content;
};

std::optional<uint32_t> readU32(const Json& j, const char* name) {
  // Accepts only a present unsigned JSON integer that fits 32 bits: 4294967295 passes, while
  // 4294967296, -1 or 1.5 give nullopt, which callers answer with 400.
  if (!j.contains(name) || !j[name].is_number_unsigned()) return std::nullopt;
  const uint64_t v = j[name].get<uint64_t>();
  if (v > 0xFFFFFFFFull) return std::nullopt;
  return static_cast<uint32_t>(v);
}

// "PUT /v1/messages/{serviceId}": one ciphertext per device of the recipient.
WSReply putMessages(TestNet::Impl& net, const Call& call) {
  auto dest = sardeq::ServiceIDFromString(call.args[0]);
  if (!dest) return reply(400);
  const bool toPNI = dest->Type == sardeq::ServiceIDType::PNI;
  // Parsed without exceptions: malformed text yields a discarded value that fails is_object and
  // gives 400.
  Json body = Json::parse(call.body, nullptr, false);
  if (!body.is_object() || !body.contains("messages") || !body["messages"].is_array() ||
      !body.contains("timestamp") || !body["timestamp"].is_number_unsigned()) {
    return reply(400);
  }
  const uint64_t timestamp = body["timestamp"].get<uint64_t>();
  // online defaults to false and urgent to true; a missing or non-boolean field takes the default.
  const bool online = body.contains("online") && body["online"].is_boolean() && body["online"].get<bool>();
  const bool urgent = !body.contains("urgent") || !body["urgent"].is_boolean() || body["urgent"].get<bool>();
  std::vector<OutgoingMessage> messages;
  std::set<uint32_t> given;
  for (const auto& m : body["messages"]) {
    if (!m.is_object() || !m.contains("type") || !m["type"].is_number_integer() || !m.contains("content") ||
        !m["content"].is_string()) {
      return reply(400);
    }
    OutgoingMessage out;
    out.type = m["type"].get<int>();
    // Only these four type values are accepted; any other gives 400 before any account is looked
    // at.
    if (out.type != 1 && out.type != 3 && out.type != 6 && out.type != 8) return reply(400);
    auto device = readU32(m, "destinationDeviceId");
    auto registration = readU32(m, "destinationRegistrationId");
    auto content = decodeBase64(m["content"].get<std::string>());
    if (!device || !registration || !content) return reply(400);
    // A second message for the same device id is refused with 400.
    if (!given.insert(*device).second) return reply(400);  // one message per device
    out.deviceId = *device;
    out.registrationId = *registration;
    out.content.assign(content->begin(), content->end());
    messages.push_back(std::move(out));
  }

  std::vector<std::function<void()>> after;
  WSReply answer;
  {
    std::lock_guard lock(net.mu);
    Account* a = net.accountFor(*dest);
    if (auto refused = refuseAccess(call, a, toPNI)) return *refused;
    // Every device of the recipient but the sender's own one when it sends to its own account.
    const bool toSelf = call.caller && call.caller->aci == a->aci;
    std::vector<uint32_t> missing, extra, stale;
    for (const auto& [id, d] : a->devices) {
      if (toSelf && id == call.caller->deviceId) continue;
      if (!given.contains(id)) missing.push_back(id);
    }
    for (const auto& m : messages) {
      auto it = a->devices.find(m.deviceId);
      if (it == a->devices.end() || (toSelf && m.deviceId == call.caller->deviceId)) extra.push_back(m.deviceId);
    }
    // Missing and extra devices are reported together with 409 before registration ids are
    // checked, so a 410 means the device set was right.
    if (!missing.empty() || !extra.empty()) {
      return jsonReply(409, Json{{"missingDevices", missing}, {"extraDevices", extra}});
    }
    for (const auto& m : messages) {
      const Device& d = a->devices.at(m.deviceId);
      // A send addressed to the PNI is checked against each device's PNI registration id,
      // otherwise against its ACI one.
      if (m.registrationId != (toPNI ? d.pniRegistrationId : d.registrationId)) stale.push_back(m.deviceId);
    }
    if (!stale.empty()) return jsonReply(410, Json{{"staleDevices", stale}});

    for (auto& m : messages) {
      Device& d = a->devices.at(m.deviceId);
      // The send still answers 200 when every device was skipped this way.
      if (online && !d.online()) continue;  // online-only messages are not kept
      signalservice::Envelope env;
      env.set_type(m.type);
      // Sealed-sender envelopes carry no source, so the sender's ACI and device are set only for
      // other types and only on an authenticated call.
      if (call.caller && m.type != signalservice::Envelope::UNIDENTIFIED_SENDER) {
        env.set_sourceserviceid(call.caller->aci.String());
        env.set_sourcedeviceid(call.caller->deviceId);
      }
      env.set_destinationserviceid(dest->String());
      env.set_clienttimestamp(timestamp);
      env.set_content(std::move(m.content));
      env.set_urgent(urgent);
      if (online) env.set_ephemeral(true);
      // Nothing is pushed here: enqueueLocked only fills `after`, which runs below once the lock
      // is released.
      net.enqueueLocked(*a, d, std::move(env), after);
    }
    bool needsSync = false;
    if (call.caller && !toSelf) {
      Account* sender = net.accountByAci(call.caller->aci);
      // needsSync is true only for a sender with more than one device writing to another account.
      needsSync = sender && sender->devices.size() > 1;
    }
    answer = jsonReply(200, Json{{"needsSync", needsSync}});
  }
  for (auto& f : after) f();
  return answer;
}

bool flag(const Call& call, const char* name, bool absent) {
  const std::string* v = call.param(name);
  // A present parameter counts as true only when it is exactly "true"; "1" or "TRUE" read as
  // false.
  return v ? *v == "true" : absent;
}

// "PUT /v1/messages/multi_recipient?ts=..&urgent=..&online=..": one sealed message for many
// devices, cut per device by the service, admitted by the recipients' combined access key (the
// exclusive or of each one's key) or by a group send token for exactly these recipients.
WSReply putMultiRecipient(TestNet::Impl& net, const Call& call) {
  const std::string* ts = call.param("ts");
  // ts is required and must parse as a decimal within uint64; otherwise the reply is 400.
  const auto parsed = ts ? parseDecimal(*ts, UINT64_MAX) : std::nullopt;
  if (!parsed) return reply(400);
  const uint64_t timestamp = *parsed;
  const bool urgent = flag(call, "urgent", true);
  const bool online = flag(call, "online", false);
  auto split = native::server::split_multi_recipient(
      std::span(reinterpret_cast<const uint8_t*>(call.body.data()), call.body.size()));
  if (!split) return reply(400);

  std::vector<std::function<void()>> after;
  WSReply answer;
  {
    std::lock_guard lock(net.mu);
    // The recipients in the order of the message, each with its listed devices.
    std::vector<std::pair<std::string, std::vector<const native::server::Delivery*>>> recipients;
    for (const auto& d : split->deliveries) {
      // A linear search keeps the first-appearance order of recipients, with all deliveries for
      // one service id grouped under one entry.
      auto it = std::find_if(recipients.begin(), recipients.end(), [&](const auto& r) { return r.first == d.service_id; });
      if (it == recipients.end()) {
        recipients.push_back({d.service_id, {}});
        it = std::prev(recipients.end());
      }
      it->second.push_back(&d);
    }
    std::vector<std::pair<Account*, sardeq::ServiceID>> accounts;
    std::vector<std::string> unknown;
    for (const auto& [text, deliveries] : recipients) {
      auto id = sardeq::ServiceIDFromString(text);
      if (!id) return reply(400);
      // A single PNI recipient refuses the whole send with 401.
      if (id->Type == sardeq::ServiceIDType::PNI) return reply(401);
      Account* a = net.accountFor(*id);
      // Unknown recipients stay in `accounts` with a null account, so indexes still line up with
      // `recipients`; the later loops skip them.
      if (!a) unknown.push_back(text);
      accounts.push_back({a, *id});
    }
    if (const std::string* token = call.header("group-send-token")) {
      // The token must endorse exactly the recipients listed, now.
      std::vector<Bytes> listed;
      for (const auto& d : split->deliveries) {
        // Each recipient's fixed-width id is listed once, in first-appearance order, and checked
        // against the current time in seconds.
        if (std::find(listed.begin(), listed.end(), d.service_id_fixed) == listed.end()) listed.push_back(d.service_id_fixed);
      }
      auto raw = decodeBase64(*token);
      if (!raw || !net.zk.verify_group_send_full_token(*raw, listed, static_cast<uint64_t>(nowMs() / 1000))) {
        return reply(401);
      }
    } else {
      // Without a token one unknown recipient fails the whole send with 404; with a token, unknown
      // ones are skipped and listed in uuids404.
      if (!unknown.empty()) return reply(404);
      const std::string* given = call.header("unidentified-access-key");
      auto key = given ? decodeBase64(*given) : std::nullopt;
      Bytes combined(16, 0);
      for (const auto& [a, id] : accounts) {
        if (!a->accessKey) return reply(401);
        // XOR of 16-byte keys: for keys k1 and k2 the header must decode to k1^k2, and one
        // recipient's key must match itself. Any recipient without an access key fails the send
        // with 401.
        for (size_t i = 0; i < 16; ++i) combined[i] ^= (*a->accessKey)[i];
      }
      if (!key || *key != combined) return reply(401);
    }
    Json conflicts = Json::array(), stale = Json::array();
    for (size_t i = 0; i < recipients.size(); ++i) {
      Account* a = accounts[i].first;
      if (!a) continue;
      std::set<uint32_t> listed;
      std::vector<uint32_t> missing, extra, staleDevices;
      for (const auto* d : recipients[i].second) {
        listed.insert(d->device_id);
        auto dev = a->devices.find(d->device_id);
        if (dev == a->devices.end()) {
          extra.push_back(d->device_id);
        } else if (dev->second.registrationId != d->registration_id) {
          staleDevices.push_back(d->device_id);
        }
      }
      // Unlike putMessages there is no exclusion of the sender's device: every device of each
      // recipient must be listed.
      for (const auto& [id, dev] : a->devices) {
        if (!listed.contains(id)) missing.push_back(id);
      }
      if (!missing.empty() || !extra.empty()) {
        conflicts.push_back({{"uuid", recipients[i].first},
                             {"devices", {{"missingDevices", missing}, {"extraDevices", extra}}}});
      }
      if (!staleDevices.empty()) {
        stale.push_back({{"uuid", recipients[i].first}, {"devices", {{"staleDevices", staleDevices}}}});
      }
    }
    // A conflict in any recipient gives 409 for the whole send before stale ids are reported, and
    // on either failure nothing is queued.
    if (!conflicts.empty()) return jsonReply(409, conflicts);
    if (!stale.empty()) return jsonReply(410, stale);
    for (size_t i = 0; i < recipients.size(); ++i) {
      Account* a = accounts[i].first;
      if (!a) continue;
      for (const auto* d : recipients[i].second) {
        Device& dev = a->devices.at(d->device_id);
        if (online && !dev.online()) continue;
        signalservice::Envelope env;
        env.set_type(signalservice::Envelope::UNIDENTIFIED_SENDER);
        env.set_destinationserviceid(recipients[i].first);
        env.set_clienttimestamp(timestamp);
        env.set_content(std::string(d->sealed_message.begin(), d->sealed_message.end()));
        env.set_urgent(urgent);
        if (online) env.set_ephemeral(true);
        net.enqueueLocked(*a, dev, std::move(env), after);
      }
    }
    // needsSync is always false here.
    answer = jsonReply(200, Json{{"uuids404", unknown}, {"needsSync", false}});
  }
  for (auto& f : after) f();
  return answer;
}

}  // namespace

void installMessages(TestNet::Impl& net) {
  net.connectionObservers.push_back(
      [&net](const fakeservice::WSConnection& c, bool open) { net.connectionChanged(c, open); });
  net.route("PUT", "/v1/messages/multi_recipient", [&net](const Call& c) { return putMultiRecipient(net, c); });
  net.route("PUT", "/v1/messages/{}", [&net](const Call& c) { return putMessages(net, c); });
}

}  // namespace brimsel::testnet
