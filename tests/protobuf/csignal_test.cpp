// The generated headers build next to <csignal>, whose signal() would clash with a C++
// namespace named after the groups package.
#include <csignal>
#include <signal.h>

#include "cds2pb/cds2.pb.h"
#include "org/signal/chat/account.grpc.pb.h"
#include "org/signal/chat/account.pb.h"
#include "org/signal/chat/common.pb.h"
#include "org/signal/chat/errors.pb.h"
#include "signalpb/DeviceName.pb.h"
#include "signalpb/Groups.pb.h"
#include "signalpb/Provisioning.pb.h"
#include "signalpb/SignalService.pb.h"
#include "signalpb/StorageService.pb.h"
#include "signalpb/WebSocketResources.pb.h"
#include "talvex/protobuf/chat_event_content.h"
#include "talvex/protobuf/enums.h"
#include "talvex/protobuf/schemas.h"

#include <gtest/gtest.h>

namespace {

// Both the global ::signal and std::signal must still resolve with every generated header
// included. Each call installs a handler and returns the one it replaced, so SIG_ERR means the
// call failed.
TEST(Csignal, GeneratedHeadersLiveBesideSignal) {
  auto previous = ::signal(SIGUSR2, SIG_IGN);
  EXPECT_NE(previous, SIG_ERR);
  ::signal(SIGUSR2, previous);
  EXPECT_NE(std::signal(SIGUSR2, previous), SIG_ERR);

  // The Groups package is reached through the C++ namespace signalgroups, while its full name
  // stays "signal".
  signalgroups::Group group;
  group.set_version(3);
  EXPECT_EQ(group.GetDescriptor()->full_name(), "signal.Group");
  EXPECT_EQ(org::signal::chat::errors::NotFound::descriptor()->full_name(), "org.signal.chat.errors.NotFound");
}

}  // namespace
