// A bridge object with a connected fake client, fed events directly through onEvent.
#pragma once

#include <atomic>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bridge/events.h"
#include "orvane_fixture.h"

namespace brimsel::bridge::testing {

using signalservice::AttachmentPointer;
using signalservice::DataMessage;
using talvex::types::ServiceID;

// SetUp installs kMe as both the device ACI and the bridge's own id, so rows sent by kMe count as
// FromMe and get the outgoing status.
inline const UUID kMe = uuidOf("0b0c8b2c-3333-4a4a-9c1c-2f0d8e110003");
inline const UUID kCarol = uuidOf("0b0c8b2c-4444-4a4a-9c1c-2f0d8e110004");
// A group id: 44 characters of base64.
inline const std::string kGroup = "Z3JvdXBlLWRlLXRlc3QtZGUtdHJlbnRlLWRldXgtb2M=";

// Answers attachment downloads and recipient loads from tables.
class EventsClient : public FakeClient {
 public:
  using FakeClient::FakeClient;

  // DownloadAttachmentWithPointer looks up the pointer's CDN key here. A key missing from the
  // table fails with an HTTP 500 error, which lets a test make a long-text download fail.
  std::map<std::string, std::string> files;  // plaintext by CDN key; others fail
  std::map<UUID, Recipient> stored;          // LoadAndUpdateRecipient answers
  // Atomic, so the counts stay consistent if the bridge calls the client from other threads.
  std::atomic<int> downloads{0};
  std::atomic<int> recipientLoads{0};

  // The counter rises on every call, including failed ones. The size argument is ignored.
  Result<Bytes> DownloadAttachmentWithPointer(const Context&, const AttachmentPointer& p, uint64_t) override {
    ++downloads;
    auto it = files.find(p.cdnkey());
    if (it == files.end()) return std::unexpected(newError("cdn: HTTP 500"));
    return toBytes(it->second);
  }
  // Lookups use the ACI alone. The test expects a nil PNI, and a non-nil one fails the test but
  // still returns the stored recipient.
  Result<Recipient> LoadAndUpdateRecipient(const Context&, const UUID& aci,
                                           const UUID& pni) override {
    ++recipientLoads;
    auto it = stored.find(aci);
    if (it == stored.end()) return std::unexpected(newError("no recipient"));
    EXPECT_TRUE(pni.IsNil());
    return it->second;
  }
};

class EventsTest : public OrvaneTest {
 protected:
  // The base set-up runs first because it provides o_ and clock_. The client shares that clock,
  // then it is installed with the own id under o_->mu, the mutex the other helpers also take
  // around bridge state.
  void SetUp() override {
    OrvaneTest::SetUp();
    auto device = std::make_shared<talvex::store::Device>();
    device->ACI = kMe;
    // The EventHandler is default-built, so tests reach the bridge only through deliver.
    client_ = std::make_shared<EventsClient>(device, EventHandler{}, clock_);
    std::lock_guard lock(o_->mu);
    o_->cli = client_;
    o_->me = kMe;
  }

  int64_t now() { return clock_->unixMillis(); }

  // Returns onEvent's result: true when the event is acknowledged. False means it was not handled
  // and would be delivered again.
  bool deliver(const SignalEvent& ev) { return o_->onEvent(ev); }

  // Fills only the sender, chat id and group revision of the event info before delivering.
  bool chat(const std::string& conv, const UUID& sender, signalpb::ChatEventContent content,
            uint32_t revision = 0) {
    talvex::events::ChatEvent ev;
    ev.Info.Sender = sender;
    ev.Info.ChatID = conv;
    ev.Info.GroupRevision = revision;
    ev.Event = std::move(content);
    return deliver(ev);
  }
  bool data(const std::string& conv, const UUID& sender, const DataMessage& dm) {
    return chat(conv, sender, dm);
  }
  // A text message.
  bool text(const std::string& conv, const UUID& sender, uint64_t ts, const std::string& body) {
    return data(conv, sender, textMsg(ts, body));
  }
  static DataMessage textMsg(uint64_t ts, const std::string& body) {
    DataMessage dm;
    dm.set_timestamp(ts);
    // An empty body is left unset rather than set to an empty string, so a file-only or
    // notice-only message carries no body field.
    if (!body.empty()) dm.set_body(body);
    return dm;
  }
  // Adds a groupv2 context with a fixed 32-byte master key and the given revision. The bridge
  // compares that revision with the stored conversation's.
  static DataMessage inGroup(DataMessage dm, uint32_t revision = 0) {
    dm.mutable_groupv2()->set_masterkey(std::string(32, 'k'));
    dm.mutable_groupv2()->set_revision(revision);
    return dm;
  }

  std::optional<msgRow> row(const std::string& id) { return o_->getMsg(id); }
  // Looks up the id msgID builds from the sender and send time, the same id the bridge stores rows
  // under.
  std::optional<msgRow> row(uint64_t ts, const UUID& sender) { return row(msgID(ts, sender)); }

  // The "item" of every "message" event so far.
  std::vector<json> items() {
    std::vector<json> out;
    for (const auto& e : named("message")) out.push_back(e["item"]);
    return out;
  }
  std::optional<convState> convOf(const std::string& id) { return o_->conv(id); }
  // The host shows the conversation from `time` on.
  void load(const std::string& conv, int64_t time) {
    // Entries in o_->loaded are what make edits show up as host events instead of only being
    // stored.
    std::lock_guard lock(o_->mu);
    o_->loaded[conv] = time;
  }
  void seed(const std::string& conv, convState st = {}) {
    // Replaces any existing state for the conversation, so a seeded state is exactly what the test
    // gives.
    std::lock_guard lock(o_->mu);
    o_->convs[conv] = st;
  }
  bool listDirty() {
    std::lock_guard lock(o_->mu);
    return o_->listDirty;
  }
  void clearDirty() {
    std::lock_guard lock(o_->mu);
    o_->listDirty = false;
  }
  // A stored row as another part of the bridge would have left it.
  msgRow stored(uint64_t ts, const UUID& sender, const std::string& conv,
                const std::string& body = "bonjour") {
    msgRow r;
    r.ID = msgID(ts, sender);
    r.Conv = conv;
    r.Text = body;
    r.FromMe = sender == kMe;
    r.Time = static_cast<int64_t>(ts);
    r.Status = r.FromMe ? std::string(kOutgoing) : std::string(kIncoming);
    r.Kind = "signal";
    r.SenderID = sender.String();
    // putMsg yields an error value, so an empty result means the row was written.
    EXPECT_FALSE(o_->putMsg(r));
    return r;
  }

  std::shared_ptr<EventsClient> client_;
};

// Empty arguments leave their fields unset, which drives the fallbacks for media ids, labels and
// names. The 64-byte key is always set.
inline AttachmentPointer pointer(const std::string& cdnKey, const std::string& mime,
                                 const std::string& name = "") {
  AttachmentPointer p;
  if (!cdnKey.empty()) p.set_cdnkey(cdnKey);
  if (!mime.empty()) p.set_contenttype(mime);
  if (!name.empty()) p.set_filename(name);
  p.set_key(std::string(64, 'x'));
  return p;
}

}  // namespace brimsel::bridge::testing
