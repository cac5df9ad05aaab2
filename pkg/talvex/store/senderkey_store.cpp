/*
 * Persists sender-key records and per-group outbound sender-key state for one account in two SQL
 * tables, and converts SenderKeyInfo to and from the JSON kept in the shared_with column. Record
 * rows are keyed by the sender's name and device, taken from a protocol address, plus the
 * distribution id. Info rows are keyed by the base64 text of the group identifier. Writes are
 * upserts on those keys, loads turn a missing row into an empty optional instead of an error, and
 * deletes remove the one matching row. The created_at time in the JSON goes through formatTime on
 * write and parseTime on read, which produce and accept RFC 3339 text.
 */
#include "talvex/store/senderkey_store.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/bytes.h"
#include "sardeq/address.h"
#include "talvex/store/container.h"
#include "talvex/store/sql_store.h"

namespace talvex::store {

using brimsel::Context;
using brimsel::Error;
using brimsel::Result;

namespace {

// ---- RFC 3339 times ----

std::string formatTime(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // Works in whole nanoseconds. Splitting into seconds and a fraction uses C++ truncating
  // division, so a time before the epoch gives a negative remainder, which the next step corrects.
  const auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1'000'000'000;
  int64_t frac = ns % 1'000'000'000;
  // Borrows one second so that frac lies in [0, 1e9). For -1.5 s, ns is -1,500,000,000, giving
  // secs -1 and frac -500,000,000; this becomes secs -2 and frac 500,000,000, so the text ends
  // 23:59:58.5Z.
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  const std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  // gmtime_r breaks the seconds into UTC calendar fields, so the output never carries a local
  // offset.
  gmtime_r(&tt, &tm);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac != 0) {
    // Nine zero-padded digits with trailing zeros dropped: 500,000,000 ns gives .5 and 1,230 ns
    // gives .00000123. A whole second gets no fraction at all.
    std::string digits = fmt::format("{:09d}", frac);
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  return out + "Z";
}

// Accepts fixed-width date and time fields, an optional fraction of one to nine digits, then Z or
// a ±hh:mm offset with nothing after it. Any other shape returns the bad-format error naming the
// input.
Result<std::chrono::system_clock::time_point> parseTime(std::string_view s) {
  auto bad = [&] { return std::unexpected(brimsel::newError("parsing time \"{}\" as RFC 3339: bad format", s)); };
  // Reads exactly n decimal digits starting at at. It returns false if the text is too short or a
  // character is not a digit, and this bounds check lets the prefix tests below run safely on
  // short input.
  auto digits = [&](size_t at, size_t n, int& out) {
    if (at + n > s.size()) return false;
    out = 0;
    for (size_t i = at; i < at + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  int year, mon, day, hour, min, sec;
  // At least 20 characters are needed: 19 for the date and time plus one for the zone. The
  // lowercase t and z forms are accepted as well.
  if (!digits(0, 4, year) || s.size() < 20 || s[4] != '-' || !digits(5, 2, mon) || s[7] != '-' ||
      !digits(8, 2, day) || (s[10] != 'T' && s[10] != 't') || !digits(11, 2, hour) || s[13] != ':' ||
      !digits(14, 2, min) || s[16] != ':' || !digits(17, 2, sec))
    return bad();
  // Each field is range-checked on its own, and a seconds value of 60 is rejected.
  if (mon < 1 || mon > 12 || day < 1 || day > 31 || hour > 23 || min > 59 || sec > 59) return bad();
  size_t pos = 19;
  int64_t frac = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t n = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // A tenth fraction digit makes the text invalid rather than being rounded or dropped.
      if (n == 9) return bad();
      frac = frac * 10 + (s[pos] - '0');
      ++pos;
      ++n;
    }
    if (n == 0) return bad();
    // Scales to nanoseconds: .5 leaves frac 5 with n 1, which is then multiplied by ten eight
    // times to give 500,000,000.
    for (; n < 9; ++n) frac *= 10;
  }
  int64_t offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    // The offset must be exactly two digits, a colon and two digits. The pos + 3 >= size test
    // guards the read of the colon.
    if (!digits(pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(pos + 4, 2, om) || oh > 23 ||
        om > 59)
      return bad();
    // Offset in seconds, signed as written: +05:30 gives 19,800. Because the parsed fields are
    // local to that offset, it is subtracted from timegm's result below.
    offset = (s[pos] == '-' ? -1 : 1) * (oh * 3600 + om * 60);
    pos += 6;
  } else {
    return bad();
  }
  // Any characters after the zone make the text invalid.
  if (pos != s.size()) return bad();
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = mon - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = min;
  tm.tm_sec = sec;
  // timegm reads the fields as UTC (unlike mktime), and subtracting the offset then yields true
  // UTC: 02:00 with +02:00 becomes 00:00 UTC.
  const int64_t secs = static_cast<int64_t>(timegm(&tm)) - offset;
  using namespace std::chrono;
  // duration_cast truncates the nanoseconds if system_clock ticks more coarsely.
  return system_clock::time_point(duration_cast<system_clock::duration>(seconds(secs) + nanoseconds(frac)));
}

// The sender_uuid and sender_device_id key columns of a sender-key row.
struct SenderAddress {
  std::string name;
  uint32_t deviceID;
};

// Wraps each accessor's error separately, so the caller learns whether the name or the device id
// could not be read.
Result<SenderAddress> senderOf(const sardeq::Address& address) {
  auto name = address.Name();
  if (!name) return std::unexpected(brimsel::wrap("failed to get sender UUID", name.error()));
  auto device = address.DeviceID();
  if (!device) return std::unexpected(brimsel::wrap("failed to get sender device ID", device.error()));
  return SenderAddress{std::move(*name), *device};
}

}  // namespace

// ---- SenderKeyInfo JSON ----

std::string MarshalSenderKeyInfo(const SenderKeyInfo& info) {
  // ordered_json keeps insertion order, so the dump always lists distribution_id, shared_with and
  // created_at in that order.
  nlohmann::ordered_json j;
  j["distribution_id"] = info.DistributionID.String();
  if (info.SharedWith) {
    // Pointers into info avoid copying the device lists; they stay valid because info is not
    // modified during this call.
    std::vector<std::pair<std::string, const std::vector<uint32_t>*>> members;
    for (const auto& [id, devices] : *info.SharedWith) members.emplace_back(id.String(), &devices);
    // Sorted by the ServiceID text rather than by the map's own key order, so the output order
    // depends only on the strings.
    std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    nlohmann::ordered_json m = nlohmann::ordered_json::object();
    for (const auto& [name, devices] : members) m[name] = *devices;
    j["shared_with"] = std::move(m);
  } else {
    // An absent member set is written as JSON null, which UnmarshalSenderKeyInfo maps back to
    // none; an empty set is written as {}.
    j["shared_with"] = nullptr;
  }
  j["created_at"] = formatTime(info.CreatedAt);
  return j.dump();
}

// Decodes into a copy and assigns it back only at the end, so info is left untouched on any error.
Error UnmarshalSenderKeyInfo(std::string_view text, SenderKeyInfo& info) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(text);
  } catch (const std::exception& e) {
    // Parse errors carry the JSON library's message unchanged.
    return brimsel::newError("{}", e.what());
  }
  if (!j.is_object()) return brimsel::newError("cannot unmarshal {} into a sender key info", j.type_name());
  SenderKeyInfo out = info;
  // A null distribution_id or created_at counts as an absent key and leaves the field as it was. A
  // null shared_with, by contrast, clears SharedWith.
  if (auto it = j.find("distribution_id"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return brimsel::newError("distribution_id: expected a string");
    auto id = sardeq::UUID::Parse(it->get<std::string>());
    if (!id) return id.error();
    out.DistributionID = *id;
  }
  if (auto it = j.find("shared_with"); it != j.end()) {
    if (it->is_null()) {
      out.SharedWith.reset();
    } else {
      if (!it->is_object()) return brimsel::newError("shared_with: expected an object");
      std::map<sardeq::ServiceID, std::vector<uint32_t>> members;
      for (const auto& [name, devices] : it->items()) {
        auto id = sardeq::ServiceIDFromString(name);
        if (!id) return id.error();
        std::vector<uint32_t> list;
        // A null device list becomes an empty list for that member.
        if (!devices.is_null()) {
          if (!devices.is_array()) return brimsel::newError("shared_with: expected an array of device ids");
          for (const auto& d : devices) {
            // Only non-negative integers up to UINT32_MAX pass. Negatives, floats and larger
            // numbers are rejected with the offending JSON text.
            if (!d.is_number_unsigned() || d.get<uint64_t>() > UINT32_MAX)
              return brimsel::newError("shared_with: bad device id {}", d.dump());
            list.push_back(d.get<uint32_t>());
          }
        }
        // If two names parse to the same ServiceID, the later list is kept.
        members[*id] = std::move(list);
      }
      out.SharedWith = std::move(members);
    }
  }
  if (auto it = j.find("created_at"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return brimsel::newError("created_at: expected a string");
    auto t = parseTime(it->get<std::string>());
    if (!t) return t.error();
    out.CreatedAt = *t;
  }
  info = std::move(out);
  return {};
}

// This text is the group_id key of talvex_outbound_sender_key_info, so changing the encoding would
// stop existing rows from matching.
std::string GroupIDText(const sardeq::GroupIdentifier& group) { return brimsel::base64Encode(group); }

// ---- sqlStore: sender keys ----

Result<std::optional<sardeq::SenderKeyRecord>> sqlStore::LoadSenderKey(const Context& ctx,
                                                                        const sardeq::Address& sender,
                                                                        const sardeq::UUID& distributionID) {
  // An address whose name or device id cannot be read returns an error before any query runs.
  auto s = senderOf(sender);
  if (!s) return std::unexpected(s.error());
  std::optional<brimsel::Bytes> record;
  auto err = Container->db()->queryRow(
      ctx,
      "SELECT key_record FROM talvex_sender_keys WHERE account_id = ? AND sender_uuid = ? AND sender_device_id = ? "
      "AND distribution_id = ?",
      [&](const brimsel::sql::Row& r) -> Error {
        // Copied out of the row inside the callback, so record is set only when a row matched.
        record = r.blob(0);
        return {};
      },
      AccountID.String(), s->name, s->deviceID, distributionID.String());
  // No matching row is not an error; the caller gets an empty optional.
  if (brimsel::is(err, brimsel::sql::ErrNoRows)) return std::optional<sardeq::SenderKeyRecord>();
  if (err) return std::unexpected(err);
  // An error from deserializing the stored record is returned as it is.
  auto rec = sardeq::DeserializeSenderKeyRecord(*record);
  if (!rec) return std::unexpected(rec.error());
  return std::optional<sardeq::SenderKeyRecord>(std::move(*rec));
}

Error sqlStore::StoreSenderKey(const Context& ctx, const sardeq::Address& sender, const sardeq::UUID& distributionID,
                               const sardeq::SenderKeyRecord& record) {
  auto s = senderOf(sender);
  if (!s) return s.error();
  auto bytes = record.Serialize();
  if (!bytes) return brimsel::wrap("failed to serialize sender key", bytes.error());
  // Upsert on the four-column key: storing again for the same sender, device and distribution id
  // replaces key_record instead of failing.
  auto r = Container->db()->exec(
      ctx,
      "INSERT INTO talvex_sender_keys (account_id, sender_uuid, sender_device_id, distribution_id, key_record) "
      "VALUES (?, ?, ?, ?, ?) "
      "ON CONFLICT (account_id, sender_uuid, sender_device_id, distribution_id) "
      "DO UPDATE SET key_record = excluded.key_record",
      AccountID.String(), s->name, s->deviceID, distributionID.String(), *bytes);
  if (!r) return r.error();
  return {};
}

Error sqlStore::DeleteSenderKey(const Context& ctx, const sardeq::Address& sender, const sardeq::UUID& distributionID) {
  auto s = senderOf(sender);
  if (!s) return s.error();
  // The result is checked only for failure, not for how many rows were removed.
  auto r = Container->db()->exec(ctx,
                                 "DELETE FROM talvex_sender_keys WHERE account_id = ? AND sender_uuid = ? AND "
                                 "sender_device_id = ? AND distribution_id = ?",
                                 AccountID.String(), s->name, s->deviceID, distributionID.String());
  if (!r) return r.error();
  return {};
}

// ---- sqlStore: outbound sender-key info ----

Result<std::optional<SenderKeyInfo>> sqlStore::GetSenderKeyInfo(const Context& ctx,
                                                                 const sardeq::GroupIdentifier& group) {
  std::optional<SenderKeyInfo> found;
  auto err = Container->db()->queryRow(
      ctx, "SELECT distribution_id, shared_with FROM talvex_outbound_sender_key_info WHERE account_id = ? AND group_id = ?",
      [&](const brimsel::sql::Row& r) -> Error {
        SenderKeyInfo info;
        // The distribution_id column is parsed first. The JSON applied next overrides it whenever
        // the JSON carries its own non-null distribution_id.
        auto id = sardeq::UUID::Parse(r.text(0));
        if (!id) return id.error();
        info.DistributionID = *id;
        // A NULL shared_with column leaves SharedWith as none and CreatedAt as the default time
        // point, the clock's epoch.
        if (!r.isNull(1)) {
          // Text or bytes, both read as the JSON text.
          const brimsel::Bytes json = r.blob(1);
          if (auto e = UnmarshalSenderKeyInfo(std::string_view(reinterpret_cast<const char*>(json.data()), json.size()),
                                              info))
            return e;
        }
        found = std::move(info);
        return {};
      },
      AccountID.String(), GroupIDText(group));
  if (brimsel::is(err, brimsel::sql::ErrNoRows)) return std::optional<SenderKeyInfo>();
  if (err) return std::unexpected(err);
  return found;
}

Error sqlStore::PutSenderKeyInfo(const Context& ctx, const sardeq::GroupIdentifier& group, const SenderKeyInfo& info) {
  // The JSON written to shared_with repeats DistributionID, so the column and the JSON agree after
  // every put. On an existing group row the upsert replaces both.
  auto r = Container->db()->exec(
      ctx,
      "INSERT INTO talvex_outbound_sender_key_info (account_id, group_id, distribution_id, shared_with) "
      "VALUES (?, ?, ?, ?) "
      "ON CONFLICT (account_id, group_id) DO UPDATE SET distribution_id = excluded.distribution_id, "
      "shared_with = excluded.shared_with",
      AccountID.String(), GroupIDText(group), info.DistributionID.String(), MarshalSenderKeyInfo(info));
  if (!r) return r.error();
  return {};
}

Error sqlStore::DeleteSenderKeyInfo(const Context& ctx, const sardeq::GroupIdentifier& group) {
  // Removes only the outbound info row; the sender-key records in talvex_sender_keys stay as they
  // are.
  auto r = Container->db()->exec(ctx,
                                 "DELETE FROM talvex_outbound_sender_key_info WHERE account_id = ? AND group_id = ?",
                                 AccountID.String(), GroupIDText(group));
  if (!r) return r.error();
  return {};
}

}  // namespace talvex::store
