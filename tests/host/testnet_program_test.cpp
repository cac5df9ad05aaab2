// brimsel-testnet as a person trying the bridge uses it: start the network, give its environment
// to brimsel-signal, link from the QR text, have a peer write, answer it.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "harness.h"

namespace brimsel::testing {
namespace {

using nlohmann::json;

// The network's "export KEY='value'" lines up to its "# account" line, as an environment.
std::map<std::string, std::string> readEnvironment(BridgeProcess& net) {
  std::map<std::string, std::string> env;
  for (;;) {
    auto line = net.readLine(60s);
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
  while (auto answer = net.readLine(30s)) {
    if (answer->find(wanted) != std::string::npos) return true;
    if (answer->rfind("error:", 0) == 0) {
      ADD_FAILURE() << line << ": " << *answer;
      return false;
    }
  }
  return false;
}

TEST(TestnetProgram, LinkThenAPeersMessageArrivesAndTheAnswerReachesThePeer) {
  TempDir tmp;
  BridgeProcess net(tmp.path("unused"), {}, tmp.path("testnet.log"), BRIMSEL_TESTNET_BIN);
  const auto env = readEnvironment(net);
  ASSERT_TRUE(env.count("BRIMSEL_SIGNAL_CHAT_HOST")) << net.log();
  ASSERT_TRUE(env.count("BRIMSEL_SIGNAL_TLS_ROOTS"));

  BridgeProcess bridge(tmp.path("data"), env);
  ASSERT_TRUE(bridge.waitEvent("hello", 20s));
  bridge.send(R"({"cmd":"pair"})");
  auto qr = bridge.waitEvent("qr", 30s);
  ASSERT_TRUE(qr) << bridge.log();
  ASSERT_TRUE(controlUntil(net, "link " + (*qr)["code"].get<std::string>(), "linked"));
  ASSERT_TRUE(bridge.waitEvent("paired", 30s));
  bool ready = false;
  while (auto st = bridge.waitEvent("state", 30s)) {
    if ((*st)["state"] == "ready") {
      ready = true;
      break;
    }
  }
  ASSERT_TRUE(ready) << bridge.log();

  ASSERT_TRUE(controlUntil(net, "peer alice", "peer alice "));
  ASSERT_TRUE(controlUntil(net, "send alice bonjour depuis le réseau de test", "sent at "));
  auto msg = bridge.waitEvent("message", 30s);
  ASSERT_TRUE(msg) << bridge.log();
  EXPECT_EQ((*msg)["item"]["text"], "bonjour depuis le réseau de test");
  EXPECT_EQ((*msg)["item"]["from_me"], false);

  const std::string conv = (*msg)["item"]["conv"];
  bridge.send(json{{"cmd", "send"}, {"conv", conv}, {"text", "merci !"}}.dump());
  auto sent = bridge.waitEvent("sent", 30s);
  ASSERT_TRUE(sent);
  EXPECT_EQ((*sent)["ok"], true);

  // The peer sees the answer (asked again while it is on its way).
  bool answered = false;
  for (int i = 0; i < 10 && !answered; ++i) {
    net.send("received alice");
    while (auto line = net.readLine(2s)) {
      if (line->find("message \"merci !\"") != std::string::npos) answered = true;
    }
  }
  EXPECT_TRUE(answered) << net.log();

  bridge.send(R"({"cmd":"quit"})");
  EXPECT_EQ(bridge.waitExit(20s), 0);
  net.send("quit");
  EXPECT_EQ(net.waitExit(20s), 0);
}

}  // namespace
}  // namespace brimsel::testing
