// The recipient store: finding, merging, creating and writing contacts under the contact lock, the
// blocked-flag cache and the unregistered list.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "devices.h"
#include "talvex/store/container.h"
#include "testutil.h"

namespace talvex::store {
namespace {

using brimsel::Context;
using brimsel::Error;
using brimsel::Result;
using testing::Exec;
using testing::Int;
using testing::must;
using testing::Rows;
using testing::TestDevice;
using testing::uuid;
using testing::kOwnACI;
using testing::kOwnPNI;
using testing::kPersonACI;
using testing::kPersonPNI;
using testing::kSecondACI;
using testing::kSecondPNI;

using types::Recipient;


class RecipientTest : public ::testing::Test {
 protected:
  // The public store under test; account() exposes the sqlStore behind it for the contact lock,
  // the blocked cache and direct lookups.
  RecipientStore& recipients() { return *me.dev->RecipientStore; }
  sqlStore& account() { return *me.dev->sqlStore; }
  // The account's rows: aci|pni|e164|contact name|avatar hash, sorted.
  std::vector<std::string> rows() {
    auto out = Rows(me.db(), "SELECT aci_uuid, pni_uuid, e164_number, contact_name, contact_avatar_hash "
                             "FROM talvex_recipients");
    std::sort(out.begin(), out.end());
    return out;
  }
  // Writes "NULL" for a nil id, as Rows prints a NULL column, and nothing for an empty text
  // column.
  static std::string row(const UUID& aci, const UUID& pni, std::string_view rest) {
    return (aci.IsNil() ? std::string("NULL") : aci.String()) + "|" +
           (pni.IsNil() ? std::string("NULL") : pni.String()) + "|" + std::string(rest);
  }
  // Nil ids become SQL NULL and others are quoted; text is pasted between quotes, so test strings
  // must hold no single quote. nickname is always 'nick'.
  void insert(const UUID& aci, const UUID& pni, std::string_view e164, std::string_view name, std::string_view hash) {
    Exec(me.db(), fmt::format("INSERT INTO talvex_recipients (account_id, aci_uuid, pni_uuid, e164_number, "
                              "contact_name, contact_avatar_hash, nickname) VALUES ('{}', {}, {}, '{}', '{}', '{}', 'nick')",
                              kOwnACI.String(), aci.IsNil() ? "NULL" : "'" + aci.String() + "'",
                              pni.IsNil() ? "NULL" : "'" + pni.String() + "'", e164, name, hash));
  }

