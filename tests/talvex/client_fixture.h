// A linked device's client against the fake service, and a peer account that writes to it with the
// protocol library: one-to-one sessions, sealed sender with certificates of a test trust root, and
// sender keys.
#pragma once

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../store/devices.h"
#include "../web/fixture.h"
#include "brimsel_native_server/server.h"
#include "sardeq/groupcipher.h"
#include "sardeq/sealedsender.h"
#include "sardeq/sessioncipher.h"
#include "talvex/client.h"

namespace clienttest {

using namespace std::chrono_literals;
using brimsel::Bytes;
using brimsel::Context;
using brimsel::Error;
using brimsel::fakeservice::FakeService;
using brimsel::fakeservice::FakeServiceOptions;
using brimsel::fakeservice::TestCA;
using brimsel::fakeservice::TestCertificate;
using brimsel::fakeservice::WSResponse;
using signalservice::Content;
using signalservice::Envelope;
using talvex::events::SignalConnectionEvent;
using talvex::events::SignalConnectionStatus;
using talvex::events::SignalEvent;
using talvex::store::testing::must;
using talvex::store::testing::TestDevice;
using talvex::store::testing::uuid;
using talvex::types::ServiceID;
using talvex::types::UUID;

inline const UUID kBobACI = uuid("b0b00000-0000-4000-8000-000000000001");
inline const UUID kBobPNI = uuid("b0b00000-0000-4000-8000-000000000002");
inline const UUID kAliceACI = uuid("a11ce000-0000-4000-8000-000000000001");
inline const UUID kAlicePNI = uuid("a11ce000-0000-4000-8000-000000000002");
inline constexpr int kBobDevice = 2;

// Every event the client delivered, answered by `answer` (true by default).
class Recorder {
 public:
  bool operator()(const SignalEvent& e) {
    std::function<bool(const SignalEvent&)> a;
    {
      std::lock_guard lock(mu_);
      events_.push_back(e);
      a = answer_;
    }
    cv_.notify_all();
    return a ? a(e) : true;
  }
  void answer(std::function<bool(const SignalEvent&)> a) {
    std::lock_guard lock(mu_);
    answer_ = std::move(a);
  }
  std::vector<SignalEvent> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  size_t size() const {
    std::lock_guard lock(mu_);
    return events_.size();
  }
  template <class T>
  std::vector<T> all() const {
    std::vector<T> out;
    for (const auto& e : events()) {
      if (const T* t = std::get_if<T>(&e)) out.push_back(*t);
    }
    return out;
  }
  bool awaitSize(size_t n, std::chrono::milliseconds limit = 20s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return events_.size() >= n; });
  }
  // Waits until n events of one kind have come.
  template <class T>
  bool await(size_t n, std::chrono::milliseconds limit = 20s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] {
      size_t k = 0;
      for (const auto& e : events_) k += std::holds_alternative<T>(e) ? 1 : 0;
      return k >= n;
    });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<SignalEvent> events_;
  std::function<bool(const SignalEvent&)> answer_;
};

// Content bytes followed by 0x80 and zero bytes, as a sender pads them.
inline Bytes pad(const Content& c) {
  Bytes b = brimsel::toBytes(c.SerializeAsString());
  b.push_back(0x80);
  b.resize(b.size() + 7, 0);
  return b;
}

inline Content textContent(const std::string& body, uint64_t ts) {
  Content c;
  c.mutable_datamessage()->set_body(body);
  c.mutable_datamessage()->set_timestamp(ts);
  return c;
}

// Short timers, but a generous close: a loaded machine must not turn a clean close into an error.
inline talvex::web::Limits clientLimits() {
  auto l = webtest::fastLimits();
  l.closeTimeout = 20s;
  return l;
}

class ClientTest : public ::testing::Test {
 protected:
  TestCA ca;
  TestCertificate cert = ca.issueServer();
  FakeService svc{cert, FakeServiceOptions{.pushToAuthenticated = true}};
  brimsel::native::server::CertificateAuthority sealedCA = brimsel::native::server::CertificateAuthority::generate();
  std::shared_ptr<brimsel::MemoryLogSink> sink = std::make_shared<brimsel::MemoryLogSink>();
  brimsel::Logger log{sink, brimsel::LogLevel::Trace};
  Context ctx = Context::background().withLogger(log);
  TestDevice bob{kBobACI, kBobPNI, kBobDevice, 200};
  TestDevice alice{kAliceACI, kAlicePNI, 1, 100};
  Recorder rec;
  talvex::ClientPtr client;
  brimsel::ChannelPtr<SignalConnectionStatus> statuses;
  uint64_t nextTs = 1'700'000'000'000;
  bool aliceHasSession = false;

  void TearDown() override {
    // The transport's close can race with its own abort of the connection and then report
    // "Bad file descriptor"; the stop itself is complete either way.
    if (client) (void)client->StopReceiveLoops();
  }

