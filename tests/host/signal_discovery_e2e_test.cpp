// "new" through the program against the test network: a phone number found by contact discovery,
// a username found by the username lookup, and the French errors for those nobody holds.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "signal_fixture.h"
#include "test_peer.h"

namespace brimsel::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class SignalDiscoveryE2E : public SignalE2E {};

TEST_F(SignalDiscoveryE2E, NewOpensTheChatOfANumberOrUsernameAndNamesWhatNobodyHolds) {
  auto bob = ok(testnet::TestPeer::create(net, {.e164 = "+33612345678"}));
  ASSERT_FALSE(net.setUsername(bob->aci(), "bob_lemaire.42"));
  start();
  pair();

  struct Case {
    std::string typed;
    std::string opens;  // the conversation id; empty when an error is expected
    std::string error;
  };
  const std::vector<Case> cases = {
      {"+33 6 12-34-56-78", bob->aci().String(), ""},
      {"+33 6 99 99 99 99", "", "+33699999999 n'est pas sur Signal"},
      {"@bob_lemaire.42", bob->aci().String(), ""},
      {"bob_lemaire.42", bob->aci().String(), ""},
      {"personne.99", "", "nom d'utilisateur Signal introuvable : personne.99"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    bridge->send(json{{"cmd", "new"}, {"text", c.typed}}.dump());
    if (c.opens.empty()) {
      auto err = bridge->waitEvent("error", 40s);
      ASSERT_TRUE(err) << bridge->log();
      EXPECT_EQ((*err)["where"], "new");
      EXPECT_EQ((*err)["text"], c.error);
    } else {
      auto conv = bridge->waitEvent("conversation", 40s);
      ASSERT_TRUE(conv) << bridge->log();
      EXPECT_EQ((*conv)["item"]["id"], c.opens);
      EXPECT_EQ((*conv)["open"], true);
    }
  }
  // The number was looked up once: afterwards the bridge knows it from its contacts.
  const auto lookups = net.discoveryLookups();
  ASSERT_EQ(lookups.size(), 2u);
  EXPECT_EQ(lookups[0], std::vector<uint64_t>{33612345678ull});
  EXPECT_EQ(lookups[1], std::vector<uint64_t>{33699999999ull});
  stop();
}

}  // namespace
}  // namespace brimsel::testing