  TestDevice me{kOwnACI, kOwnPNI};
  Context ctx;
};

TEST_F(RecipientTest, LoadingAnUnknownACICreatesARowWithOnlyThatACI) {
  Recipient r = must(recipients().LoadAndUpdateRecipient(ctx, kPersonACI, UUID{}, nullptr));
  EXPECT_EQ(r.ACI, kPersonACI);
  EXPECT_TRUE(r.PNI.IsNil());
  // The fresh row: no PNI, an empty number, contact name and nickname, a NULL profile key, an
  // empty profile name, a NULL fetch time, no PNI signature needed, not blocked, and whitelisted
  // NULL.
  EXPECT_EQ(Rows(me.db(), "SELECT aci_uuid, pni_uuid, e164_number, contact_name, nickname, profile_key, profile_name, "
                          "profile_fetched_at, needs_pni_signature, blocked, whitelisted FROM talvex_recipients"),
            std::vector<std::string>{kPersonACI.String() + "|NULL||||NULL||NULL|0|0|NULL"});

  // A PNI alone makes a PNI-only row.
  must(recipients().LoadAndUpdateRecipient(ctx, UUID{}, kSecondPNI, nullptr));
  EXPECT_EQ(Int(me.db(), fmt::format("SELECT count(*) FROM talvex_recipients WHERE aci_uuid IS NULL AND pni_uuid = '{}'",
                                     kSecondPNI.String())),
            1);

  auto err = recipients().LoadAndUpdateRecipient(ctx, UUID{}, UUID{}, nullptr);
  // ASSERT_FALSE on a Result holds when it carries an error.
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message(), "no ACI or PNI provided in LoadAndUpdateRecipient call");
}

// Each case: the rows before, the identifiers asked for, the rows after. The updater reports no
// change, so every write comes from the merge itself.
TEST_F(RecipientTest, RowsOfAnACIAndAPNIMerge) {
  struct Case {
    const char* name;
    std::vector<std::tuple<UUID, UUID, std::string, std::string, std::string>> before;  // aci, pni, e164, name, hash
    std::vector<std::string> after;
    // What the returned record holds.
    std::string e164, contactName;
  };
  // From the cases with two rows: the number comes from the PNI row unless it is empty there,
  // while the contact name and avatar hash stay from the ACI row unless empty there. So
  // +333/Cleo/'' and +334/Other/h4 give +334/Cleo/h4, and +335/''/h5 with ''/Dora/h6 give
  // +335/Dora/h5.
  const std::vector<Case> cases = {
      {"an ACI row gains the PNI",
       {{kPersonACI, UUID{}, "+331", "Ana", "h1"}},
       {row(kPersonACI, kPersonPNI, "+331|Ana|h1")},
       "+331",
       "Ana"},
      {"a PNI-only row takes the ACI and keeps its contents",
       {{UUID{}, kPersonPNI, "+332", "Bea", "h2"}},
       {row(kPersonACI, kPersonPNI, "+332|Bea|h2")},
       "+332",
       "Bea"},
      {"an ACI row and a PNI-only row become one; the number comes from the PNI row, the name stays",
       {{kPersonACI, UUID{}, "+333", "Cleo", ""}, {UUID{}, kPersonPNI, "+334", "Other", "h4"}},
       {row(kPersonACI, kPersonPNI, "+334|Cleo|h4")},
       "+334",
       "Cleo"},
      {"an empty number or name of the PNI row takes nothing away",
       {{kPersonACI, UUID{}, "+335", "", "h5"}, {UUID{}, kPersonPNI, "", "Dora", "h6"}},
       {row(kPersonACI, kPersonPNI, "+335|Dora|h5")},
       "+335",
       "Dora"},
      {"a PNI held by another ACI moves with the phone number; the other contact stays",
       {{kSecondACI, kPersonPNI, "+336", "Eve", "h7"}},
       {row(kPersonACI, kPersonPNI, "+336||"), row(kSecondACI, UUID{}, "|Eve|h7")},
       "+336",
       ""},
      {"the same when the asked ACI has a row of its own with an older PNI",
       {{kPersonACI, kSecondPNI, "", "Fay", "h8"}, {kSecondACI, kPersonPNI, "+337", "Gus", "h9"}},
       {row(kPersonACI, kPersonPNI, "+337|Fay|h8"), row(kSecondACI, UUID{}, "|Gus|h9")},
       "+337",
       "Fay"},
  };
  // In the last two cases the other ACI's row loses the PNI and the number but keeps its name and
  // hash; in the last one, kSecondPNI, held only by the asked ACI's row, is held by no row
  // afterwards.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared each round, so a case sees only its own rows.
    Exec(me.db(), "DELETE FROM talvex_recipients");
    for (const auto& [aci, pni, e164, name, hash] : c.before) insert(aci, pni, e164, name, hash);
    Recipient r = must(recipients().LoadAndUpdateRecipient(ctx, kPersonACI, kPersonPNI,
                                                           [](Recipient&) -> Result<bool> { return false; }));
    EXPECT_EQ(r.ACI, kPersonACI);
    EXPECT_EQ(r.PNI, kPersonPNI);
    EXPECT_EQ(r.E164, c.e164);
    EXPECT_EQ(r.ContactName, c.contactName);
    auto want = c.after;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(rows(), want);
    // The PNI now finds the asked ACI's row, so no other row keeps it.
    EXPECT_EQ(must(account().LoadRecipientByPNI(ctx, kPersonPNI))->ACI, kPersonACI);
  }
}

