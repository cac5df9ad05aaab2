// The storage service sync: the keys and the value format against values made apart from the client
// (by hand and with plain OpenSSL), the contact merge rules, and whole syncs against the test
// network's storage service with records written as the primary device writes them.
#include <thread>

#include "independent_crypto_util.h"
#include "storage_writer.h"
#include "talvex/crypto.h"
#include "talvex/storage_sync.h"
#include "testnet_device_fixture.h"

namespace clienttest {
namespace {

using brimsel::Result;
using brimsel::testnet::StorageItemType;
using brimsel::testnet::StorageWriter;
using signalservice::ManifestRecord;
using signalservice::StorageRecord;
namespace storagekeys = brimsel::testnet::storagekeys;

// Hex text to bytes, through must().
Bytes hex(std::string_view h) { return must(brimsel::hexDecode(h)); }
// The bytes 0, 1, …, 31, a fixed master key for the worked values below.
Bytes range32() {
  Bytes b(32);
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i);
  return b;
}

// ---- keys and values -----------------------------------------------------------------------------

TEST(StorageKeys, DerivationsGiveTheValuesWorkedOutApart) {
  const Bytes master = range32();
  const Bytes raw(16, 0xAB);  // base64 "q6urq6urq6urq6urq6urqw=="
  // Fixed input key material for the second form of the item key.
  const Bytes ikm(32, 0x07);
  // The hex values expected below are fixed results, so any change to a label or input of these
  // derivations shows up here.
  const Bytes service = talvex::deriveStorageServiceKey(master);
  // Worked out with a separate HMAC/HKDF implementation.
  EXPECT_EQ(brimsel::hexEncode(service), "d9fd23ee99c148ad879f62609297139e6a36f415b1ad779d23c687b1fa6d36d9");
  EXPECT_EQ(brimsel::hexEncode(talvex::deriveStorageManifestKey(service, 12)),
            "fda363de74fa6c02963ed27b43540c1e246b53369ffe0ca8bb85bda3a476bdba");
  // With empty key material, the item key comes from the service key and the identifier's base64
  // text. With key material, the raw identifier is used instead, as the loop below states.
  EXPECT_EQ(brimsel::hexEncode(talvex::deriveStorageItemKey(service, {}, raw, "q6urq6urq6urq6urq6urqw==")),
            "471531f6375096a355d83242502dd55cbc727c170936f4063c814639f3124d4a");
  EXPECT_EQ(brimsel::hexEncode(talvex::deriveStorageItemKey(service, ikm, raw, "q6urq6urq6urq6urq6urqw==")),
            "e97461c765b2974451539a8bec20f0ce02fc4f820517b4f700660ff890588f21");

  // And for random inputs, against plain OpenSSL calls.
  for (int i = 0; i < 4; ++i) {
    // Each rule checked on random inputs. The service key is HMAC-SHA256 of the master key over a
    // fixed label. The manifest key is HMAC-SHA256 of the service key over "Manifest_" and the
    // decimal version. The item key is either HMAC over "Item_" and the base64 identifier, or
    // HKDF-SHA256 of the key material, with a fixed label followed by the raw identifier, 32 bytes
    // long.
    const Bytes m = indep::random(32), id = indep::random(16), k = indep::random(32);
    const Bytes s = talvex::deriveStorageServiceKey(m);
    EXPECT_EQ(s, indep::hmacSHA256(m, indep::bytesOf("Storage Service Encryption")));
    EXPECT_EQ(talvex::deriveStorageManifestKey(s, 987654321), indep::hmacSHA256(s, indep::bytesOf("Manifest_987654321")));
    const std::string idText = brimsel::base64Encode(id);
    // Both forms of the identifier, raw and base64, are passed, and each derivation uses only one
    // of them.
    EXPECT_EQ(talvex::deriveStorageItemKey(s, {}, id, idText), indep::hmacSHA256(s, indep::bytesOf("Item_" + idText)));
    EXPECT_EQ(talvex::deriveStorageItemKey(s, k, id, idText),
              indep::hkdfSHA256(k, indep::concat({indep::bytesOf("20240801_SIGNAL_STORAGE_SERVICE_ITEM_"), id}), 32));
  }
}

// aes256GCMOpen takes the 12-byte nonce, then the ciphertext, then the 16-byte tag, and gives the
// plaintext only when the tag verifies.
TEST(StorageKeys, ValuesOpenAsAES256GCMWithTheNonceInFrontAndRefuseWhatDoesNotVerify) {
  // The AES-256 GCM test vector with a zero key, a zero nonce and one zero block.
  const Bytes zeroKey(32, 0);
  // Twelve zero nonce bytes, one 16-byte ciphertext block, then the tag; this opens to 16 zero
  // bytes.
  const Bytes known = indep::concat({Bytes(12, 0), hex("cea7403d4d606b6e074ec5d3baf39d18"),
                                     hex("d0d1c8a799996bf0265b98b5d48ab919")});
  EXPECT_EQ(must(talvex::crypto::aes256GCMOpen(zeroKey, known)), Bytes(16, 0));

  const Bytes key = indep::random(32);
  const Bytes sealed = storagekeys::seal(key, indep::bytesOf("un enregistrement"));
  EXPECT_EQ(must(talvex::crypto::aes256GCMOpen(key, sealed)), indep::bytesOf("un enregistrement"));

  Bytes tampered = sealed;
  // Byte 14 lies in the ciphertext, after the 12 nonce bytes, so the tag check fails.
  tampered[14] ^= 1;
  Bytes wrongTag = sealed;
  wrongTag.back() ^= 1;
  const Bytes emptyPlaintext = storagekeys::seal(key, {});  // 28 bytes: refused by length
  // Also refused: 10 bytes, too short even for the nonce, and 29 random bytes, the least length
  // with one plaintext byte, which do not verify.
  for (const Bytes& bad : {tampered, wrongTag, emptyPlaintext, Bytes(10, 1), indep::random(29)}) {
    EXPECT_FALSE(talvex::crypto::aes256GCMOpen(key, bad).has_value()) << bad.size();
  }
  // The same sealed value under another random key fails as well.
  EXPECT_FALSE(talvex::crypto::aes256GCMOpen(indep::random(32), sealed).has_value());
}

// ---- contact records -------------------------------------------------------------------------------

TEST(StorageContactRecord, IdentifiersComeFromTheTextElseFromSixteenBinaryBytes) {
  // For both ACI and PNI, non-empty text decides alone. A valid UUID wins over the binary field,
  // and invalid text gives the empty UUID with no fallback. Only empty text lets the binary field
  // be read, and only if it is exactly 16 bytes; 15 bytes give the empty UUID.
  const auto aci = talvex::types::UUID::New(), other = talvex::types::UUID::New();
  const std::string aciBin(aci.bytes.begin(), aci.bytes.end()), otherBin(other.bytes.begin(), other.bytes.end());
  struct Case {
    std::string text, binary;
    talvex::types::UUID want;
  } cases[] = {
      {aci.String(), "", aci},
      {aci.String(), otherBin, aci},  // the text wins
      {"", aciBin, aci},
      {"", aciBin.substr(0, 15), {}},
      {"pas un uuid", aciBin, {}},
      {"", "", {}},
  };
  // The same text and binary go into the ACI and PNI fields, so one table covers both readers.
  for (const auto& c : cases) {
    signalservice::ContactRecord r;
    r.set_aci(c.text);
    r.set_acibinary(c.binary);
    r.set_pni(c.text);
    r.set_pnibinary(c.binary);
    EXPECT_EQ(talvex::contactRecordACI(r), c.want) << c.text << "/" << c.binary.size();
    EXPECT_EQ(talvex::contactRecordPNI(r), c.want) << c.text << "/" << c.binary.size();
  }
}

// mergeContactRecord writes the record into the recipient and returns whether anything changed. An
// unset whitelisted reads as false, and a recipient with no whitelist state counts as changed when
// it gets that false. So most cases preset Whitelisted to isolate the field they test.
TEST(StorageContactRecord, MergeFollowsTheRulesOfEachField) {
  using talvex::types::Recipient;
  const Bytes key(32, 9);
  struct Case {
    std::string name;
    std::function<void(Recipient&)> before;
    std::function<void(signalservice::ContactRecord&)> record;
    std::function<void(const Recipient&)> check;
    bool changed;
  };
  const std::vector<Case> cases = {
      {"profile key of 32 bytes is taken", [](Recipient&) {},
       [&](auto& r) { r.set_profilekey(brimsel::toString(key)); r.set_whitelisted(false); },
       [&](const Recipient& r) { EXPECT_EQ(r.Profile.Key, key); }, true},
      {"a short profile key is not", [](Recipient&) {},
       [](auto& r) { r.set_profilekey("court"); },
       [](const Recipient& r) { EXPECT_FALSE(r.Profile.Key); }, true /* whitelisted set from nothing */},
      {"the same values change nothing",
       [&](Recipient& r) { r.Profile.Key = key; r.Whitelisted = true; r.E164 = "+33611111111"; r.ContactName = "Ana Lima"; },
       [&](auto& r) { r.set_profilekey(brimsel::toString(key)); r.set_e164("+33611111111");
                      // The system given and family names join with a space to match the stored
                      // contact name. A lone family name gives just "Lima", with no leading space.
                      r.set_systemgivenname("Ana"); r.set_systemfamilyname("Lima"); },
       [](const Recipient& r) { EXPECT_EQ(r.Whitelisted, true); }, false},
      {"profile name only when there is none", [](Recipient& r) { r.Whitelisted = false; },
       [](auto& r) { r.set_givenname("Ana"); },
       [](const Recipient& r) { EXPECT_EQ(r.Profile.Name, "Ana"); }, true},
      {"a known profile name stays", [](Recipient& r) { r.Profile.Name = "Ancien"; r.Whitelisted = false; },
       [](auto& r) { r.set_givenname("Ana"); r.set_familyname("Lima"); },
       [](const Recipient& r) { EXPECT_EQ(r.Profile.Name, "Ancien"); }, false},
      {"contact name from the system names, trimmed", [](Recipient& r) { r.Whitelisted = false; },
       [](auto& r) { r.set_systemfamilyname("Lima"); },
       [](const Recipient& r) { EXPECT_EQ(r.ContactName, "Lima"); }, true},
      {"no nickname in the record clears the stored one", [](Recipient& r) { r.Nickname = "Nana"; r.Whitelisted = false; },
       [](auto&) {}, [](const Recipient& r) { EXPECT_EQ(r.Nickname, ""); }, true},
      {"nickname from given and family", [](Recipient& r) { r.Whitelisted = false; },
       [](auto& r) { r.mutable_nickname()->set_given("Nana"); },
       [](const Recipient& r) { EXPECT_EQ(r.Nickname, "Nana"); }, true},
      {"blocked is copied", [](Recipient& r) { r.Blocked = true; r.Whitelisted = false; }, [](auto&) {},
       [](const Recipient& r) { EXPECT_FALSE(r.Blocked); }, true},
      {"a whitelisted contact stays whitelisted", [](Recipient& r) { r.Whitelisted = true; },
       [](auto& r) { r.set_whitelisted(false); }, [](const Recipient& r) { EXPECT_EQ(r.Whitelisted, true); }, false},
      {"a pending request becomes accepted", [](Recipient& r) { r.Whitelisted = false; },
       [](auto& r) { r.set_whitelisted(true); }, [](const Recipient& r) { EXPECT_EQ(r.Whitelisted, true); }, true},
      {"an empty number does not erase", [](Recipient& r) { r.E164 = "+33622222222"; r.Whitelisted = false; },
       [](auto&) {}, [](const Recipient& r) { EXPECT_EQ(r.E164, "+33622222222"); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recipient r;
    c.before(r);
    signalservice::ContactRecord rec;
    c.record(rec);
    // The returned flag must match the case: the blocked and nickname cases change things by
    // clearing, while an empty number or a false whitelist leaves stored values alone.
    EXPECT_EQ(talvex::mergeContactRecord(r, rec), c.changed);
    c.check(r);
  }
}

// ---- whole syncs against the test network -------------------------------------------------------

class StorageSync : public TestNetDevice {
 protected:
  // A random master key per test: the device knows it, and the writer encrypts the records it
  // publishes for bob's account with it.
  Bytes masterKey = indep::random(32);
  std::unique_ptr<StorageWriter> storage;
  std::vector<std::string> storedGroupKeys;

  void SetUp() override {
    TestNetDevice::SetUp();
    knowMasterKey(masterKey);
    storage = std::make_unique<StorageWriter>(net, bob->aci(), masterKey);
  }
  // Starts the client with a StoreMasterKey hook. A given callback decides alone; otherwise each
  // key is recorded and groupID is returned.
  void start(std::function<Result<std::string>(const std::string&)> storeGroup = nullptr) {
    client = run(rec, [&, storeGroup](talvex::Client& c) {
                c.Hooks.StoreMasterKey = [&, storeGroup](const Context&, const std::string& key) -> Result<std::string> {
                  if (storeGroup) return storeGroup(key);
                  storedGroupKeys.push_back(key);
                  return groupID;
                };
              }).first;
  }

  // A whitelisted contact record naming the person by ACI text, with system names.
  static StorageRecord contact(const talvex::types::UUID& aci, std::string given, std::string family) {
    StorageRecord r;
    r.mutable_contact()->set_aci(aci.String());
    r.mutable_contact()->set_systemgivenname(std::move(given));
    r.mutable_contact()->set_systemfamilyname(std::move(family));
    r.mutable_contact()->set_whitelisted(true);
    return r;
  }
  // A group record whose master key is keyLength copies of fill, so lengths other than 32 can be
  // tried.
  static StorageRecord group(size_t keyLength, uint8_t fill) {
    StorageRecord r;
    r.mutable_groupv2()->set_masterkey(std::string(keyLength, static_cast<char>(fill)));
    return r;
  }
  // Storage requests of one verb from the test network's log. Manifest reads are GETs, and item
  // reads are PUTs that carry their keys.
  std::vector<brimsel::testnet::StorageRequest> requests(std::string_view verb) const {
    std::vector<brimsel::testnet::StorageRequest> out;
    for (auto& r : net.storageRequests()) {
      if (r.verb == verb) out.push_back(r);
    }
    return out;
  }
  // The stored recipient for an ACI, or nothing when no record exists.
  std::optional<talvex::types::Recipient> recipient(const talvex::types::UUID& aci) {
    return must(device()->sqlStore->LoadRecipientByACI(ctx, aci));
  }
};

// Nine items are published: three contacts, two groups, the account, a sticker pack, a record of
// an unknown kind, and one that does not decrypt. A first sync reads the manifest without a
// version, then all nine keys in one item request.
TEST_F(StorageSync, AFirstSyncReadsEveryRecordAndAppliesContactsGroupsAndTheAccount) {
  const Bytes ownProfileKey(32, 0x5A);
  const auto carol = talvex::types::UUID::New();
  storage->add(ManifestRecord::Identifier::CONTACT, contact(alice->aci(), "Alice", "Martin"));
  StorageRecord carolRecord;  // known only by her binary ACI
  carolRecord.mutable_contact()->set_acibinary(std::string(carol.bytes.begin(), carol.bytes.end()));
  carolRecord.mutable_contact()->mutable_nickname()->set_given("Caro");
  storage->add(ManifestRecord::Identifier::CONTACT, carolRecord);
  StorageRecord nobody;
  nobody.mutable_contact()->set_e164("+33600000000");
  storage->add(ManifestRecord::Identifier::CONTACT, nobody);
  storage->add(ManifestRecord::Identifier::GROUPV2, group(32, 0x11));
  storage->add(ManifestRecord::Identifier::GROUPV2, group(16, 0x22));
  StorageRecord account;
  account.mutable_account()->set_profilekey(brimsel::toString(ownProfileKey));
  account.mutable_account()->set_givenname("Bob");
  account.mutable_account()->set_readreceipts(false);
  storage->add(ManifestRecord::Identifier::ACCOUNT, account);
  StorageRecord sticker;
  sticker.mutable_stickerpack()->set_packid("pack");
  storage->add(ManifestRecord::Identifier::STICKER_PACK, sticker);
  StorageRecord later;  // a kind this client does not know (field 10)
  later.GetReflection()->MutableUnknownFields(&later)->AddLengthDelimited(10, "nouveau");
  storage->add(ManifestRecord::Identifier::UNKNOWN, later);
  storage->addUndecryptable(ManifestRecord::Identifier::CONTACT);
  ASSERT_EQ(must(storage->publish()), 1u);

  start();
  client->StorageSync(ctx);

  const auto gets = requests("GET"), reads = requests("PUT");
  ASSERT_EQ(gets.size(), 1u);
  EXPECT_EQ(gets[0].path, "/v1/storage/manifest");
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(reads[0].readKeys.size(), 9u);

  // Contacts.
  auto a = recipient(alice->aci());
  ASSERT_TRUE(a);
  EXPECT_EQ(a->ContactName, "Alice Martin");
  EXPECT_EQ(a->Whitelisted, true);
  auto c = recipient(carol);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Nickname, "Caro");
  // The contact with only a phone number is skipped. Its log line says a number was present but
  // never shows the number itself.
  EXPECT_EQ(countLines("Storage service has contact record with no ACI or PNI"), 1u);
  EXPECT_EQ(countLines("has_e164=true"), 1u);
  EXPECT_EQ(countLines("+33600000000"), 0u) << "a phone number in the log";
  // Groups: the 32-byte key only.
  EXPECT_EQ(storedGroupKeys, std::vector<std::string>{brimsel::base64Encode(Bytes(32, 0x11))});
  EXPECT_EQ(countLines("Invalid group master key length"), 1u);
  // The account record is kept with the device, and its profile key is the account's own.
  auto d = device();
  const auto stored = d->GetAccountRecord();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->givenname(), "Bob");
  EXPECT_FALSE(stored->readreceipts());
  // The account record's profile key becomes the account's own profile key.
  auto mine = must(d->RecipientStore->MyProfileKey(ctx));
  ASSERT_TRUE(mine);
  EXPECT_EQ(Bytes(mine->begin(), mine->end()), ownProfileKey);
  // The rest: logged, skipped, counted.
  EXPECT_EQ(countLines("Unknown storage record type"), 1u);
  EXPECT_EQ(countLines("Failed to decrypt storage item"), 1u);
  // The undecryptable item is counted as one missing record.
  EXPECT_EQ(countLines("missing_records=1"), 1u);

  // One contact list with the two changed contacts, from the database.
  ASSERT_TRUE(rec.await<talvex::events::ContactList>(1));
  // alice and carol are announced together in one list read back from the database; the contact
  // with no identifier is not.
  const auto lists = rec.all<talvex::events::ContactList>();
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_TRUE(lists[0].IsFromDB);
  std::set<talvex::types::UUID> got;
  for (const auto& r : lists[0].Contacts) got.insert(r.ACI);
  EXPECT_EQ(got, (std::set<talvex::types::UUID>{alice->aci(), carol}));
}

TEST_F(StorageSync, WithoutAMasterKeyNothingIsAskedOfTheStorageHost) {
  storage->add(ManifestRecord::Identifier::CONTACT, contact(alice->aci(), "Alice", ""));
  ASSERT_TRUE(storage->publish());
  // The device as linked without the account's entropy pool.
  must(device()->Update(ctx, [](talvex::store::DeviceData& d) { d.MasterKey.reset(); }));
  // With the master key removed, the sync only logs. FetchStorage with an empty key fails before
  // making any request.
  start();
  ASSERT_FALSE(client->Store->GetMasterKey());

  client->StorageSync(ctx);
  EXPECT_EQ(countLines("Not syncing storage: no master key"), 1u);
  // Asked directly, an empty key is refused as well.
  auto read = client->FetchStorage(ctx, {}, 0, {});
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().message(), "no storage master key");
  EXPECT_TRUE(net.storageRequests().empty());
  EXPECT_FALSE(recipient(alice->aci()));
  EXPECT_TRUE(rec.all<talvex::events::ContactList>().empty());
}

