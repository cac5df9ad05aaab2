// The one fixture of the client against the test network: a linked device of a test-network
// account (Bob's, whose phone is his device 1), stored in a fresh client store as linking stores it,
// with Alice as another account; run() starts our client as that device.
#pragma once

#include "client_fixture.h"
#include "sardeq/kyberprekey.h"
#include "sardeq/signedprekey.h"
#include "test_peer.h"
#include "testnet.h"

namespace clienttest {

using brimsel::testnet::LinkedDevice;
using brimsel::testnet::TestNet;
using brimsel::testnet::TestPeer;

template <class T>
T ok(brimsel::Result<T> r) {
  return must(std::move(r));
}

class TestNetDevice : public ::testing::Test {
 protected:
  // Everything logged at `level` or above is kept in `sink`.
  explicit TestNetDevice(brimsel::LogLevel level = brimsel::LogLevel::Debug) : log(sink, level) {}

  TestNet net;
  std::unique_ptr<TestPeer> alice = ok(TestPeer::create(net));
  std::unique_ptr<TestPeer> bob = ok(TestPeer::create(net));
  LinkedDevice linked = ok(bob->linkDevice({.name = "Brimsel"}));
  talvex::store::testing::TempDB tmp;
  std::shared_ptr<brimsel::MemoryLogSink> sink = std::make_shared<brimsel::MemoryLogSink>();
  brimsel::Logger log;
  Context ctx = Context::background().withLogger(log);
  std::shared_ptr<talvex::store::Container> container = talvex::store::NewStore(tmp.db(), brimsel::Logger());
  Recorder rec, next;  // the events of a first and of a second run
  std::vector<talvex::ClientPtr> clients;
  talvex::ClientPtr client;  // the client a test keeps, when it keeps one
  std::string groupID = std::string(43, 'Q') + "=";

  void SetUp() override {
    must(container->Upgrade(ctx));
    // The device as linking stores it: the account's identities, this device's number, password
    // and registration ids, and the pre-keys it published.
    talvex::store::DeviceData d;
    d.ACI = linked.aci;
    d.PNI = linked.pni;
    d.DeviceID = static_cast<int>(linked.deviceId);
    d.Number = linked.e164;
    d.Password = linked.password;
    d.ACIRegistrationID = linked.registrationId;
    d.PNIRegistrationID = linked.pniRegistrationId;
    d.ACIIdentityKeyPair = std::make_shared<const sardeq::IdentityKeyPair>(ok(sardeq::DeserializeIdentityKeyPair(linked.aciIdentityKeyPair)));
    d.PNIIdentityKeyPair = std::make_shared<const sardeq::IdentityKeyPair>(ok(sardeq::DeserializeIdentityKeyPair(linked.pniIdentityKeyPair)));
    must(container->PutDevice(ctx, d));
    auto dev = device();
    struct Scope {
      talvex::types::ServiceID id;
      const Bytes& signedKey;
      const Bytes& kyber;
    } scopes[] = {{dev->ACIServiceID(), linked.aciSignedPreKey, linked.aciLastResortKyber},
                  {dev->PNIServiceID(), linked.pniSignedPreKey, linked.pniLastResortKyber}};
    for (const auto& s : scopes) {
      auto store = dev->PreKeyStore(s.id);
      auto spk = ok(sardeq::DeserializeSignedPreKeyRecord(s.signedKey));
      must(store->StoreSignedPreKey(ctx, ok(spk.GetID()), spk));
      auto kyber = ok(sardeq::DeserializeKyberPreKeyRecord(s.kyber));
      must(store->StoreLastResortKyberPreKey(ctx, ok(kyber.GetID()), kyber));
    }
  }
  void TearDown() override {
    for (auto& c : clients) (void)c->StopReceiveLoops();
  }

  talvex::store::DevicePtr device() { return ok(container->DeviceByACI(ctx, linked.aci)); }

  // The stored device knows the storage master key: a client starting then asks the phone for
  // nothing.
  void knowMasterKey(const Bytes& key) {
    must(device()->Update(ctx, [&](talvex::store::DeviceData& d) { d.MasterKey = key; }));
  }
  // The store learns a person's profile key (p's own by default), as from one of their messages.
  void knowProfileKey(const TestPeer& p, const std::optional<Bytes>& key = std::nullopt) {
    const Bytes& bytes = key ? *key : p.profileKey();
    talvex::store::ProfileKey k{};
    std::copy(bytes.begin(), bytes.end(), k.begin());
    must(device()->RecipientStore->StoreProfileKey(ctx, p.aci(), k));
  }

  // A client of the stored device (loaded afresh, as at a program start) with its statuses.
  // `prepare` sets the client's hooks before it starts; `edit` changes the network's settings the
  // client is given.
  std::pair<talvex::ClientPtr, brimsel::ChannelPtr<SignalConnectionStatus>> run(
      Recorder& r, const std::function<void(talvex::Client&)>& prepare = nullptr,
      const std::function<void(talvex::web::ServiceSettings&)>& edit = nullptr) {
    auto settings = net.settings();
    if (edit) edit(settings);
    auto t = ok(talvex::web::Transport::create(settings, clientLimits()));
    auto c = talvex::NewClient(device(), std::ref(r), log, t);
    c->Hooks.StoreMasterKey = [this](const Context&, const std::string&) -> brimsel::Result<std::string> {
      return groupID;
    };
    if (prepare) prepare(*c);
    clients.push_back(c);
    auto statuses = ok(c->StartReceiveLoops(ctx));
    auto s = statuses->receiveFor(ctx, 20s);
    EXPECT_TRUE(s.has_value());
    if (s) {
      EXPECT_EQ(s->Event, SignalConnectionEvent::Connected) << s->Err.message();
    }
    return {c, statuses};
  }

  size_t countLines(std::string_view needle) const {
    size_t n = 0;
    for (const auto& l : sink->lines()) n += l.find(needle) != std::string::npos ? 1 : 0;
    return n;
  }
};

}  // namespace clienttest