TEST_F(RecipientTest, AnUpdaterThatReportsNoChangeWritesNothing) {
  insert(kPersonACI, UUID{}, "+331", "Ana", "");
  // Returning false leaves the row as it was, although the returned record holds the change.
  Recipient r = must(recipients().LoadAndUpdateRecipient(ctx, kPersonACI, UUID{}, [](Recipient& r) -> Result<bool> {
    r.ContactName = "Changed";
    return false;
  }));
  EXPECT_EQ(r.ContactName, "Changed");  // the caller's copy
  EXPECT_EQ(rows(), std::vector<std::string>{row(kPersonACI, UUID{}, "+331|Ana|")});

  r = must(recipients().LoadAndUpdateRecipient(ctx, kPersonACI, UUID{}, [](Recipient& r) -> Result<bool> {
    r.ContactName = "Changed";
    return true;
  }));
  EXPECT_EQ(rows(), std::vector<std::string>{row(kPersonACI, UUID{}, "+331|Changed|")});

  // UpdateRecipientE164 is the same with a number.
  r = must(recipients().UpdateRecipientE164(ctx, kPersonACI, UUID{}, "+339"));
  EXPECT_EQ(r.E164, "+339");
  EXPECT_EQ(rows(), std::vector<std::string>{row(kPersonACI, UUID{}, "+339|Changed|")});
}

// A failure anywhere inside the operation rolls back every write it made before.
TEST_F(RecipientTest, AFailedUpdateLeavesTheRowsAsTheyWere) {
  struct Case {
    const char* name;
    RecipientUpdaterFunc updater;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"the updater fails",
       [](Recipient&) -> Result<bool> { return std::unexpected(Error::make("nope")); },
       "failed to merge recipient rows for ACI " + kPersonACI.String() + " and PNI " + kPersonPNI.String() +
           ": failed to run updater function: nope"},
      {"the merged row cannot be written after the PNI-only row was deleted",
       [](Recipient& r) -> Result<bool> {
         // A 17-byte key, which StoreRecipient refuses, so the failure comes after the merge has
         // deleted the PNI-only row.
         r.Profile.Key = brimsel::Bytes(17, 1);
         return true;
       },
       "failed to merge recipient rows for ACI " + kPersonACI.String() + " and PNI " + kPersonPNI.String() +
           ": failed to store merged row: invalid profile key length"},
  };
  // Both rounds start from an ACI row and a PNI-only row, so the merge deletes one of them; after
  // the error both rows are as before, the deleted one included.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Exec(me.db(), "DELETE FROM talvex_recipients");
    insert(kPersonACI, UUID{}, "+331", "Ana", "");
    insert(UUID{}, kPersonPNI, "+332", "Bea", "h2");
    const auto before = rows();
    auto r = recipients().LoadAndUpdateRecipient(ctx, kPersonACI, kPersonPNI, c.updater);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
    EXPECT_EQ(rows(), before);
  }

  // A new row is not created when the updater fails.
  Exec(me.db(), "DELETE FROM talvex_recipients");
  auto r = recipients().LoadAndUpdateRecipient(ctx, kSecondACI, UUID{}, [](Recipient&) -> Result<bool> {
    return std::unexpected(Error::make("nope"));
  });
  ASSERT_FALSE(r);
  // Only an ACI was asked for, so there is no merge and the message has no merge prefix.
  EXPECT_EQ(r.error().message(), "failed to run updater function: nope");
  EXPECT_EQ(Int(me.db(), "SELECT count(*) FROM talvex_recipients"), 0);
  // Nothing was committed, so the blocked cache has no entry either.
  EXPECT_EQ(account().CachedBlocked(kSecondACI), std::nullopt);
}

