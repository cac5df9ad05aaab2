// brimsel-testnet as a person trying the bridge uses it: start the network, give its environment
// to brimsel-signal, link from the QR text, have a peer write, answer it; have a peer make a group
// with the account in it, write to it, and answer the group. Peers are named by their profiles.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace brimsel::testing {
namespace {

using nlohmann::json;

// The bound of a wait for something the test expects (the machine may be loaded: CI runs many
// jobs at once); every wait returns as soon as it comes.
constexpr std::chrono::milliseconds kWait = 120s;

// The time left until `end` (at least 1 ms).
std::chrono::milliseconds left(std::chrono::steady_clock::time_point end) {
  return std::max(1ms, std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()));
}

// The network's "export KEY='value'" lines up to its "# account" line, as an environment.
std::map<std::string, std::string> readEnvironment(BridgeProcess& net) {
  std::map<std::string, std::string> env;
  for (;;) {
    auto line = net.readLine(kWait);
    if (!line) {
      ADD_FAILURE() << "the network printed no account line";
      return env;
    }
    if (line->rfind("# account ", 0) == 0) return env;
    if (line->rfind("export ", 0) != 0) continue;
    const size_t eq = line->find('=');
    std::string value = line->substr(eq + 1);
    EXPECT_TRUE(value.size() >= 2 && value.front() == '\'' && value.back() == '\'') << *line;
    value = value.substr(1, value.size() - 2);
    const std::string key = line->substr(7, eq - 7);
    if (key != "BRIMSEL_DATA") env[key] = value;
  }
}

// Sends a control line and reads answer lines until one contains what is wanted.
bool controlUntil(BridgeProcess& net, const std::string& line, const std::string& wanted) {
  if (!net.send(line)) return false;
  while (auto answer = net.readLine(kWait)) {
    if (answer->find(wanted) != std::string::npos) return true;
    if (answer->rfind("error:", 0) == 0) {
      ADD_FAILURE() << line << ": " << *answer;
      return false;
    }
  }
  return false;
}

// The network and the bridge, started and linked as the README says.
class TestnetProgram : public ::testing::Test {
 protected:
  TempDir tmp;
  std::unique_ptr<BridgeProcess> net, bridge;

  void SetUp() override {
    net = std::make_unique<BridgeProcess>(tmp.path("unused"), std::map<std::string, std::string>{},
                                          tmp.path("testnet.log"), BRIMSEL_TESTNET_BIN);
    const auto env = readEnvironment(*net);
    ASSERT_TRUE(env.count("BRIMSEL_SIGNAL_CHAT_HOST")) << net->log();
    ASSERT_TRUE(env.count("BRIMSEL_SIGNAL_TLS_ROOTS"));

    bridge = std::make_unique<BridgeProcess>(tmp.path("data"), env);
    ASSERT_TRUE(bridge->waitEvent("hello", kWait));
    bridge->send(R"({"cmd":"pair"})");
    auto qr = bridge->waitEvent("qr", kWait);
    ASSERT_TRUE(qr) << bridge->log();
    ASSERT_TRUE(controlUntil(*net, "link " + (*qr)["code"].get<std::string>(), "linked"));
    ASSERT_TRUE(bridge->waitEvent("paired", kWait));
    bool ready = false;
    while (auto st = bridge->waitEvent("state", kWait)) {
      if ((*st)["state"] == "ready") {
        ready = true;
        break;
      }
    }
    ASSERT_TRUE(ready) << bridge->log();
  }

  void TearDown() override {
    bridge->send(R"({"cmd":"quit"})");
    EXPECT_EQ(bridge->waitExit(kWait), 0);
    net->send("quit");
    EXPECT_EQ(net->waitExit(kWait), 0);
  }

  // Asks "received NAME" until a line contains what is wanted (it may still be on its way). The
  // answer has no end line of its own: "help" is asked after it, and its last line ("quit ...")
  // ends both.
  std::optional<std::string> receivedUntil(const std::string& name, const std::string& wanted) {
    const auto end = std::chrono::steady_clock::now() + kWait;
    while (std::chrono::steady_clock::now() < end) {
      net->send("received " + name);
      net->send("help");
      std::optional<std::string> found;
      bool ended = false;
      while (!ended) {
        auto line = net->readLine(left(end));
        if (!line) return std::nullopt;
        if (line->find(wanted) != std::string::npos) found = line;
        ended = line->rfind("quit ", 0) == 0;
      }
      if (found) return found;
      std::this_thread::sleep_for(100ms);
    }
    return std::nullopt;
  }

