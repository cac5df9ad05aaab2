// The records of a message-backup archive being imported: its recipients (talvex_backup_recipient),
// chats (talvex_backup_chat) and chat items (talvex_backup_message), each kept as its serialized
// record under the archive's own identifiers, with the links to the account's contacts and groups.
#include <string>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/sql.h"
#include "sardeq/zkgroup.h"
#include "talvex/protobuf/schemas.h"
#include "talvex/store/container.h"
#include "talvex/store/sql_store.h"

namespace talvex::store {

using brimsel::Context;
using brimsel::Error;
using brimsel::Result;
using brimsel::sql::Row;

namespace {

// A 16-byte identifier of the archive as a UUID; the nil UUID when absent or of another length.
UUID uuidOf(bool present, const std::string& bytes) {
  if (!present || bytes.size() != 16) return UUID{};
  UUID id;
  std::copy(bytes.begin(), bytes.end(), id.bytes.begin());
  return id;
}

// Strips spaces, tabs and line breaks from both ends; an all-whitespace input gives an empty
// string.
std::string trimSpace(std::string_view s) {
  constexpr std::string_view ws = " \t\n\v\f\r";
  const size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return std::string(s.substr(b, s.find_last_not_of(ws) - b + 1));
}

// A view over the same bytes with no copy, valid only while b lives.
std::string_view textOf(const brimsel::Bytes& b) {
  return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
}

// A view over the string's bytes with no copy, valid only while s lives and is unchanged.
brimsel::ByteView bytesOf(const std::string& s) {
  return brimsel::ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// Applies an archive's contact to the stored contact and answers whether something changed.
Result<bool> applyBackupContact(const signalbackup::Contact& c, types::Recipient& r) {
  bool changed = false;
  // The archive holds the number as an integer, and it is written back with a leading plus, so
  // 4412345 gives "+4412345".
  if (c.has_e164()) {
    std::string e164 = "+" + std::to_string(c.e164());
    changed |= r.E164 != e164;
    r.E164 = std::move(e164);
  }
  // The profile key is taken only when it is present and 32 bytes long; otherwise the stored one
  // stays.
  if (c.has_profilekey() && c.profilekey().size() == 32) {
    brimsel::Bytes key(c.profilekey().begin(), c.profilekey().end());
    changed |= r.Profile.Key != key;
    r.Profile.Key = std::move(key);
  }
  // Either name part being present replaces the profile name, even when the result is empty;
  // ("Ann", "") gives "Ann".
  if (c.has_profilegivenname() || c.has_profilefamilyname()) {
    std::string name = trimSpace(c.profilegivenname() + " " + c.profilefamilyname());
    changed |= r.Profile.Name != name;
    r.Profile.Name = std::move(name);
  }
  // Profile sharing only ever raises Whitelisted and never lowers it.
  if (c.profilesharing() && !r.Whitelisted.value_or(false)) {
    r.Whitelisted = true;
    changed = true;
  }
  // Blocked always mirrors the archive. No step here can fail; the Result form matches the update
  // callback.
  changed |= r.Blocked != c.blocked();
  r.Blocked = c.blocked();
  return changed;
}

Result<BackupChat> scanChat(const Row& row) {
  BackupChat chat;
  const brimsel::Bytes data = row.blob(0);
  if (auto err = signalpb::Decode(chat.Chat, textOf(data))) return std::unexpected(err);
  // Columns come in the order of kChatColumns; a NULL latest id or count, as for a chat without
  // items, becomes 0.
  chat.LatestMessageID = static_cast<uint64_t>(row.optInt64(1).value_or(0));
  chat.TotalMessages = row.optInt64(2).value_or(0);
  return chat;
}

Result<std::vector<BackupChat>> queryChats(brimsel::sql::Database& db, const Context& ctx, std::string_view sql,
                                           const std::vector<brimsel::sql::Value>& args, bool firstOnly) {
  std::vector<BackupChat> out;
  Error err = db.queryValues(
      ctx, sql, args,
      [&](const Row& row) -> Error {
        auto chat = scanChat(row);
        if (!chat) return chat.error();
        out.push_back(std::move(*chat));
        return {};
      },
      firstOnly);
  // With firstOnly, no rows is not an error: the answer is an empty vector, which firstChat turns
  // into an empty optional.
  if (err && !(firstOnly && brimsel::is(err, brimsel::sql::ErrNoRows))) return std::unexpected(err);
  return out;
}

Result<std::optional<BackupChat>> firstChat(Result<std::vector<BackupChat>> chats) {
  if (!chats) return std::unexpected(chats.error());
  if (chats->empty()) return std::optional<BackupChat>();
  return std::optional<BackupChat>(std::move(chats->front()));
}

constexpr std::string_view kChatColumns = "c.data, c.latest_message_id, c.total_message_count";

}  // namespace

Result<std::string> GroupIdentifierFromMasterKey(brimsel::ByteView masterKey) {
  sardeq::GroupMasterKey key{};
  // Keys of any other length are refused before the copy, so the copy always fits the fixed-size
  // key.
  if (masterKey.size() != key.size()) {
    return std::unexpected(brimsel::newError("group master key of {} bytes, not {}", masterKey.size(), key.size()));
  }
  std::copy(masterKey.begin(), masterKey.end(), key.begin());
  auto id = sardeq::GroupIdentifierOf(key);
  if (!id) return std::unexpected(id.error());
  return sardeq::String(&*id);
}

// ---- recipients ----

// The contact, group or own-account link and the backup row are written in one transaction (under the
// contact lock, taken before it begins): a recipient that cannot be added changes nothing.
Error sqlStore::AddBackupRecipient(const Context& ctx, const signalbackup::Recipient& rec) {
  const uint64_t id = rec.id();
  std::string data;
  if (!rec.SerializeToString(&data)) {
    return brimsel::newError("failed to marshal recipient {}: {}", id, "the record cannot be encoded");
  }

  // The contact lock is taken only when the caller is not already inside a contact transaction,
  // which would already hold it.
  std::unique_lock lock(contactLock, std::defer_lock);
  if (!InContactTxn(ctx)) lock.lock();
  auto& db = *Container->db();
  return db.transaction(WithContactTxn(ctx), [&](const Context& tx) -> Error {
    UUID aci, pni;
    std::optional<std::string> groupMasterKey;
    switch (rec.destination_case()) {
      case signalbackup::Recipient::kGroup: {
        const std::string& key = rec.group().masterkey();
        // The base64 key goes into the row even when its length is wrong, and the recipient row is
        // still written.
        groupMasterKey = brimsel::base64Encode(bytesOf(key));
        if (key.size() != 32) {
          // Invalid length: logged, no master key is stored, and the recipient row is still
          // inserted below.
          tx.logger().warn().kv("recipient_id", id).msg("Invalid group master key length");
          break;
        }
        auto groupID = groupIdentifierOf(bytesOf(key));
        if (!groupID) {
          tx.logger().error().err(groupID.error()).kv("recipient_id", id)
              .msg("Failed to get group identifier from master key");
          // Without an identifier the master key is not stored, but the recipient row is still
          // inserted.
          break;
        }
        // Stored with the same base64 text that the backup row keeps; GetBackupChatByGroupID joins
        // on that text.
        if (auto err = StoreMasterKey(tx, *groupID, *groupMasterKey)) {
          return brimsel::errorf(err, "failed to save group master key for recipient {}: {}", id, err.message());
        }
        break;
      }
      case signalbackup::Recipient::kSelf:
        // The self recipient is linked to the account's own ACI.
        aci = AccountID;
        break;
      case signalbackup::Recipient::kContact: {
        const signalbackup::Contact& c = rec.contact();
        aci = uuidOf(c.has_aci(), c.aci());
        pni = uuidOf(c.has_pni(), c.pni());
        if (aci.IsNil() && pni.IsNil()) {
          // Only registered contacts get a warning; either way the row is inserted with no ACI and
          // no PNI.
          if (c.registration_case() == signalbackup::Contact::kRegistered) {
            // Never the profile key nor the phone number in a log line.
            signalbackup::Contact entry = c;
            entry.clear_profilekey();
            entry.clear_e164();
            tx.logger().warn().kv("recipient_id", id).kv("entry", entry.ShortDebugString())
                .msg("Both ACI and PNI are invalid for registered contact recipient");
          }
          break;
        }
        // A failure here aborts the transaction, so no backup row is written for this recipient.
        auto saved = LoadAndUpdateRecipient(tx, aci, pni,
                                            [&c](types::Recipient& r) { return applyBackupContact(c, r); });
        if (!saved) {
          return brimsel::errorf(saved.error(), "failed to save info for recipient {}: {}", id,
                                 saved.error().message());
        }
        // Registration is recorded only for contacts with an ACI; the flag passed says whether the
        // archive lists the contact as not registered.
        if (!aci.IsNil()) {
          MarkUnregistered(tx, NewACIServiceID(aci),
                           c.registration_case() == signalbackup::Contact::kNotRegistered);
        }
        break;
      }
      default:
        break;
    }
    // Nil identifiers become NULL rather than nil UUID text, so joins on aci_uuid or pni_uuid
    // never match them.
    auto res = db.exec(tx,
                       "INSERT INTO talvex_backup_recipient (account_id, recipient_id, aci_uuid, pni_uuid, "
                       "group_master_key, data) VALUES (?, ?, ?, ?, ?, ?)",
                       AccountID.String(), static_cast<int64_t>(id),
                       aci.IsNil() ? std::nullopt : std::optional<std::string>(aci.String()),
                       pni.IsNil() ? std::nullopt : std::optional<std::string>(pni.String()), groupMasterKey,
                       bytesOf(data));
    if (!res) return brimsel::errorf(res.error(), "failed to add backup recipient {}: {}", id, res.error().message());
    return {};
  });
}

Result<std::optional<signalbackup::Recipient>> sqlStore::GetBackupRecipient(const Context& ctx,
                                                                            uint64_t recipientID) {
  std::optional<signalbackup::Recipient> out;
  auto err = Container->db()->queryRow(
      ctx, "SELECT data FROM talvex_backup_recipient WHERE account_id = ? AND recipient_id = ?",
      [&](const Row& row) -> Error {
        const brimsel::Bytes data = row.blob(0);
        signalbackup::Recipient rec;
        TRY_ERR(signalpb::Decode(rec, textOf(data)));
        out = std::move(rec);
        return {};
      },
      AccountID.String(), static_cast<int64_t>(recipientID));
  // A missing row gives an empty optional, not an error.
  if (err && !brimsel::is(err, brimsel::sql::ErrNoRows)) return std::unexpected(err);
  return out;
}

// ---- chats ----

Error sqlStore::AddBackupChat(const Context& ctx, const signalbackup::Chat& chat) {
  std::string data;
  if (!chat.SerializeToString(&data)) {
    return brimsel::newError("failed to marshal chat {}: {}", chat.id(), "the record cannot be encoded");
  }
  auto res = Container->db()->exec(
      ctx, "INSERT INTO talvex_backup_chat (account_id, chat_id, recipient_id, data) VALUES (?, ?, ?, ?)",
      AccountID.String(), static_cast<int64_t>(chat.id()), static_cast<int64_t>(chat.recipientid()), bytesOf(data));
  if (!res) return brimsel::errorf(res.error(), "failed to add backup chat {}: {}", chat.id(), res.error().message());
  return {};
}

Result<std::optional<BackupChat>> sqlStore::GetBackupChatByUserID(const Context& ctx, const store::ServiceID& id) {
  // A PNI is looked up by pni_uuid and any other type by aci_uuid; only these two fixed names are
  // formatted into the SQL.
  const std::string_view column = id.Type == sardeq::ServiceIDType::PNI ? "pni_uuid" : "aci_uuid";
  const std::string sql = fmt::format(
      "SELECT {} FROM talvex_backup_recipient r JOIN talvex_backup_chat c "
      "ON c.account_id = r.account_id AND c.recipient_id = r.recipient_id "
      "WHERE r.account_id = ? AND r.{} = ?",
      kChatColumns, column);
  const std::string account = AccountID.String(), uuid = id.UUID.String();
  return firstChat(queryChats(*Container->db(), ctx, sql, {std::string_view(account), std::string_view(uuid)}, true));
}

Result<std::optional<BackupChat>> sqlStore::GetBackupChatByGroupID(const Context& ctx, std::string_view groupID) {
  // Links a group to its backup chat through the base64 master key that both the groups table and
  // the backup recipient row hold.
  const std::string sql = fmt::format(
      "SELECT {} FROM talvex_groups g JOIN talvex_backup_recipient r "
      "ON r.account_id = g.account_id AND r.group_master_key = g.master_key "
      "JOIN talvex_backup_chat c ON c.account_id = r.account_id AND c.recipient_id = r.recipient_id "
      "WHERE g.account_id = ? AND g.group_identifier = ?",
      kChatColumns);
  const std::string account = AccountID.String();
  return firstChat(queryChats(*Container->db(), ctx, sql, {std::string_view(account), groupID}, true));
}

Result<std::vector<BackupChat>> sqlStore::GetBackupChats(const Context& ctx) {
  const std::string sql = fmt::format("SELECT {} FROM talvex_backup_chat c WHERE c.account_id = ?", kChatColumns);
  const std::string account = AccountID.String();
  return queryChats(*Container->db(), ctx, sql, {std::string_view(account)}, false);
}

Error sqlStore::DeleteBackupChat(const Context& ctx, uint64_t chatID) {
  return execErr(Container->db()->exec(ctx, "DELETE FROM talvex_backup_chat WHERE account_id = ? AND chat_id = ?",
                                       AccountID.String(), static_cast<int64_t>(chatID)));
}

Error sqlStore::RecalculateChatCounts(const Context& ctx) {
  // A chat with no items gets a NULL latest id and a count of 0.
  return execErr(Container->db()->exec(
      ctx,
      "UPDATE talvex_backup_chat SET "
      "latest_message_id = (SELECT max(m.message_id) FROM talvex_backup_message m "
      "WHERE m.account_id = talvex_backup_chat.account_id AND m.chat_id = talvex_backup_chat.chat_id), "
      "total_message_count = (SELECT count(*) FROM talvex_backup_message m "
      "WHERE m.account_id = talvex_backup_chat.account_id AND m.chat_id = talvex_backup_chat.chat_id) "
      "WHERE account_id = ?",
      AccountID.String()));
}

// ---- chat items ----

Error sqlStore::AddBackupChatItem(const Context& ctx, const signalbackup::ChatItem& item) {
  std::string data;
  if (!item.SerializeToString(&data)) {
    return brimsel::newError("failed to marshal chat item {}: {}", item.datesent(), "the record cannot be encoded");
  }
  // message_id is the item's sent time; a second item with the same sender and sent time is
  // dropped silently and still counts as success.
  auto res = Container->db()->exec(
      ctx,
      "INSERT INTO talvex_backup_message (account_id, chat_id, sender_id, message_id, data) VALUES (?, ?, ?, ?, ?) "
      "ON CONFLICT (account_id, sender_id, message_id) DO NOTHING",
      AccountID.String(), static_cast<int64_t>(item.chatid()), static_cast<int64_t>(item.authorid()),
      static_cast<int64_t>(item.datesent()), bytesOf(data));
  if (!res) {
    return brimsel::errorf(res.error(), "failed to add backup chat item {}: {}", item.datesent(),
                           res.error().message());
  }
  return {};
}

Result<std::vector<signalbackup::ChatItem>> sqlStore::GetBackupChatItems(const Context& ctx, uint64_t chatID,
                                                                         std::chrono::system_clock::time_point anchor,
                                                                         bool forward, int limit) {
  // The default upper bound is one day, 86,400,000 ms, ahead of now, so items dated up to a day
  // ahead of this clock are still returned.
  const int64_t farFuture = brimsel::systemClock().unixMillis() + 24 * 3600 * 1000;
  int64_t lower = 0, upper = farFuture;
  // A zero anchor leaves both bounds open. Otherwise the anchor is the lower bound going forward
  // and the upper bound going backward, exclusive either way.
  if (anchor != std::chrono::system_clock::time_point{}) {
    if (forward) {
      lower = unixMillis(anchor);
    } else {
      upper = unixMillis(anchor);
    }
  }
  std::vector<signalbackup::ChatItem> out;
  // In both directions rows come newest first, at most limit of them.
  auto err = Container->db()->query(
      ctx,
      "SELECT data FROM talvex_backup_message WHERE account_id = ? AND chat_id = ? AND message_id > ? "
      "AND message_id < ? ORDER BY message_id DESC LIMIT ?",
      [&](const Row& row) -> Error {
        const brimsel::Bytes data = row.blob(0);
        signalbackup::ChatItem item;
        TRY_ERR(signalpb::Decode(item, textOf(data)));
        out.push_back(std::move(item));
        return {};
      },
      AccountID.String(), static_cast<int64_t>(chatID), lower, upper, static_cast<int64_t>(limit));
  if (err) return std::unexpected(err);
  return out;
}

Error sqlStore::DeleteBackupChatItems(const Context& ctx, uint64_t chatID, std::chrono::system_clock::time_point from) {
  // The bound is inclusive: an item sent exactly at from is deleted too.
  return execErr(Container->db()->exec(
      ctx, "DELETE FROM talvex_backup_message WHERE account_id = ? AND chat_id = ? AND message_id >= ?",
      AccountID.String(), static_cast<int64_t>(chatID), unixMillis(from)));
}

// ---- all of it ----

// Items, then chats, then recipients, in one transaction: a failure leaves the backup as it was.
Error sqlStore::ClearBackup(const Context& ctx) {
  auto& db = *Container->db();
  return db.transaction(ctx, [&](const Context& tx) -> Error {
    // Table names are fixed literals, and each table is emptied before the table its rows point
    // to.
    for (std::string_view table : {"talvex_backup_message", "talvex_backup_chat", "talvex_backup_recipient"}) {
      TRY_ERR(db.exec(tx, fmt::format("DELETE FROM {} WHERE account_id = ?", table), AccountID.String()));
    }
    return {};
  });
}

}  // namespace talvex::store
