// End to end on the test network: a linked device stored in the client's store receives what other
// accounts send it with the protocol library, each envelope once, acknowledged only once handled.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "testnet_device_fixture.h"

namespace clienttest {
namespace {

using talvex::events::Call;
using talvex::events::ChatEvent;
using talvex::events::QueueEmpty;
using talvex::events::Receipt;

// Adds nothing to the fixture: each test gets its own network, peers, linked device and store from
// TestNetDevice.
class TestNetReceive : public TestNetDevice {};

TEST_F(TestNetReceive, EveryKindOfEnvelopeReachesTheHandlerOnceInOrderAndIsAcknowledged) {
  run(rec);
  ASSERT_TRUE(net.awaitConnected(linked.ref()));
  // Timestamps count up from here. first is ...001, "second" is ...002, the sealed text ...003,
  // typing ...004, the edit ...005 and the group text ...006.
  uint64_t ts = 1'700'000'000'000;
  auto send = [&](signalservice::Content c, brimsel::testnet::SendOptions o = {}) {
    auto out = ok(alice->send(bob->aci(), std::move(c), o));
    EXPECT_EQ(out.status, 200u) << out.body;
  };
  const uint64_t first = ++ts;  // the message the edit below names
  send(brimsel::testnet::textMessage("premier", first));
  send(brimsel::testnet::textMessage("second", ++ts));
  // Sealed sends to Bob need his profile key, so Alice learns it before the first one.
  alice->learnProfileKey(bob->aci(), bob->profileKey());
  send(brimsel::testnet::textMessage("scellé", ++ts), {.sealed = true});
  // ts is ...003 at this point, so ts - 2 names the first text. The receipt must arrive as "read",
  // right after the sealed text.
  send(brimsel::testnet::receiptMessage(signalservice::ReceiptMessage::READ, {ts - 2}));
  send(brimsel::testnet::typingMessage(signalservice::TypingMessage::STARTED, ++ts));
  send(brimsel::testnet::editMessage(first, "premier !", ++ts));
  // Expected to reach the handler as a ringing call.
  send(brimsel::testnet::callOffer(77, Bytes{1, 2}));
  // A group message with sender keys, after the distribution.
  const UUID distribution = uuid("d1570000-0000-4000-8000-0000000000aa");
  signalservice::Content carrier;
  carrier.set_senderkeydistributionmessage(brimsel::toString(ok(alice->senderKeyDistribution(distribution))));
  // The distribution must be delivered before the group message it lets Bob decrypt. It adds no
  // entry to seen, but it counts among the acknowledged envelopes.
  send(carrier);
  signalservice::Content group = brimsel::testnet::textMessage("à tous", ++ts);
  group.mutable_datamessage()->mutable_groupv2()->set_masterkey(std::string(32, '\x11'));
  group.mutable_datamessage()->mutable_groupv2()->set_revision(2);
  auto out = ok(alice->sendGroup(bob->aci(), distribution, Bytes(32, 0x22), group, {.sealed = true}));
  EXPECT_EQ(out.status, 200u) << out.body;
  // The service's own delivery receipt.
  Envelope receipt;
  receipt.set_type(Envelope::SERVER_DELIVERY_RECEIPT);
  receipt.set_sourceserviceid(alice->aci().String());
  receipt.set_clienttimestamp(ts - 5);
  receipt.set_destinationserviceid(bob->aci().String());
  must(net.enqueue(linked.ref(), receipt));

  // All envelopes must have left the queue before the recorded events are read.
  ASSERT_TRUE(net.awaitDrained(linked.ref(), 20s));
  auto events = rec.events();
  std::vector<std::string> seen;
  std::map<uint64_t, std::string> textSentAt;  // received texts by their sent timestamp
  std::vector<uint64_t> editTargets;
  for (const auto& e : events) {
    if (auto* c = std::get_if<ChatEvent>(&e)) {
      if (auto* dm = signalpb::DataMessageOf(c->Event)) {
        seen.push_back("text:" + dm->body());
        textSentAt[dm->timestamp()] = dm->body();
      }
      if (auto* ed = signalpb::EditMessageOf(c->Event)) {
        seen.push_back("edit:" + ed->datamessage().body());
        editTargets.push_back(ed->targetsenttimestamp());
      }
      if (signalpb::TypingMessageOf(c->Event)) seen.push_back("typing");
      EXPECT_EQ(c->Info.Sender, alice->aci());
    } else if (auto* r = std::get_if<Receipt>(&e)) {
      seen.push_back(r->Content.type() == signalservice::ReceiptMessage::READ ? "read" : "delivery");
    } else if (auto* call = std::get_if<Call>(&e)) {
      seen.push_back(call->IsRinging ? "ringing" : "call");
    } else if (std::holds_alternative<QueueEmpty>(e)) {
      // Queue-empty markers are left out of seen, which lists only message events.
      continue;
    } else {
      seen.push_back("other");
    }
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"text:premier", "text:second", "text:scellé", "read", "typing",
                                            "edit:premier !", "ringing", "text:à tous", "delivery"}));
  // The edit arrives naming the message it was sent for, and that is the first text received.
  ASSERT_EQ(editTargets.size(), 1u);
  EXPECT_EQ(editTargets[0], first);
  EXPECT_EQ(textSentAt[editTargets[0]], "premier");
  auto chats = rec.all<ChatEvent>();
  ASSERT_FALSE(chats.empty());
  // The group's chat ID comes from the fixture's StoreMasterKey hook, which returns groupID
  // whatever master key it is given. The revision is the 2 set above.
  EXPECT_EQ(chats.back().Info.ChatID, groupID);
  EXPECT_EQ(chats.back().Info.GroupRevision, 2u);
  // Ten envelopes: seven direct sends, the distribution carrier, the group message and the service
  // receipt.
  EXPECT_EQ(net.acknowledged(linked.ref()), 10u);
}

