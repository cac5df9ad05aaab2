// The storage service through the program against the test network: what the phone keeps there
// (contacts, groups, the account record) is read once the bridge is ready.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <set>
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

class SignalStorageE2E : public SignalE2E {
 protected:
  // Asks for the contact search until it finds something (or the time runs out).
  std::optional<json> searchUntilFound(const std::string& text) {
    const auto end = std::chrono::steady_clock::now() + kWait;
    while (std::chrono::steady_clock::now() < end) {
      bridge->send(json{{"cmd", "search"}, {"text", text}}.dump());
      auto ev = bridge->waitEvent("search", left(end));
      if (!ev) return std::nullopt;
      if (!(*ev)["items"].empty()) return ev;
      std::this_thread::sleep_for(100ms);
    }
    return std::nullopt;
  }
  // Waits until the program's log holds the text n times (or the time runs out).
  bool awaitLog(std::string_view needle, size_t n, std::chrono::milliseconds limit = 30s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (logCount(needle) < n && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
    return logCount(needle) >= n;
  }
  std::vector<testnet::StorageRequest> storageRequests(std::string_view verb) const {
    std::vector<testnet::StorageRequest> out;
    for (auto& r : net.storageRequests()) {
      if (r.verb == verb) out.push_back(r);
    }
    return out;
  }
};

TEST_F(SignalStorageE2E, AfterReadyTheStorageServiceIsReadAndAChangedManifestOnlyFetchesTheChangedRecords) {
  auto bob = ok(testnet::TestPeer::create(net, {.e164 = "+33611223344"}));
  StorageRecord contact;
  contact.mutable_contact()->set_aci(bob->aci().String());
  contact.mutable_contact()->set_e164(bob->e164());
  contact.mutable_contact()->set_systemgivenname("Bob");
  contact.mutable_contact()->set_systemfamilyname("Lemaire");
  const Bytes bobRecord = phone->storage().add(ManifestRecord::Identifier::CONTACT, contact);
  StorageRecord account;
  account.mutable_account()->set_givenname("Moi");
  account.mutable_account()->set_profilekey(std::string(phone->account().profileKey.begin(),
                                                        phone->account().profileKey.end()));
  account.mutable_account()->set_typingindicators(true);
  phone->storage().add(ManifestRecord::Identifier::ACCOUNT, account);
  const Bytes undecryptable = phone->storage().addUndecryptable(ManifestRecord::Identifier::CONTACT);
  ASSERT_TRUE(phone->storage().publish());

  start();
  pair();

  // The host finds the contact by the name the phone keeps for it.
  auto found = searchUntilFound("Lemaire");
  ASSERT_TRUE(found) << "the storage service's contact never reached the bridge\n" << bridge->log();
  ASSERT_EQ((*found)["items"].size(), 1u);
  EXPECT_EQ((*found)["items"][0]["id"], bob->aci().String());
  EXPECT_EQ((*found)["items"][0]["name"], "Bob Lemaire (+33611223344)");  // name and number from the record
  // One manifest and one read: every record at once.
  EXPECT_EQ(storageRequests("GET").size(), 1u);
  ASSERT_EQ(storageRequests("PUT").size(), 1u);
  EXPECT_EQ(storageRequests("PUT")[0].readKeys.size(), 3u);

  // The phone changes the contact (a new record) and tells the linked devices to fetch the storage.
  contact.mutable_contact()->set_systemgivenname("Robert");
  const Bytes changed = phone->storage().replace(bobRecord, ManifestRecord::Identifier::CONTACT, contact);
  ASSERT_TRUE(phone->storage().publish());
  signalservice::Content notice;
  notice.mutable_syncmessage()->mutable_fetchlatest()->set_type(
      signalservice::SyncMessage::FetchLatest::STORAGE_MANIFEST);
  ASSERT_TRUE(phone->device().send(phone->aci(), notice));
  found = searchUntilFound("Robert");
  ASSERT_TRUE(found) << "the changed contact never reached the bridge\n" << bridge->log();
  EXPECT_EQ((*found)["items"][0]["id"], bob->aci().String());
  // The manifest was asked for from the version known, and only the new records were read: the
  // changed contact and the one that did not decrypt the first time.
  const auto gets = storageRequests("GET");
  ASSERT_EQ(gets.size(), 2u);
  EXPECT_EQ(gets[1].path, "/v1/storage/manifest/version/1");
  const auto reads = storageRequests("PUT");
  ASSERT_EQ(reads.size(), 2u);
  EXPECT_EQ(std::set<Bytes>(reads[1].readKeys.begin(), reads[1].readKeys.end()), (std::set<Bytes>{changed, undecryptable}));
  stop();

  // The account record is kept with the device; the record that did not decrypt was skipped.
  signalservice::AccountRecord kept;
  ASSERT_TRUE(kept.ParseFromString(storedAccountRecord(tmp.path("data") + "/signal/signal.db")));
  EXPECT_EQ(kept.givenname(), "Moi");
  EXPECT_TRUE(kept.typingindicators());
}

TEST_F(SignalStorageE2E, WithoutAMasterKeyTheStorageServiceIsNotReadUntilTheKeysCome) {
  auto bob = ok(testnet::TestPeer::create(net, {.e164 = "+33622334455"}));
  StorageRecord contact;
  contact.mutable_contact()->set_aci(bob->aci().String());
  contact.mutable_contact()->set_e164(bob->e164());
  contact.mutable_contact()->set_systemgivenname("Bob");
  contact.mutable_contact()->set_systemfamilyname("Marchand");
  const Bytes bobRecord = phone->storage().add(ManifestRecord::Identifier::CONTACT, contact);
  ASSERT_TRUE(phone->storage().publish());

  // The phone links the device without the account's entropy pool: the device has no master key.
  start();
  pair({.editMessage = [](signalservice::ProvisionMessage& m) { m.clear_accountentropypool(); }});

  // A notice to fetch the storage, then a keys message without a pool: each queues a sync that
  // reads nothing and says why.
  constexpr std::string_view kNoKey = "Not syncing storage: no master key";
  signalservice::Content notice;
  notice.mutable_syncmessage()->mutable_fetchlatest()->set_type(
      signalservice::SyncMessage::FetchLatest::STORAGE_MANIFEST);
  ASSERT_TRUE(phone->device().send(phone->aci(), notice));
  ASSERT_TRUE(awaitLog(kNoKey, 1)) << net.storageRequests().size() << " storage requests\n" << bridge->log();
  signalservice::Content noPool;
  noPool.mutable_syncmessage()->mutable_keys();
  ASSERT_TRUE(phone->device().send(phone->aci(), noPool));
  ASSERT_TRUE(awaitLog(kNoKey, 2)) << net.storageRequests().size() << " storage requests\n" << bridge->log();
  EXPECT_TRUE(net.storageRequests().empty()) << "the storage service was read without the master key";

  // The keys message with the pool brings the key: the next sync reads the manifest and the record,
  // and the host finds the contact by the name the phone keeps for it.
  constexpr std::string_view kContacts = "contacts reçus";
  const size_t listsBefore = logCount(kContacts);
  signalservice::Content keys;
  keys.mutable_syncmessage()->mutable_keys()->set_accountentropypool(phone->account().accountEntropyPool);
  ASSERT_TRUE(phone->device().send(phone->aci(), keys));
  ASSERT_TRUE(awaitLog(kContacts, listsBefore + 1)) << "the storage's contact never reached the bridge\n" << bridge->log();
  bridge->send(json{{"cmd", "search"}, {"text", "Marchand"}}.dump());
  auto found = bridge->waitEvent("search", 20s);
  ASSERT_TRUE(found);
  ASSERT_EQ((*found)["items"].size(), 1u) << found->dump();
  EXPECT_EQ((*found)["items"][0]["id"], bob->aci().String());
  EXPECT_EQ((*found)["items"][0]["name"], "Bob Marchand (+33622334455)");
  EXPECT_EQ(storageRequests("GET").size(), 1u);
  const auto reads = storageRequests("PUT");
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(reads[0].readKeys, std::vector<Bytes>{bobRecord});
  EXPECT_EQ(logCount(kNoKey), 2u);
  stop();
}

}  // namespace
}  // namespace brimsel::testing
