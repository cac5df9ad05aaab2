#include "client_env_util.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>

#include "sardeq/identitykey.h"

namespace clienttest {

talvex::web::Limits fastLimits() {
  talvex::web::Limits l;
  l.pingInterval = 20ms;
  l.pingTimeout = 2s;
  l.backoffStart = 10ms;
  l.backoffStep = 5ms;
  l.backoffMax = 60ms;
  l.reconnectWait = 10ms;
  l.longConnection = 60s;
  l.statusOfferTimeout = 2s;
  l.closeTimeout = 200ms;
  l.dialTimeout = 10s;
  return l;
}

TempDB::TempDB() {
  static std::atomic<int> counter{0};
  dir_ = std::filesystem::temp_directory_path() /
         ("talvex-client-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
  std::filesystem::remove_all(dir_);
  std::filesystem::create_directories(dir_);
  brimsel::sql::Options o;
  o.path = (dir_ / "signal.db").string();
  db_ = brimsel::sql::Database::open(o).value();
}

TempDB::~TempDB() {
  db_->close();
  db_.reset();
  std::filesystem::remove_all(dir_);
}

Env::Env() {
  talvex::web::ServiceSettings s;
  s.chatHost = svc->host();
  s.storageHost = svc->host();
  s.cdnHosts = {svc->host(), svc->host(), svc->host(), svc->host()};
  s.grpcHost = svc->host();
  s.cdsiHost = svc->host();
  s.tlsRoots = {ca.rootDER()};
  transport = talvex::web::Transport::create(std::move(s), fastLimits()).value();
  container = talvex::store::NewStore(tmp.db(), log.with("c", "talvex-db"));
  auto err = container->Upgrade(ctx);
  EXPECT_FALSE(err) << err.message();
}

std::string Env::allLog() const {
  std::string out;
  for (const auto& l : sink->lines()) out += l;
  return out;
}

talvex::store::DevicePtr storeDevice(Env& env, const sardeq::UUID& aci, const sardeq::UUID& pni) {
  talvex::store::DeviceData d;
  d.ACIIdentityKeyPair = std::make_shared<sardeq::IdentityKeyPair>(sardeq::GenerateIdentityKeyPair().value());
  if (!pni.IsNil()) {
    d.PNIIdentityKeyPair = std::make_shared<sardeq::IdentityKeyPair>(sardeq::GenerateIdentityKeyPair().value());
  }
  d.ACIRegistrationID = 11;
  d.PNIRegistrationID = pni.IsNil() ? 0 : 12;
  d.ACI = aci;
  d.PNI = pni;
  d.DeviceID = 2;
  d.Number = "+33612345678";
  d.Password = "password";
  auto err = env.container->PutDevice(env.ctx, d);
  EXPECT_FALSE(err) << err.message();
  auto dev = env.container->DeviceByACI(env.ctx, aci);
  EXPECT_TRUE(dev.has_value() && *dev);
  return dev.value_or(nullptr);
}

}  // namespace clienttest