TEST_F(TestNetReceive, RefusedMessageStaysQueuedAndItsRedeliveryIsNotDecryptedAgain) {
  // Chat events are refused and every other event is accepted, so the text is decrypted but never
  // acknowledged.
  rec.answer([](const SignalEvent& e) { return !std::holds_alternative<ChatEvent>(e); });
  auto [first, statuses] = run(rec);
  ok(alice->send(bob->aci(), brimsel::testnet::textMessage("retenu", 1'700'000'000'100)));
  ASSERT_TRUE(net.awaitQueued(linked.ref(), 1));
  // Polls for at most 4000 × 2 ms = 8 s, until the client logs that it kept the plaintext after
  // the refusal.
  for (int i = 0; i < 4000 && countLines("Not clearing buffered event plaintext due to handler failure") == 0; ++i)
    std::this_thread::sleep_for(2ms);
  ASSERT_EQ(net.queue(linked.ref()).size(), 1u);
  EXPECT_EQ(net.acknowledged(linked.ref()), 0u);

  // The next connection gets it again; now handled, from the buffered plaintext.
  rec.answer(nullptr);
  // Dropping the connection makes the client reconnect, and the service delivers the still-queued
  // envelope again.
  net.dropConnections(linked.ref());
  ASSERT_TRUE(net.awaitDrained(linked.ref(), 20s));
  // This log line shows that the redelivery was served from the stored plaintext rather than
  // decrypted a second time.
  EXPECT_EQ(countLines("Returning previously decrypted plaintext"), 1u);
  auto chats = rec.all<ChatEvent>();
  // Two chat events: the refused first delivery and the handled second one, both recorded by rec.
  ASSERT_EQ(chats.size(), 2u);
  EXPECT_EQ(signalpb::DataMessageOf(chats[1].Event)->body(), "retenu");
}

TEST_F(TestNetReceive, StoppingBetweenDecryptionAndAcknowledgementDeliversTheMessageOnceOnTheNextRun) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  // On the first chat event, the handler blocks until release is set and then refuses it, so the
  // decrypted message is never acknowledged in this run.
  rec.answer([&](const SignalEvent& e) {
    if (!std::holds_alternative<ChatEvent>(e)) return true;
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return release; });
    return false;  // the run is over: nothing of it counts
  });
  auto [first, statuses] = run(rec);
  ok(alice->send(bob->aci(), brimsel::testnet::textMessage("une fois", 1'700'000'000'200)));
  ASSERT_TRUE(rec.await<ChatEvent>(1));
  // The run dies: its connection goes, nothing was acknowledged.
  net.refuseConnections(linked.ref(), 503);
  net.dropConnections(linked.ref());
  ASSERT_TRUE(net.awaitDisconnected(linked.ref()));
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  (void)first->StopReceiveLoops();
  ASSERT_EQ(net.queue(linked.ref()).size(), 1u);

  // Lifting the refusal lets the second client connect.
  net.refuseConnections(linked.ref(), 0);
  // A fresh client loaded from the store records into next, so only this run's events are counted.
  run(next);
  ASSERT_TRUE(net.awaitDrained(linked.ref(), 20s));
  auto chats = next.all<ChatEvent>();
  ASSERT_EQ(chats.size(), 1u);
  EXPECT_EQ(signalpb::DataMessageOf(chats[0].Event)->body(), "une fois");
  EXPECT_EQ(countLines("Returning previously decrypted plaintext"), 1u);
}

// Reads the child's output until a line starting with `prefix` (false at the end of its output or
// after the limit).
bool readUntil(int fd, std::string& buffer, std::string_view prefix, std::chrono::milliseconds limit = 30s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    size_t start = 0;
    // Only complete lines are scanned. A match removes everything up to and including that line
    // from buffer, so the next call starts after it.
    for (size_t nl; (nl = buffer.find('\n', start)) != std::string::npos; start = nl + 1) {
      if (std::string_view(buffer).substr(start, nl - start).starts_with(prefix)) {
        buffer.erase(0, nl + 1);
        return true;
      }
    }
    // Unmatched complete lines are dropped and a trailing partial line is kept. With buffer
    // "log\nconn" and prefix "connected", "log\n" goes and "conn" waits for more bytes.
    buffer.erase(0, start);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    // The wait is the time left before the limit; a timeout or a poll error ends the search with
    // false.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char chunk[512];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    // A read of zero bytes means the child closed its output; that, or a read error, ends the
    // search.
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<size_t>(n));
  }
}