  // The conversation's entry once the bridge's list shows it as wanted: the list is asked for
  // once, then the bridge sends it again each time it changes (a name read from a profile).
  std::optional<json> listedUntil(const std::string& id, const std::function<bool(const json&)>& wanted) {
    bridge->send(R"({"cmd":"conversations","count":50})");
    const auto end = std::chrono::steady_clock::now() + kWait;
    json last;
    while (std::chrono::steady_clock::now() < end) {
      auto list = bridge->waitEvent(
          "conversations", std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()));
      if (!list) break;
      for (const auto& item : (*list)["items"]) {
        if (item["id"] != id) continue;
        if (wanted(item)) return item;
        last = item;
      }
    }
    ADD_FAILURE() << "the list never showed " << id << " as wanted; last: " << last.dump();
    return std::nullopt;
  }
};

TEST_F(TestnetProgram, LinkThenAPeersMessageArrivesAndTheAnswerReachesThePeer) {
  ASSERT_TRUE(controlUntil(*net, "peer alice", "peer alice "));
  ASSERT_TRUE(controlUntil(*net, "send alice bonjour depuis le réseau de test", "sent at "));
  auto msg = bridge->waitEvent("message", kWait);
  ASSERT_TRUE(msg) << bridge->log();
  EXPECT_EQ((*msg)["item"]["text"], "bonjour depuis le réseau de test");
  EXPECT_EQ((*msg)["item"]["from_me"], false);
  const std::string conv = (*msg)["item"]["conv"];

  // Alice has a profile named as she was: her message carried its key, the bridge read it, and
  // the conversation, her messages and the history name her.
  auto entry = listedUntil(conv, [](const json& c) { return c["name"] == "alice"; });
  ASSERT_TRUE(entry) << bridge->log();
  EXPECT_EQ((*entry)["members"], json::array({"alice"}));
  ASSERT_TRUE(controlUntil(*net, "send alice encore", "sent at "));
  std::optional<json> again;
  while ((again = bridge->waitEvent("message", kWait))) {
    if ((*again)["item"]["text"] == "encore") break;
  }
  ASSERT_TRUE(again) << bridge->log();
  EXPECT_EQ((*again)["item"]["sender"], "alice");
  bridge->send(json{{"cmd", "messages"}, {"conv", conv}}.dump());
  auto history = bridge->waitEvent("messages", kWait);
  ASSERT_TRUE(history) << bridge->log();
  for (const auto& m : (*history)["items"]) EXPECT_EQ(m["sender"], "alice") << m.dump();

  bridge->send(json{{"cmd", "send"}, {"conv", conv}, {"text", "merci !"}}.dump());
  auto sent = bridge->waitEvent("sent", kWait);
  ASSERT_TRUE(sent);
  EXPECT_EQ((*sent)["ok"], true);

  EXPECT_TRUE(receivedUntil("alice", "message \"merci !\"")) << net->log();
}

