// A message storm while brimsel-signal is killed and started again: no message the service
// handed over is lost, and the host is shown none twice.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "signal_fixture.h"
#include "test_peer.h"

namespace brimsel::testing {
namespace {

constexpr int kMessages = 60;

TEST_F(SignalE2E, AStormAcrossAKilledBridgeLosesNothingAndShowsNothingTwice) {
  start();
  pair();
  auto peer = ok(testnet::TestPeer::create(net));
  const std::string conv = peer->aci().String();

  std::atomic<int> failures{0};
  std::thread storm([&] {
    const uint64_t base = 1'700'000'000'000;
    for (int i = 0; i < kMessages; ++i) {
      auto sent = peer->send(phone->aci(), testnet::textMessage("tempête " + std::to_string(i), base + i));
      if (!sent || sent->status != 200) ++failures;
    }
  });

  // What the host was shown, across both runs, by message id.
  std::map<std::string, int> shown;
  auto take = [&](const json& ev) {
    if (ev["ev"] == "message" && ev["item"]["conv"] == conv) ++shown[ev["item"]["id"].get<std::string>()];
  };

  // The first run dies in the middle of the storm.
  while (shown.size() < 10) {
    auto ev = bridge->waitEvent("message", 30s);
    ASSERT_TRUE(ev) << bridge->log();
    take(*ev);
  }
  ::kill(bridge->pid(), SIGKILL);
  EXPECT_EQ(bridge->waitExit(kWait), -1);
  // Lines written before the kill and not yet read count too.
  while (auto line = bridge->readLine(100ms)) {
    auto ev = json::parse(*line, nullptr, false);
    if (!ev.is_discarded()) take(ev);
  }
  bridge.reset();

  storm.join();
  EXPECT_EQ(failures.load(), 0);

  start();
  const auto end = std::chrono::steady_clock::now() + kWait;
  while (shown.size() < kMessages && std::chrono::steady_clock::now() < end) {
    auto ev = bridge->readEvent(5s);
    if (ev) take(*ev);
  }
  EXPECT_EQ(shown.size(), size_t(kMessages)) << bridge->log();
  for (const auto& [id, times] : shown) EXPECT_EQ(times, 1) << id << " shown " << times << " times";

  // History holds every message once.
  const json items = history(conv, 200);
  std::set<std::string> texts;
  for (const auto& item : items) texts.insert(item["text"].get<std::string>());
  EXPECT_EQ(items.size(), size_t(kMessages));
  EXPECT_EQ(texts.size(), size_t(kMessages));
  stop();
}

}  // namespace
}  // namespace brimsel::testing