  talvex::web::ServiceSettings settings() const {
    talvex::web::ServiceSettings s;
    s.chatHost = s.storageHost = s.grpcHost = s.cdsiHost = svc.host();
    s.cdnHosts = {svc.host(), svc.host(), svc.host(), svc.host()};
    s.tlsRoots = {ca.rootDER()};
    s.sealedSenderTrustRoots = {sealedCA.trust_root_public_key()};
    return s;
  }
  std::shared_ptr<talvex::web::Transport> transport(talvex::web::Limits limits = clientLimits()) const {
    return must(talvex::web::Transport::create(settings(), limits));
  }

  void makeClient(std::shared_ptr<talvex::web::Transport> t = nullptr) {
    client = talvex::NewClient(bob.dev, std::ref(rec), log, t ? t : transport());
    // The fake service has no send endpoint: the delivery receipts the client sends are only
    // recorded here (sending is proven on the test network).
    client->Hooks.SendMessage = [this](const Context&, const ServiceID& to, const Content& c) {
      std::lock_guard lock(sentMu);
      sent.emplace_back(to, c);
      talvex::types::SendMessageResult r;
      r.WasSuccessful = true;
      r.SuccessfulSendResult.Recipient = to;
      return r;
    };
  }
  std::mutex sentMu;
  std::vector<std::pair<ServiceID, Content>> sent;
  // Starts the loops and waits for the merged Connected, and for the service to hold both
  // connections (it counts one only once its upgrade answer is written, which can be after the
  // client saw it).
  void start() {
    if (!client) makeClient();
    statuses = must(client->StartReceiveLoops(ctx));
    expectStatus(SignalConnectionEvent::Connected);
    EXPECT_TRUE(svc.awaitOpen(2)) << "the service does not hold both connections";
  }
  SignalConnectionStatus nextStatus() {
    auto s = statuses->receiveFor(ctx, 20s);
    if (!s) {
      ADD_FAILURE() << "no status: " << s.error().message();
      return {};
    }
    return *s;
  }
  void expectStatus(SignalConnectionEvent e) {
    auto s = nextStatus();
    EXPECT_EQ(static_cast<int>(s.Event), static_cast<int>(e)) << s.Err.message();
  }

