// Receiving: a peer of the test network queues sealed text messages for an account while its
// linked brimsel-signal is stopped; the program then starts, connects, decrypts each envelope
// (through the event buffer), writes the cache row, tells the host and acknowledges it. The rate
// is envelopes per second of the program's own CPU time (one core's worth), its start without
// messages taken off. Beside it, the same run times what each envelope cannot do without: the two
// X25519 agreements of the sealed layer, the two signature checks of its sender certificate (the
// certificate and the server certificate that signed it) and a one-row SQLite commit.
//
//   bench_receive <brimsel-signal> <scratch dir> [envelopes]
#include <sodium.h>
#include <sqlite3.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "bench_util.h"
#include "test_peer.h"
#include "test_phone.h"
#include "testnet.h"

using namespace benchutil;
using namespace std::chrono_literals;
using brimsel::testnet::DeviceRef;
using brimsel::testnet::SendOptions;
using brimsel::testnet::TestNet;
using brimsel::testnet::TestPeer;
using brimsel::testnet::TestPhone;

namespace {

template <class T>
T must(brimsel::Result<T> r, const char* what) {
  if (!r) {
    fprintf(stderr, "bench_receive: %s: %s\n", what, r.error().message().c_str());
    std::exit(1);
  }
  return std::move(*r);
}

[[noreturn]] void fail(const char* what) {
  fprintf(stderr, "bench_receive: %s\n", what);
  std::exit(1);
}

// Waits for the state event `state`.
bool awaitState(Bridge& b, const std::string& state) {
  const auto end = Clock::now() + 60s;
  while (Clock::now() < end) {
    auto ev = b.waitEvent("state", 60s);
    if (!ev) return false;
    if (ev->find("\"state\":\"" + state + "\"") != std::string::npos) return true;
  }
  return false;
}

// One row committed per transaction, as the cache writes a received message.
double commitNs(const std::string& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) fail("commit bench database");
  sqlite3_exec(db,
               "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
               "CREATE TABLE m (id TEXT PRIMARY KEY, conv TEXT NOT NULL, time INTEGER NOT NULL, data BLOB NOT NULL);",
               nullptr, nullptr, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO m (id, conv, time, data) VALUES (?, 'c', ?, ?)", -1, &st, nullptr);
  const std::string body(300, 'x');
  int64_t i = 0;
  const double ns = nsPerOp([&] {
    sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    const std::string id = "id|" + std::to_string(i);
    sqlite3_bind_text(st, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(st, 2, i++);
    sqlite3_bind_blob(st, 3, body.data(), static_cast<int>(body.size()), SQLITE_STATIC);
    sqlite3_step(st);
    sqlite3_reset(st);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  });
  sqlite3_finalize(st);
  sqlite3_close(db);
  return ns;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: bench_receive <brimsel-signal> <scratch dir> [envelopes]\n");
    return 2;
  }
  if (sodium_init() < 0) return 1;
  const std::string program = argv[1];
  const std::filesystem::path dir = argv[2];
  const size_t n = argc > 3 ? static_cast<size_t>(std::atol(argv[3])) : 2000;
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir / "net");

  TestNet net;
  auto phone = must(TestPhone::create(net), "phone");
  auto env = must(net.environment(dir / "net"), "environment");
  env["BRIMSEL_DATA"] = (dir / "data").string();
  const std::string log = (dir / "bridge.log").string();

  // Link the program as the account's second device.
  {
    Bridge b(program, env, log);
    if (!awaitState(b, "unpaired")) fail("no unpaired state");
    b.send(R"({"cmd":"pair"})");
    auto qr = b.waitEvent("qr", 60s);
    if (!qr) fail("no link code");
    const std::string url = nlohmann::json::parse(*qr).value("code", "");
    if (auto err = phone->link(url)) fail(("link: " + err.message()).c_str());
    if (!b.waitEvent("paired", 60s) || !awaitState(b, "ready")) fail("not ready after linking");
    b.stop();
  }
  const auto devices = net.devices(phone->aci());
  if (devices.size() < 2) fail("the program is not linked");
  const DeviceRef linked{phone->aci(), devices[1]};

  // The CPU of a start with nothing queued.
  double idleCpu = 0;
  {
    Bridge b(program, env, log);
    if (!awaitState(b, "ready")) fail("no ready state on restart");
    std::this_thread::sleep_for(1s);
    idleCpu = b.cpuSeconds();
    b.stop();
  }

  // The peer's messages, sealed, queued while the program is stopped.
  auto peer = must(TestPeer::create(net), "peer");
  peer->learnProfileKey(phone->aci(), phone->account().profileKey);
  const size_t before = net.acknowledged(linked);
  SendOptions opts;
  opts.sealed = true;
  for (size_t i = 0; i < n; ++i) {
    signalservice::Content c;
    c.mutable_datamessage()->set_body("message numéro " + std::to_string(i) + " : à demain, même heure ?");
    c.mutable_datamessage()->set_timestamp(1700000000000 + i);
    auto out = must(peer->send(phone->aci(), c, opts), "send");
    if (out.status != 200) fail(("send refused: " + std::to_string(out.status) + " " + out.body).c_str());
  }
  if (!net.awaitQueued(linked, n, 60s)) fail("messages not queued");

  Bridge b(program, env, log);
  const auto t0 = Clock::now();
  // The program's output is read as it comes (a full pipe would stop it), until the service has
  // every acknowledgement.
  size_t shown = 0;
  const auto limit = Clock::now() + std::chrono::minutes(10);
  while (net.acknowledged(linked) < before + n) {
    if (Clock::now() > limit) fail("not every envelope acknowledged");
    if (auto line = b.readLine(50ms); line && eventName(*line) == "message") ++shown;
  }
  const double wall = msSince(t0) / 1000.0;
  const double cpu = b.cpuSeconds() - idleCpu;
  while (shown < n) {
    auto line = b.readLine(10s);
    if (!line) fail("not every message shown to the host");
    if (eventName(*line) == "message") ++shown;
  }
  b.stop();

  // The floor of the same run: agreement, signature check, one-row commit.
  unsigned char sk[32], pk[32], peerPk[32], out[32], edPk[32], edSk[64], sig[64], msg[64] = {1};
  randombytes_buf(sk, sizeof sk);
  crypto_scalarmult_base(pk, sk);
  crypto_scalarmult_base(peerPk, pk);
  crypto_sign_keypair(edPk, edSk);
  crypto_sign_detached(sig, nullptr, msg, sizeof msg, edSk);
  const double agree = nsPerOp([&] {
    if (crypto_scalarmult(out, sk, peerPk) != 0) std::abort();
  });
  const double verify = nsPerOp([&] {
    if (crypto_sign_verify_detached(sig, msg, sizeof msg, edPk) != 0) std::abort();
  });
  const double commit = commitNs((dir / "commit.db").string());
  const double bound = 1e9 / (2 * agree + 2 * verify + commit);

  char what[160];
  snprintf(what, sizeof what, "receive: sealed envelopes per CPU second (%zu envelopes, %.1f s wall, %.2f s CPU)", n,
           wall, cpu);
  Row r{what, static_cast<double>(n) / cpu, "/s", bound,
        "1 / (2 X25519 + 2 Ed25519 checks + one-row SQLite commit)", true, 0.5};
  print(r);
  return 0;
}