// The client runs in a process of its own, which is killed while its handler holds a decrypted
// message: the next run, in this process, gets the message once, from the buffered plaintext.
TEST_F(TestNetReceive, KillingTheProcessBetweenDecryptionAndAcknowledgementLosesNothing) {
  const std::filesystem::path dir = std::filesystem::path(tmp.db()->path()).parent_path();
  std::vector<std::string> envStrings;
  for (char** e = environ; *e; ++e) envStrings.emplace_back(*e);
  // The child inherits this process's environment, with the test network's entries appended after
  // it.
  for (const auto& [k, v] : ok(net.environment(dir))) envStrings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program = TALVEX_CLIENT_CHILD, dbPath = tmp.db()->path(), aci = linked.aci.String();
  // The child is given the database path and the linked account's ACI, so it runs on the same
  // store this test checks afterwards.
  char* argv[] = {program.data(), dbPath.data(), aci.data(), nullptr};
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const std::string logPath = (dir / "child.log").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's stdout goes to the pipe and its stderr to child.log, which keeps its log output
  // out of the pipe that readUntil reads.
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addopen(&actions, 2, logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  // Kills and reaps the child and closes the pipe when an assertion returns early. A pid of 0
  // marks a child that has already been reaped.
  struct Reap {
    pid_t pid;
    int fd;
    ~Reap() {
      if (pid > 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
      ::close(fd);
    }
  } reap{pid, out[0]};

  std::string buffer;
  ASSERT_TRUE(readUntil(out[0], buffer, "connected")) << buffer;
  ok(alice->send(bob->aci(), brimsel::testnet::textMessage("tué avant de répondre", 1'700'000'000'300)));
  // This line means the child's handler holds the decrypted message. SIGKILL then ends the child
  // before any acknowledgement, with no cleanup on its side.
  ASSERT_TRUE(readUntil(out[0], buffer, "event tué avant de répondre")) << buffer;
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  reap.pid = 0;

  // Nothing was acknowledged; the plaintext is in the database.
  auto queued = net.queue(linked.ref());
  ASSERT_EQ(queued.size(), 1u);
  // Buffered events are keyed by the SHA-256 of the envelope content, hashed here from the
  // envelope still in the queue.
  talvex::store::CiphertextHash hash{};
  const std::string& content = queued[0].envelope.content();
  SHA256(reinterpret_cast<const uint8_t*>(content.data()), content.size(), hash.data());
  auto row = must(device()->EventBuffer->GetBufferedEvent(ctx, hash));
  ASSERT_TRUE(row.has_value());
  // The plaintext is already in the database while the handler runs, so it survives the kill.
  EXPECT_TRUE(row->Plaintext.has_value());

  run(rec);
  ASSERT_TRUE(net.awaitDrained(linked.ref(), 20s));
  auto chats = rec.all<ChatEvent>();
  ASSERT_EQ(chats.size(), 1u);
  EXPECT_EQ(signalpb::DataMessageOf(chats[0].Event)->body(), "tué avant de répondre");
  EXPECT_EQ(countLines("Returning previously decrypted plaintext"), 1u);
  // Once the message is handled, the buffered row stays but its plaintext is cleared.
  EXPECT_FALSE(must(device()->EventBuffer->GetBufferedEvent(ctx, hash))->Plaintext.has_value());
}

TEST_F(TestNetReceive, ReconnectionAndLogOutStatuses) {
  auto [client, statuses] = run(rec);
  ASSERT_TRUE(net.awaitConnected(linked.ref()));
  // A dropped connection yields Disconnected, then Connected when the client reconnects.
  net.dropConnections(linked.ref());
  auto s = statuses->receiveFor(ctx, 20s);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->Event, SignalConnectionEvent::Disconnected);
  s = statuses->receiveFor(ctx, 20s);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->Event, SignalConnectionEvent::Connected);

  // The device is removed from the account: its socket is refused as logged out. (The service
  // must know the new connection first, or it has nothing to end.)
  ASSERT_TRUE(net.awaitConnected(linked.ref()));
  // Removing the device makes the service refuse the socket as logged out.
  must(net.removeDevice(linked.ref()));
  // Any other statuses that come before LoggedOut are skipped.
  for (;;) {
    s = statuses->receiveFor(ctx, 20s);
    ASSERT_TRUE(s.has_value()) << s.error().message();
    if (s->Event == SignalConnectionEvent::LoggedOut) break;
  }
  // After LoggedOut the status channel is closed, so the next receive fails with ErrClosed instead
  // of waiting.
  auto closed = statuses->receiveFor(ctx, 20s);
  ASSERT_FALSE(closed.has_value());
  EXPECT_TRUE(brimsel::is(closed.error(), brimsel::ErrClosed));
}

}  // namespace
}  // namespace clienttest