// The client keeps the manifest version, so an unchanged manifest is asked for by version,
// answered 204, and no item is read.
TEST_F(StorageSync, AChangedManifestIsReadAgainAndOnlyTheChangedRecordsAreFetched) {
  const auto aliceID = storage->add(ManifestRecord::Identifier::CONTACT, contact(alice->aci(), "Alice", ""));
  const auto groupKeyID = storage->add(ManifestRecord::Identifier::GROUPV2, group(32, 0x33));
  const auto badID = storage->addUndecryptable(ManifestRecord::Identifier::CONTACT);
  ASSERT_TRUE(storage->publish());
  start();
  client->StorageSync(ctx);
  ASSERT_TRUE(rec.await<talvex::events::ContactList>(1));

  // Unchanged: one manifest request with the version, answered 204.
  client->StorageSync(ctx);
  auto gets = requests("GET");
  ASSERT_EQ(gets.size(), 2u);
  EXPECT_EQ(gets[1].path, "/v1/storage/manifest/version/1");
  EXPECT_EQ(gets[1].status, 204u);
  EXPECT_EQ(countLines("Storage manifest is already up to date"), 1u);
  EXPECT_EQ(requests("PUT").size(), 1u);

  // Alice's record changes (a new identifier) and the group is removed.
  const auto newAliceID = storage->replace(aliceID, ManifestRecord::Identifier::CONTACT, contact(alice->aci(), "Alice", "Durand"));
  // Replacing a record gave it a new identifier; after this removal, publishing raises the version
  // to 2.
  storage->remove(groupKeyID);
  ASSERT_EQ(must(storage->publish()), 2u);
  client->StorageSync(ctx);
  gets = requests("GET");
  ASSERT_EQ(gets.size(), 3u);
  EXPECT_EQ(gets[2].status, 200u);
  const auto reads = requests("PUT");
  // The second item read asks for the new identifier of alice and, once more, the earlier
  // undecryptable one, but not for items already applied.
  ASSERT_EQ(reads.size(), 2u);
  // The record that did not decrypt is asked for again, with the changed one only.
  EXPECT_EQ(std::set<Bytes>(reads[1].readKeys.begin(), reads[1].readKeys.end()), (std::set<Bytes>{newAliceID, badID}));
  EXPECT_EQ(recipient(alice->aci())->ContactName, "Alice Durand");
  // The removed group brings no hook call, so the key stored earlier is still the only one.
  EXPECT_EQ(storedGroupKeys.size(), 1u);  // nothing is done for the removed group
  ASSERT_TRUE(rec.await<talvex::events::ContactList>(2));
}