TEST_F(RecipientTest, StoredFieldsReadBackAndEmptyValuesAreNull) {
  Recipient r;
  r.ACI = kPersonACI;
  r.PNI = kPersonPNI;
  r.E164 = "+33612345678";
  r.ContactName = "Zoé";
  // Image bytes, a type and the hash; only the hash comes back.
  r.ContactAvatar = {brimsel::Bytes{1, 2}, "image/png", "abcd"};
  r.Nickname = "Zo";
  r.Profile.Name = "Zoé Z";
  r.Profile.About = "about";
  r.Profile.AboutEmoji = "🙂";
  r.Profile.AvatarPath = "profiles/x";
  r.Profile.Key = brimsel::Bytes(32, 7);
  r.Profile.FetchedAt = 1'700'000'000'123;
  r.NeedsPNISignature = true;
  r.Blocked = true;
  r.Whitelisted = false;
  must(recipients().StoreRecipient(ctx, r));
  Recipient back = must(account().LoadRecipientByACI(ctx, kPersonACI)).value();
  EXPECT_EQ(back.PNI, kPersonPNI);
  EXPECT_EQ(back.E164, r.E164);
  EXPECT_EQ(back.ContactName, r.ContactName);
  EXPECT_EQ(back.ContactAvatar.Hash, "abcd");
  EXPECT_TRUE(back.ContactAvatar.Image.empty());  // the picture itself is never stored
  EXPECT_EQ(back.Nickname, "Zo");
  EXPECT_EQ(back.Profile.Name, r.Profile.Name);
  EXPECT_EQ(back.Profile.About, "about");
  EXPECT_EQ(back.Profile.AboutEmoji, "🙂");
  EXPECT_EQ(back.Profile.AvatarPath, "profiles/x");
  EXPECT_EQ(back.Profile.Key, r.Profile.Key);
  EXPECT_EQ(back.Profile.FetchedAt, 1'700'000'000'123);
  EXPECT_TRUE(back.NeedsPNISignature);
  EXPECT_TRUE(back.Blocked);
  // An explicit false is stored as false, not as NULL: only an unset optional becomes NULL.
  EXPECT_EQ(back.Whitelisted, std::optional<bool>(false));

  // A zero key, the zero time, no PNI and an undecided conversation are NULL.
  r.Profile.Key = brimsel::Bytes(32, 0);
  r.Profile.FetchedAt = 0;
  r.PNI = UUID{};
  r.Whitelisted.reset();
  must(recipients().StoreRecipient(ctx, r));
  EXPECT_EQ(Rows(me.db(), "SELECT pni_uuid, profile_key, profile_fetched_at, whitelisted FROM talvex_recipients"),
            std::vector<std::string>{"NULL|NULL|NULL|NULL"});
  back = must(account().LoadRecipientByACI(ctx, kPersonACI)).value();
  // Reading back turns the NULLs into an unset key, time 0, an unset Whitelisted and a nil PNI.
  EXPECT_FALSE(back.Profile.Key.has_value());
  EXPECT_EQ(back.Profile.FetchedAt, 0);
  EXPECT_FALSE(back.Whitelisted.has_value());
  EXPECT_TRUE(back.PNI.IsNil());

  // A stored key of another length reads as no key; a record with one is refused.
  Exec(me.db(), "UPDATE talvex_recipients SET profile_key = x'00112233445566778899aabbccddeeff'");
  EXPECT_FALSE(must(account().LoadRecipientByACI(ctx, kPersonACI))->Profile.Key.has_value());
  r.Profile.Key = brimsel::Bytes(16, 1);
  EXPECT_EQ(recipients().StoreRecipient(ctx, r).message(), "invalid profile key length");

  Recipient none;
  // Neither id is set, so it is refused before any write.
  EXPECT_EQ(recipients().StoreRecipient(ctx, none).message(), "no ACI or PNI provided in StoreRecipient call");
}

TEST_F(RecipientTest, APNIOnlyWriteKeepsWhatTheRowHad) {
  insert(UUID{}, kPersonPNI, "+331", "Ana", "h1");
  Recipient r;
  r.PNI = kPersonPNI;
  r.ContactName = "Anna";
  r.Profile.Name = "ignored";
  // With only a PNI, the contact name is written, the number and avatar hash the row had are kept,
  // and the profile name is not written at all.
  must(recipients().StoreRecipient(ctx, r));
  EXPECT_EQ(rows(), std::vector<std::string>{row(UUID{}, kPersonPNI, "+331|Anna|h1")});
  EXPECT_EQ(Rows(me.db(), "SELECT profile_name FROM talvex_recipients"), std::vector<std::string>{""});
}