  size_t countLines(std::string_view needle) const {
    size_t n = 0;
    for (const auto& l : sink->lines()) n += l.find(needle) != std::string::npos ? 1 : 0;
    return n;
  }
  bool awaitLines(std::string_view needle, size_t n, std::chrono::milliseconds limit = 20s) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (countLines(needle) < n) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }

  // ---- the peer's side ----
  talvex::store::testing::Wire encryptFromAlice(const Content& c) {
    const sardeq::Address to = bob.aciAddress();
    if (!aliceHasSession) {
      sardeq::PreKeyBundle bundle = bob.publish(bob.aci(), true);
      must(sardeq::ProcessPreKeyBundle(alice.ctx, bundle, to, alice.aciAddress(), *alice.dev->ACISessionStore,
                                       *alice.dev->ACIIdentityStore));
      aliceHasSession = true;
    }
    const Bytes padded = pad(c);
    auto m = must(sardeq::Encrypt(alice.ctx, padded, to, alice.aciAddress(), *alice.dev->ACISessionStore,
                                  *alice.dev->ACIIdentityStore));
    return {must(m.MessageType()), must(m.Serialize())};
  }
  // Bob answers once (outside the client), so that alice's later messages are plain Signal messages.
  void bobAnswersAlice() {
    auto m = must(sardeq::Encrypt(bob.ctx, pad(textContent("ok", 1)), alice.aciAddress(), bob.aciAddress(),
                                  *bob.dev->ACISessionStore, *bob.dev->ACIIdentityStore));
    talvex::store::testing::Wire w{must(m.MessageType()), must(m.Serialize())};
    (void)must(talvex::store::testing::receiveAt(alice.ctx, alice, alice.aci(), bob.aciAddress(), w));
  }

  // The account's primary device (device 1, sharing the account's identity key, a store of its
  // own) writes to bob's device.
  std::unique_ptr<TestDevice> primary;
  Envelope fromPrimary(const Content& c) {
    if (!primary) {
      primary = std::make_unique<TestDevice>(kBobACI, kBobPNI, 1, 300);
      talvex::store::DeviceData d = *primary->dev;
      d.ACIIdentityKeyPair = bob.dev->ACIIdentityKeyPair;
      must(primary->container->PutDevice(primary->ctx, d));
      primary->dev = must(primary->container->DeviceByACI(primary->ctx, kBobACI));
      sardeq::PreKeyBundle bundle = bob.publish(bob.aci(), true, 4, 12, 8);
      must(sardeq::ProcessPreKeyBundle(primary->ctx, bundle, bob.aciAddress(), primary->aciAddress(),
                                       *primary->dev->ACISessionStore, *primary->dev->ACIIdentityStore));
    }
    auto m = must(sardeq::Encrypt(primary->ctx, pad(c), bob.aciAddress(), primary->aciAddress(),
                                  *primary->dev->ACISessionStore, *primary->dev->ACIIdentityStore));
    Envelope e = envelope(Envelope::PREKEY_MESSAGE, must(m.Serialize()), nextTs++);
    e.set_sourceserviceid(kBobACI.String());
    e.set_servertimestamp(static_cast<uint64_t>(brimsel::systemClock().unixMillis()));
    return e;
  }

  Envelope envelope(int type, const Bytes& content, uint64_t clientTs) {
    Envelope e;
    e.set_type(type);
    if (type != Envelope::UNIDENTIFIED_SENDER) {
      e.set_sourceserviceid(alice.aci().String());
      e.set_sourcedeviceid(1);
    }
    e.set_destinationserviceid(bob.aci().String());
    e.set_clienttimestamp(clientTs);
    e.set_servertimestamp(clientTs + 5);
    e.set_serverguid("c0ffee00-0000-4000-8000-00000000000" + std::to_string(clientTs % 10));
    e.set_content(brimsel::toString(content));
    return e;
  }
  Envelope fromAlice(const Content& c) {
    auto w = encryptFromAlice(c);
    const int type = w.type == sardeq::CiphertextMessageType::PreKey ? Envelope::PREKEY_MESSAGE : Envelope::DOUBLE_RATCHET;
    return envelope(type, w.bytes, c.has_datamessage() ? c.datamessage().timestamp() : nextTs++);
  }

  sardeq::SenderCertificate aliceCertificate(uint64_t expirationMs, const brimsel::native::server::CertificateAuthority* ca = nullptr) {
    const auto& issuer = ca ? *ca : sealedCA;
    auto issued = issuer.issue({kAliceACI.String(), "+33612345678", 1,
                                must(alice.dev->ACIIdentityKeyPair->GetPublicKey()->Serialize()), expirationMs});
    if (!issued) {
      ADD_FAILURE() << issued.error().message;
      std::abort();
    }
    return must(sardeq::DeserializeSenderCertificate(*issued));
  }
  // Seals an inner message for bob's device.
  Envelope sealed(const sardeq::CiphertextMessage& inner, const sardeq::SenderCertificate& cert, uint64_t ts,
                  sardeq::UnidentifiedSenderMessageContentHint hint = sardeq::UnidentifiedSenderMessageContentHint::Default,
                  const std::optional<sardeq::GroupIdentifier>& group = std::nullopt) {
    auto usmc = must(sardeq::NewUnidentifiedSenderMessageContent(inner, cert, hint, group));
    Bytes bytes = must(sardeq::SealedSenderEncrypt(alice.ctx, usmc, bob.aciAddress(), *alice.dev->ACIIdentityStore));
    return envelope(Envelope::UNIDENTIFIED_SENDER, bytes, ts);
  }
  Envelope sealedFromAlice(const Content& c, uint64_t ts, uint64_t certExpiry = 0) {
    (void)encryptFromAlice(Content());  // makes sure a session exists
    auto inner = must(sardeq::Encrypt(alice.ctx, pad(c), bob.aciAddress(), alice.aciAddress(),
                                      *alice.dev->ACISessionStore, *alice.dev->ACIIdentityStore));
    return sealed(inner, aliceCertificate(certExpiry ? certExpiry : ts + 86'400'000), ts);
  }

  // ---- the service's side ----
  WSResponse push(const Envelope& e) {
    auto r = svc.push("PUT", "/api/v1/message", e.SerializeAsString(), 20s);
    if (!r) {
      ADD_FAILURE() << "no answer: " << r.error().message();
      return {};
    }
    return *r;
  }
  // Pushes and waits until the client has refused to answer.
  void pushUnanswered(const Envelope& e) {
    const size_t before = countLines("Error handling request");
    auto ch = must(svc.pushAsync("PUT", "/api/v1/message", e.SerializeAsString()));
    ASSERT_TRUE(awaitLines("Error handling request", before + 1));
    EXPECT_FALSE(ch->tryReceive().has_value()) << "the envelope was acknowledged";
  }

  // The buffered row of a one-to-one envelope's ciphertext.
  std::optional<talvex::store::BufferedEvent> buffered(const Envelope& e) {
    talvex::store::CiphertextHash hash{};
    SHA256(reinterpret_cast<const uint8_t*>(e.content().data()), e.content().size(), hash.data());
    return must(bob.dev->EventBuffer->GetBufferedEvent(ctx, hash));
  }
};

}  // namespace clienttest