// The group hook refuses, so the whole update fails. alice's contact name is rolled back with it,
// no contact list is sent, and the manifest version is not kept.
TEST_F(StorageSync, AFailedApplicationRollsBackSendsNoContactListAndTheNextSyncStartsOver) {
  storage->add(ManifestRecord::Identifier::CONTACT, contact(alice->aci(), "Alice", ""));
  storage->add(ManifestRecord::Identifier::GROUPV2, group(32, 0x44));
  ASSERT_TRUE(storage->publish());
  bool refuse = true;
  start([&](const std::string&) -> Result<std::string> {
    if (refuse) return std::unexpected(brimsel::newError("le cache des groupes refuse"));
    return groupID;
  });
  client->StorageSync(ctx);
  EXPECT_EQ(countLines("Failed to process storage update"), 1u);
  EXPECT_EQ(countLines("failed to store group master key for"), 1u);
  const auto a = recipient(alice->aci());
  EXPECT_TRUE(!a || a->ContactName.empty()) << "the contact must be rolled back";

  refuse = false;
  client->StorageSync(ctx);
  const auto gets = requests("GET");
  ASSERT_EQ(gets.size(), 2u);
  // With no version kept, the second sync fetches the manifest without one and applies everything
  // again.
  EXPECT_EQ(gets[1].path, "/v1/storage/manifest") << "the version must not advance after a failure";
  EXPECT_EQ(recipient(alice->aci())->ContactName, "Alice");
  ASSERT_TRUE(rec.await<talvex::events::ContactList>(1));
  // Only the run that succeeded sends a contact list.
  EXPECT_EQ(rec.all<talvex::events::ContactList>().size(), 1u);
}