TEST_F(TestnetProgram, APeersGroupIsListedItsMessageArrivesAndTheAnswerReachesTheMembers) {
  ASSERT_TRUE(controlUntil(*net, "peer alice", "peer alice "));
  ASSERT_TRUE(controlUntil(*net, "peer bob", "peer bob "));
  // "group ID "TITLE" MEMBER...", the creator first.
  ASSERT_TRUE(net->send(R"(group alice "Les amis" bob)"));
  std::string id;
  while (auto line = net->readLine(kWait)) {
    ASSERT_NE(line->rfind("error:", 0), 0u) << *line;
    if (line->rfind("group ", 0) != 0) continue;
    EXPECT_NE(line->find(R"( "Les amis" alice account bob)"), std::string::npos) << *line;
    id = line->substr(6, line->find(' ', 6) - 6);
    break;
  }
  ASSERT_EQ(id.size(), 44u) << "no group id printed";

  // The announcement alone puts the group in the bridge's list, with its title.
  bool listed = false;
  const auto end = std::chrono::steady_clock::now() + kWait;
  while (!listed && std::chrono::steady_clock::now() < end) {
    bridge->send(R"({"cmd":"conversations","count":50})");
    auto list = bridge->waitEvent("conversations", left(end));
    ASSERT_TRUE(list) << bridge->log();
    for (const auto& item : (*list)["items"]) {
      if (item["id"] == id && item["name"] == "Les amis" && item["group"] == true) listed = true;
    }
    if (!listed) std::this_thread::sleep_for(200ms);
  }
  ASSERT_TRUE(listed) << "the group is not in the bridge's list";

  // Its members are named by their profiles, read with the profile keys the group holds.
  auto entry = listedUntil(id, [](const json& c) {
    auto names = c["members"].get<std::vector<std::string>>();
    std::sort(names.begin(), names.end());
    return names == std::vector<std::string>{"alice", "bob"};
  });
  ASSERT_TRUE(entry) << bridge->log();
  EXPECT_EQ((*entry)["name"], "Les amis");

  // A member's message, named by the group's title, reaches the host in the group.
  ASSERT_TRUE(controlUntil(*net, "gsend bob \"Les amis\" salut le groupe", "sent at "));
  std::optional<json> msg;
  while ((msg = bridge->waitEvent("message", kWait))) {
    if ((*msg)["item"]["text"] == "salut le groupe") break;
  }
  ASSERT_TRUE(msg) << bridge->log();
  EXPECT_EQ((*msg)["item"]["conv"], id);
  EXPECT_EQ((*msg)["item"]["from_me"], false);
  EXPECT_EQ((*msg)["item"]["sender"], "bob");

  // The host's answer to the group reaches both members, marked with the group.
  bridge->send(json{{"cmd", "send"}, {"conv", id}, {"text", "coucou à tous"}}.dump());
  auto sent = bridge->waitEvent("sent", kWait);
  ASSERT_TRUE(sent) << bridge->log();
  EXPECT_EQ((*sent)["ok"], true) << sent->dump();
  for (const std::string name : {"alice", "bob"}) {
    auto line = receivedUntil(name, "message \"coucou à tous\"");
    ASSERT_TRUE(line) << name << " did not receive the answer\n" << bridge->log();
    EXPECT_NE(line->find(" in group " + id), std::string::npos) << *line;
  }
}

TEST(TestnetProgramControl, WrongGroupLinesAreRefusedAndTheNetworkGoesOn) {
  TempDir tmp;
  BridgeProcess net(tmp.path("unused"), {}, tmp.path("testnet.log"), BRIMSEL_TESTNET_BIN);
  readEnvironment(net);
  ASSERT_TRUE(controlUntil(net, "peer alice", "peer alice "));
  ASSERT_TRUE(controlUntil(net, "peer bob", "peer bob "));
  ASSERT_TRUE(controlUntil(net, "group alice Duo", R"("Duo" alice account)"));
  const struct {
    std::string line, error;
  } cases[] = {
      {"group alice", "a title is needed"},
      {"group carol Trio", "no peer named \"carol\""},
      {"group alice Trio bob carol", "no peer named \"carol\""},
      {"gsend alice Autre salut", "no group \"Autre\""},
      {"gsend bob Duo salut", "not in the group"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(net.send(c.line));
    auto answer = net.readLine(kWait);
    ASSERT_TRUE(answer) << c.line;
    EXPECT_EQ(answer->rfind("error: ", 0), 0u) << c.line << ": " << *answer;
    EXPECT_NE(answer->find(c.error), std::string::npos) << c.line << ": " << *answer;
  }
  // Nothing half-made: only the first group is listed.
  ASSERT_TRUE(net.send("groups"));
  auto listed = net.readLine(kWait);
  ASSERT_TRUE(listed);
  EXPECT_NE(listed->find(R"("Duo" alice account)"), std::string::npos) << *listed;
  ASSERT_TRUE(net.send("who"));
  auto next = net.readLine(kWait);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->rfind("account ", 0), 0u) << "more than one group listed: " << *next;
  net.send("quit");
  EXPECT_EQ(net.waitExit(kWait), 0);
}

}  // namespace
}  // namespace brimsel::testing