TEST_F(RecipientTest, ContactsAndLookupsByNumber) {
  insert(kPersonACI, UUID{}, "", "", "");              // no name, no number: not a contact
  insert(kSecondACI, UUID{}, "+331", "", "");          // a number
  insert(UUID{}, kPersonPNI, "", "Bea", "");           // a contact name
  insert(uuid("e5e5e5e5-0000-4000-8000-000000000005"), UUID{}, "", "", "");
  Exec(me.db(), "UPDATE talvex_recipients SET profile_name = 'Cleo' WHERE aci_uuid LIKE 'e5e5%'");
  // A row counts as a contact when it has a number, a contact name or a profile name; the row with
  // none of them is left out.
  auto all = must(recipients().LoadAllContacts(ctx));
  std::vector<std::string> names;
  for (const auto& r : all) names.push_back(r.E164 + "/" + r.ContactName + "/" + r.Profile.Name);
  std::sort(names.begin(), names.end());
  // Sorted as strings: '+' comes before '/', and "//" before "/B".
  EXPECT_EQ(names, (std::vector<std::string>{"+331//", "//Cleo", "/Bea/"}));

  EXPECT_EQ(must(recipients().LoadRecipientByE164(ctx, "+331"))->ACI, kSecondACI);
  EXPECT_FALSE(must(recipients().LoadRecipientByE164(ctx, "+339")).has_value());
  // The empty number names no one, although rows without a number exist.
  EXPECT_FALSE(must(recipients().LoadRecipientByE164(ctx, "")).has_value());
  // An ACI lookup searches only the ACI column, so the PNI value finds nothing.
  EXPECT_FALSE(must(account().LoadRecipientByACI(ctx, kPersonPNI)).has_value());

  must(account().DeleteRecipientByPNI(ctx, kPersonPNI));
  EXPECT_FALSE(must(account().LoadRecipientByPNI(ctx, kPersonPNI)).has_value());
}

TEST_F(RecipientTest, UnregisteredAccounts) {
  const ServiceID aci = NewACIServiceID(kPersonACI);
  // A PNI service id with the same UUID as the ACI one.
  const ServiceID pni = NewPNIServiceID(kPersonACI);
  EXPECT_FALSE(recipients().IsUnregistered(ctx, aci));
  recipients().MarkUnregistered(ctx, pni, true);
  // Only ACI service ids are recorded: marking the PNI form writes no row.
  EXPECT_EQ(Int(me.db(), "SELECT count(*) FROM talvex_unregistered_users"), 0);
  recipients().MarkUnregistered(ctx, aci, true);
  // Marking twice still leaves one row.
  recipients().MarkUnregistered(ctx, aci, true);
  EXPECT_EQ(Rows(me.db(), "SELECT aci_uuid FROM talvex_unregistered_users"), std::vector<std::string>{kPersonACI.String()});
  EXPECT_TRUE(recipients().IsUnregistered(ctx, aci));
  // The PNI form is not reported as unregistered, even though the same UUID is marked as an ACI.
  EXPECT_FALSE(recipients().IsUnregistered(ctx, pni));
  recipients().MarkUnregistered(ctx, aci, false);
  EXPECT_FALSE(recipients().IsUnregistered(ctx, aci));
  EXPECT_EQ(Int(me.db(), "SELECT count(*) FROM talvex_unregistered_users"), 0);

  // Inside a transaction the mark commits or rolls back with it: nothing in memory can disagree.
  auto err = me.dev->DoContactTxn(ctx, [&](const Context& tx) -> Error {
    recipients().MarkUnregistered(tx, aci, true);
    EXPECT_TRUE(recipients().IsUnregistered(tx, aci));
    return Error::make("rolled back");
  });
  EXPECT_EQ(err.message(), "rolled back");
  EXPECT_FALSE(recipients().IsUnregistered(ctx, aci));
  must(me.dev->DoContactTxn(ctx, [&](const Context& tx) -> Error {
    recipients().MarkUnregistered(tx, aci, true);
    return {};
  }));
  EXPECT_TRUE(recipients().IsUnregistered(ctx, aci));
  recipients().MarkUnregistered(ctx, aci, false);

  // A failing database answers "registered" and reports nothing.
  recipients().MarkUnregistered(ctx, aci, true);
  // The table is renamed away so that both calls fail inside; the database belongs to this test's
  // own fixture, so no later test sees the change.
  Exec(me.db(), "ALTER TABLE talvex_unregistered_users RENAME TO gone");
  EXPECT_FALSE(recipients().IsUnregistered(ctx, aci));
  recipients().MarkUnregistered(ctx, aci, false);
}