// 5000 sticker packs and one contact make 5001 new identifiers, read in requests of 2500, 2500 and
// 1.
TEST_F(StorageSync, NewIdentifiersAreReadInChunksOf2500AndUnchangedContactsAreNotAnnounced) {
  StorageRecord sticker;
  sticker.mutable_stickerpack()->set_packid("pack");
  for (int i = 0; i < 5000; ++i) storage->add(ManifestRecord::Identifier::STICKER_PACK, sticker);
  // A contact whose record changes nothing already known.
  must(device()->RecipientStore->LoadAndUpdateRecipient(ctx, alice->aci(), {}, [](talvex::types::Recipient& r) {
    r.Whitelisted = true;
    return Result<bool>(true);
  }));
  // alice is already whitelisted, and a record that leaves whitelisted false cannot undo that.
  // Merging changes nothing, so no contact list is sent.
  StorageRecord same;
  same.mutable_contact()->set_aci(alice->aci().String());
  storage->add(ManifestRecord::Identifier::CONTACT, same);
  ASSERT_TRUE(storage->publish());
  start();
  client->StorageSync(ctx);
  const auto reads = requests("PUT");
  ASSERT_EQ(reads.size(), 3u);
  // A multiset, so the check does not depend on the order of the chunk requests.
  std::multiset<size_t> sizes;
  for (const auto& r : reads) sizes.insert(r.readKeys.size());
  EXPECT_EQ(sizes, (std::multiset<size_t>{2500, 2500, 1}));
  EXPECT_EQ(countLines("Processed storage update"), 1u);
  EXPECT_TRUE(rec.all<talvex::events::ContactList>().empty());
}

