// The storage service through the program against the test network: what the phone keeps there
// (contacts, groups, the account record) is read once the bridge is ready.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <thread>

#include "signal_fixture.h"
#include "test_peer.h"

namespace brimsel::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using signalservice::ManifestRecord;
using signalservice::StorageRecord;

// The serialized account record kept with the linked device in the program's database.
std::string storedAccountRecord(const std::string& db) {
  sqlite3* h = nullptr;
  std::string out;
  if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(h, "SELECT account_record FROM talvex_device", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW && sqlite3_column_blob(st, 0)) {
      out.assign(static_cast<const char*>(sqlite3_column_blob(st, 0)), sqlite3_column_bytes(st, 0));
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(h);
  return out;
}

class SignalStorageE2E : public SignalE2E {};

TEST_F(SignalStorageE2E, AfterReadyTheContactsAndTheAccountRecordOfTheStorageServiceAreRead) {
  auto bob = ok(testnet::TestPeer::create(net, {.e164 = "+33611223344"}));
  StorageRecord contact;
  contact.mutable_contact()->set_aci(bob->aci().String());
  contact.mutable_contact()->set_e164(bob->e164());
  contact.mutable_contact()->set_systemgivenname("Bob");
  contact.mutable_contact()->set_systemfamilyname("Lemaire");
  phone->storage().add(ManifestRecord::Identifier::CONTACT, contact);
  StorageRecord account;
  account.mutable_account()->set_givenname("Moi");
  account.mutable_account()->set_profilekey(std::string(phone->account().profileKey.begin(),
                                                        phone->account().profileKey.end()));
  account.mutable_account()->set_typingindicators(true);
  phone->storage().add(ManifestRecord::Identifier::ACCOUNT, account);
  phone->storage().addUndecryptable(ManifestRecord::Identifier::CONTACT);
  ASSERT_TRUE(phone->storage().publish());

  start();
  pair();

  // The host finds the contact by the name the phone keeps for it.
  std::optional<json> found;
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < end) {
    bridge->send(R"({"cmd":"search","text":"Lemaire"})");
    auto ev = bridge->waitEvent("search", 20s);
    ASSERT_TRUE(ev) << bridge->log();
    if (!(*ev)["items"].empty()) {
      found = ev;
      break;
    }
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(found) << "the storage service's contact never reached the bridge\n" << bridge->log();
  ASSERT_EQ((*found)["items"].size(), 1u);
  EXPECT_EQ((*found)["items"][0]["id"], bob->aci().String());
  EXPECT_EQ((*found)["items"][0]["name"], "Bob Lemaire (+33611223344)");  // name and number from the record

  // One manifest and one read: every record at once.
  size_t manifests = 0, reads = 0;
  for (const auto& r : net.storageRequests()) (r.verb == "GET" ? manifests : reads) += 1;
  EXPECT_EQ(manifests, 1u);
  EXPECT_EQ(reads, 1u);
  stop();

  // The account record is kept with the device; the record that did not decrypt was skipped.
  signalservice::AccountRecord kept;
  ASSERT_TRUE(kept.ParseFromString(storedAccountRecord(tmp.path("data") + "/signal/signal.db")));
  EXPECT_EQ(kept.givenname(), "Moi");
  EXPECT_TRUE(kept.typingindicators());
}

}  // namespace
}  // namespace brimsel::testing