TEST_F(RecipientTest, TheBlockedFlagIsCachedOnceLoadedOrWritten) {
  // Never seen: not blocked, and the contact now has a row.
  EXPECT_FALSE(must(recipients().IsBlocked(ctx, kPersonACI)));
  EXPECT_EQ(Int(me.db(), "SELECT count(*) FROM talvex_recipients"), 1);

  // Loaded from a row: the cache answers from then on, without the database.
  insert(kSecondACI, UUID{}, "", "", "");
  Exec(me.db(), "UPDATE talvex_recipients SET blocked = true WHERE aci_uuid = '" + kSecondACI.String() + "'");
  // The first answer comes from the row and is cached; the next update goes around the store, so
  // the cached true still answers.
  EXPECT_TRUE(must(recipients().IsBlocked(ctx, kSecondACI)));
  Exec(me.db(), "UPDATE talvex_recipients SET blocked = false");
  EXPECT_TRUE(must(recipients().IsBlocked(ctx, kSecondACI)));

  // A write through the store changes it.
  must(recipients().LoadAndUpdateRecipient(ctx, kSecondACI, UUID{}, [](Recipient& r) -> Result<bool> {
    r.Blocked = false;
    return true;
  }));
  // A write through LoadAndUpdateRecipient refreshes the cache.
  EXPECT_FALSE(must(recipients().IsBlocked(ctx, kSecondACI)));

  // A PNI-only contact has no entry.
  must(recipients().LoadAndUpdateRecipient(ctx, UUID{}, kPersonPNI, nullptr));
  EXPECT_EQ(account().CachedBlocked(kPersonPNI), std::nullopt);
}