// While the test holds storageSyncLock, five queued syncs set the flag once. Releasing the lock
// lets one run go, which clears the flag.
TEST_F(StorageSync, QueuedSyncsWaitingBehindARunningOneAreMergedIntoOne) {
  storage->add(ManifestRecord::Identifier::CONTACT, contact(alice->aci(), "Alice", ""));
  ASSERT_TRUE(storage->publish());
  start();
  {
    std::lock_guard running(client->storageSyncLock);
    for (int i = 0; i < 5; ++i) client->QueueStorageSync(ctx);
    EXPECT_TRUE(client->storageSyncQueued.load());
  }
  ASSERT_TRUE(rec.await<talvex::events::ContactList>(1));
  // The queued run has cleared the flag; a new request queues a further run.
  EXPECT_FALSE(client->storageSyncQueued.load());
  client->QueueStorageSync(ctx);
  // The further run happens on another thread, so the test polls up to 20 seconds for the second
  // manifest GET.
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (requests("GET").size() < 2 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
  const auto gets = requests("GET");
  ASSERT_EQ(gets.size(), 2u);
  // Only two GETs in all, the second with version 1, so the five queued requests made a single
  // run.
  EXPECT_EQ(gets[1].path, "/v1/storage/manifest/version/1");
}

// Each case makes one sync fail before any item is read: first a 401 for the storage credentials,
// then a manifest of version 2 sealed under an unrelated key.
TEST_F(StorageSync, ManifestFailuresAreLoggedAndChangeNothing) {
  storage->add(ManifestRecord::Identifier::CONTACT, contact(alice->aci(), "Alice", ""));
  ASSERT_TRUE(storage->publish());
  start();
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string logged;
  } cases[] = {
      {"storage credentials refused", [&] { net.failNext("GET", "/v1/storage/auth", 401); },
       "failed to fetch credentials"},
      {"a manifest under another master key",
       [&] {
         signalservice::StorageManifest m;
         m.set_version(2);
         m.set_value(brimsel::toString(storagekeys::seal(indep::random(32), indep::bytesOf("autre clé"))));
         const std::string encoded = m.SerializeAsString();
         must(net.writeStorage(bob->aci(), {2, Bytes(encoded.begin(), encoded.end()), {}, {}}));
       },
       "failed to decrypt storage manifest"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    client->StorageSync(ctx);
    EXPECT_GE(countLines(c.logged), 1u);
  }
  // Both failures share this line, once per sync.
  EXPECT_EQ(countLines("Failed to fetch storage"), 2u);
  EXPECT_TRUE(rec.all<talvex::events::ContactList>().empty());
  // No item was read and no contact list was sent in either case.
  EXPECT_TRUE(requests("PUT").empty());
}

}  // namespace
}  // namespace clienttest
