// The fixture of the end-to-end tests: brimsel-signal against the test network, with the
// account's phone, driven as the host drives it.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "harness.h"
#include "test_phone.h"
#include "testnet.h"

namespace brimsel::testing {

using nlohmann::json;
using testnet::TestNet;
using testnet::TestPhone;

template <class T>
T ok(Result<T> r) {
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  if (!r) throw std::runtime_error("unexpected error");
  return std::move(*r);
}

class SignalE2E : public ::testing::Test {
 protected:
  TestNet net;
  std::unique_ptr<TestPhone> phone = ok(TestPhone::create(net));
  TempDir tmp;
  std::map<std::string, std::string> env;
  std::unique_ptr<BridgeProcess> bridge;
  uint64_t lastTime = 0;

  // The bound of a wait for something the test expects (the machine may be loaded: CI runs many
  // jobs at once); every wait returns as soon as it comes.
  static constexpr std::chrono::milliseconds kWait = 120s;

  // The time of a message a peer or the phone writes: now, and never the same twice.
  uint64_t nextTime() {
    const auto now = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
    lastTime = std::max(lastTime + 1, now);
    return lastTime;
  }

  void SetUp() override {
    std::filesystem::create_directories(tmp.path("net"));
    env = ok(net.environment(tmp.path("net")));
  }
  void start() {
    bridge = std::make_unique<BridgeProcess>(tmp.path("data"), env);
    auto hello = bridge->readEvent(kWait);
    ASSERT_TRUE(hello);
    EXPECT_EQ((*hello)["ev"], "hello");
  }
  void stop() {
    bridge->send(R"({"cmd":"quit"})");
    const auto status = bridge->waitExit(kWait);
    if (status != std::optional<int>(0)) {
      const std::string log = bridge->log();
      ADD_FAILURE() << "the program did not end well at \"quit\"; the end of its log:\n"
                    << log.substr(log.size() > 8000 ? log.size() - 8000 : 0);
    }
    bridge.reset();
  }
  // The next event named ev that satisfies pred; the others of that name are passed over.
  std::optional<json> waitFor(const std::string& ev, const std::function<bool(const json&)>& pred,
                              std::chrono::milliseconds limit = kWait) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      auto e = bridge->waitEvent(ev, std::chrono::duration_cast<std::chrono::milliseconds>(
                                         end - std::chrono::steady_clock::now()));
      if (!e) return std::nullopt;
      if (pred(*e)) return e;
    }
    return std::nullopt;
  }
  std::optional<json> waitState(const std::string& state, std::chrono::milliseconds limit = kWait) {
    return waitFor("state", [&](const json& e) { return e["state"] == state; }, limit);
  }
  // The conversation's entry in the list once it satisfies pred; none when the time ran out. The
  // list is asked for again and again: the program also writes it on its own (every 2 s when it
  // changed), and the answer to an earlier "conversations" may still be on its way, so a list read
  // may predate the last change. Only the entry the test waits for ends the wait.
  std::optional<json> conversationInList(const std::string& id, const std::function<bool(const json&)>& pred) {
    const auto end = std::chrono::steady_clock::now() + kWait;
    while (std::chrono::steady_clock::now() < end) {
      bridge->send(R"({"cmd":"conversations","count":50})");
      auto list = bridge->waitEvent("conversations", left(end));
      if (!list) continue;
      for (const auto& item : (*list)["items"]) {
        if (item["id"] == id && pred(item)) return item;
      }
      std::this_thread::sleep_for(200ms);
    }
    return std::nullopt;
  }
  // Asks for a conversation's history; the answer, told from others by the conversation it names.
  std::optional<json> askHistory(const std::string& conv, int count, std::chrono::milliseconds limit) {
    bridge->send(json{{"cmd", "messages"}, {"conv", conv}, {"count", count}}.dump());
    return waitFor("messages", [&](const json& e) { return e["conv"] == conv; }, limit);
  }
  // The history of a conversation as the host reads it now (an empty array, and a failure, when no
  // answer came).
  json history(const std::string& conv, int count = 50) {
    auto got = askHistory(conv, count, kWait);
    EXPECT_TRUE(got) << "no history of " << conv;
    return got ? (*got)["items"] : json::array();
  }
  // Asks for the history until a message satisfies pred.
  std::optional<json> messageInHistory(const std::string& conv, const std::function<bool(const json&)>& pred) {
    const auto end = std::chrono::steady_clock::now() + kWait;
    while (std::chrono::steady_clock::now() < end) {
      if (auto got = askHistory(conv, 50, left(end))) {
        for (const auto& item : (*got)["items"]) {
          if (pred(item)) return item;
        }
      }
      std::this_thread::sleep_for(200ms);
    }
    return std::nullopt;
  }
  // Reads what is queued for a peer's device until a content matches; what came before it is kept
  // in `before` when given, the rest is dropped.
  std::optional<testnet::Received> awaitContent(testnet::TestPeer& peer,
                                                const std::function<bool(const testnet::Received&)>& match,
                                                std::chrono::milliseconds limit = kWait,
                                                std::vector<testnet::Received>* before = nullptr) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      for (auto& r : ok(peer.receive())) {
        if (r.content && match(r)) return std::move(r);
        if (before) before->push_back(std::move(r));
      }
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }
  std::optional<testnet::Received> awaitText(testnet::TestPeer& peer, const std::string& body) {
    return awaitContent(peer, [&](const testnet::Received& r) { return r.content->datamessage().body() == body; });
  }
  // The time left until `end` (at least 1 ms).
  static std::chrono::milliseconds left(std::chrono::steady_clock::time_point end) {
    return std::max(1ms, std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()));
  }
  // The device the program registered when it was linked (the account's newest).
  testnet::DeviceRef linked() {
    const auto devices = net.devices(phone->aci());
    return testnet::DeviceRef{phone->aci(), devices.back()};
  }
  // How many times the program's log holds the text so far.
  size_t logCount(std::string_view needle) const {
    const std::string log = bridge->log();
    size_t n = 0;
    for (size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++n;
    return n;
  }
  // Pairs the bridge with the phone: "pair", the code, the phone links (with these options),
  // "paired", "ready".
  void pair(const testnet::PhoneLinkOptions& opts = {}) {
    ASSERT_TRUE(waitState("unpaired"));
    bridge->send(R"({"cmd":"pair"})");
    auto qr = bridge->waitEvent("qr", kWait);
    ASSERT_TRUE(qr) << "no code";
    const std::string url = (*qr)["code"];
    EXPECT_EQ(url.rfind("sgnl://linkdevice?", 0), 0u) << url;
    ASSERT_FALSE(phone->link(url, opts));
    ASSERT_TRUE(bridge->waitEvent("paired", kWait));
    ASSERT_TRUE(waitState("ready")) << "not ready after linking";
  }
};

}  // namespace brimsel::testing