// The decryption of an envelope holds the database's write lock; a contact transaction takes the contact
// lock first, then waits for that write lock. A lookup inside the decryption must not wait for the
// contact lock, or the two would wait on each other.
TEST_F(RecipientTest, ALookupInsideTheDecryptionTransactionDoesNotWaitForTheContactLock) {
  // held: the helper thread owns the lock; done: the lookup has finished; released: the thread has
  // let the lock go.
  std::atomic<bool> held{false}, done{false}, released{false};
  bool releasedFirst = true;
  auto err = me.dev->DoDecryptionTxn(ctx, [&](const Context& tx) -> Error {
    std::thread contact([&] {
      std::lock_guard lock(account().contactLock);  // as DoContactTxn holds it while it waits
      held = true;
      // Holds the lock until done, or at most 5000 × 2 ms = 10 s, so a lookup that waited for the
      // lock could only return after released was set.
      for (int i = 0; i < 5000 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      released = true;
    });
    while (!held) std::this_thread::yield();
    auto blocked = recipients().IsBlocked(tx, kPersonACI);
    // Read before done is set: if released is already true, the lookup could not finish until the
    // thread gave up the lock.
    releasedFirst = released;
    done = true;
    // Joined before the callback returns, since the thread refers to the callback's locals by
    // reference.
    contact.join();
    if (!blocked) return blocked.error();
    EXPECT_FALSE(*blocked);
    return {};
  });
  EXPECT_FALSE(err) << err.message();
  EXPECT_FALSE(releasedFirst) << "the lookup waited for the contact lock";
  // The row the lookup created was committed with the decryption transaction.
  EXPECT_EQ(Int(me.db(), "SELECT count(*) FROM talvex_recipients"), 1);
}

// The cache changes with the rows: after the commit of the transaction that changed them, never after a
// rollback.
TEST_F(RecipientTest, TheBlockedCacheFollowsCommitsAndRollbacks) {
  // Creates the row and caches blocked as false.
  must(recipients().LoadAndUpdateRecipient(ctx, kPersonACI, UUID{}, nullptr));
  ASSERT_EQ(account().CachedBlocked(kPersonACI), std::optional<bool>(false));
  auto block = [&](const Context& tx) -> Error {
    auto r = recipients().LoadAndUpdateRecipient(tx, kPersonACI, UUID{}, [](Recipient& r) -> Result<bool> {
      r.Blocked = true;
      return true;
    });
    if (!r) return r.error();
    // A copy of the merged record, written a second time directly in the same transaction.
    Recipient direct = *r;
    TRY_ERR(recipients().StoreRecipient(tx, direct));
    // Not yet committed: the cache still answers as the database does for everyone else.
    EXPECT_EQ(account().CachedBlocked(kPersonACI), std::optional<bool>(false));
    return {};
  };

  auto err = me.dev->DoContactTxn(ctx, [&](const Context& tx) -> Error {
    TRY_ERR(block(tx));
    return Error::make("rolled back");
  });
  EXPECT_EQ(err.message(), "rolled back");
  // After the rollback, both the cache and the row still say not blocked.
  EXPECT_FALSE(must(recipients().IsBlocked(ctx, kPersonACI)));
  EXPECT_EQ(Int(me.db(), "SELECT blocked FROM talvex_recipients"), 0);

  // The same writes committed: the cache and the row both say blocked.
  must(me.dev->DoContactTxn(ctx, block));
  EXPECT_TRUE(must(recipients().IsBlocked(ctx, kPersonACI)));
  EXPECT_EQ(Int(me.db(), "SELECT blocked FROM talvex_recipients"), 1);
}

TEST_F(RecipientTest, UpdatesHoldTheContactLockExceptInsideAContactTransaction) {
  // Outside: the updater runs under the lock.
  must(recipients().LoadAndUpdateRecipient(ctx, kPersonACI, UUID{}, [&](Recipient&) -> Result<bool> {
    // try_lock failing shows the lock is held while the updater runs.
    EXPECT_FALSE(account().contactLock.try_lock());
    return false;
  }));
  // Inside DoContactTxn the lock is held by the transaction; the update joins it instead of waiting
  // for itself.
  must(me.dev->DoContactTxn(ctx, [&](const Context& tx) -> Error {
    EXPECT_FALSE(account().contactLock.try_lock());
    // Waiting for the lock here would mean waiting on this very transaction.
    auto r = recipients().UpdateRecipientE164(tx, kPersonACI, UUID{}, "+331");
    if (!r) return r.error();
    return {};
  }));
  EXPECT_EQ(must(account().LoadRecipientByACI(ctx, kPersonACI))->E164, "+331");
  // Released afterwards.
  ASSERT_TRUE(account().contactLock.try_lock());
  account().contactLock.unlock();
}

TEST_F(RecipientTest, ConcurrentUpdatersRunOneAtATime) {
  // 6 threads of 10 rounds each: 60 updates in all.
  constexpr int kThreads = 6, kRounds = 10;
  std::atomic<int> inside{0}, overlaps{0};
  auto increment = [&](Recipient& r) -> Result<bool> {
    // fetch_add returns the count before this updater entered; anything but 0 means another
    // updater is running at the same time.
    if (inside.fetch_add(1) != 0) overlaps++;
    // The yield gives a concurrent updater a chance to enter.
    std::this_thread::yield();
    // Each run adds one to the nickname, starting from 1, so a lost update shows as a final count
    // below 60.
    r.Nickname = std::to_string(r.Nickname.empty() ? 1 : std::stoi(r.Nickname) + 1);
    inside.fetch_sub(1);
    return true;
  };
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        // Half of them through DoContactTxn, the others on their own.
        if (t % 2 == 0) {
          auto err = me.dev->DoContactTxn(ctx, [&](const Context& tx) -> Error {
            // Both ids every time: the first update creates the row with both, and the later ones
            // find it.
            auto r = recipients().LoadAndUpdateRecipient(tx, kPersonACI, kPersonPNI, increment);
            return r ? Error() : r.error();
          });
          if (err) failures++;
        } else if (!recipients().LoadAndUpdateRecipient(ctx, kPersonACI, kPersonPNI, increment)) {
          failures++;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(overlaps.load(), 0);
  // "60" only if every update ran one after another, each on the latest row.
  EXPECT_EQ(must(account().LoadRecipientByACI(ctx, kPersonACI))->Nickname, std::to_string(kThreads * kRounds));
}

}  // namespace
}  // namespace talvex::store
