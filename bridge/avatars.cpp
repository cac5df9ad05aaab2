/*
 * Keeps people's and groups' pictures as files in the avatars directory and turns requests for
 * them into host events. A lookup first checks stored files by key and age. Only when none fits do
 * contactAvatar or groupAvatar ask the Signal client, downloading through AvatarFetches, which
 * allows one download per picture and holds on to a failure for kAvatarRetryWait. The listPictures
 * hook runs avatars and then mosaiques on the same conversation ids: the first emits "avatar" per
 * conversation, and the second emits "avatars_groupe" for groups without a picture, built only
 * from pictures already on disk.
 */
#include "bridge/avatars.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>

#include "base/task.h"
#include "bridge/dirs.h"
#include "bridge/emit.h"
#include "bridge/media.h"
#include "bridge/orvane.h"
#include "bridge/records.h"

namespace brimsel::bridge {

namespace {

// Time limit of each picture lookup in avatars and myAvatarDownload, applied as a child context so
// one slow download cannot hold the loop longer.
constexpr auto kPictureDeadline = std::chrono::seconds(20);

// Last modification time at nanosecond precision, or none when stat fails, so that avatarFresh
// skips the file instead of failing.
std::optional<WallTime> modified(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return WallTime(std::chrono::duration_cast<WallTime::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                 std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// The picture a download is for: the avatar key and the picture's path on the service, so that a
// new picture of the same person or group is fetched without waiting for an old failure.
std::string pictureFetchKey(const std::string& key, const std::string& path) { return key + "\n" + path; }

// A group's conversation id: its identifier in base64, 44 characters.
bool groupConv(const std::string& id) { return id.size() == 44; }

}  // namespace

std::string avatarDir() { return joinPath(mediaDir(), "avatars"); }

// Takes the first of the key's files, in keyFiles order, whose age at now is below maxAge. With
// maxAge zero the age test is never reached, which is why photoConnue can pass a default WallTime.
// Example: a profile file modified 23 hours before now passes the 24-hour kProfileAvatarAge; at 25
// hours it is skipped and, with no other file, the result is empty.
std::optional<std::string> avatarFresh(const std::string& key, Duration maxAge, WallTime now) {
  const std::string dir = avatarDir();
  for (const auto& name : keyFiles(dir, key)) {
    const std::string path = joinPath(dir, name);
    auto at = modified(path);
    if (!at) continue;
    if (maxAge == Duration::zero() || now - *at < maxAge) return path;
  }
  return std::nullopt;
}

// A file already gone (ENOENT) is not an error, and one failed unlink does not stop the others
// from being tried.
Error removeAvatar(const std::string& key) {
  const std::string dir = avatarDir();
  std::vector<Error> errs;
  for (const auto& name : keyFiles(dir, key)) {
    const std::string path = joinPath(dir, name);
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      errs.push_back(newError("remove {}: {}", path, std::strerror(errno)));
    }
  }
  return Error::join(std::move(errs));
}

// The key's old files are removed before writing, which keeps one file per key even when the new
// picture's extension differs from the old one. A removal failure is dropped so a stale file
// cannot block the save.
Result<std::string> saveAvatarPath(const std::string& key, ByteView image) {
  if (image.empty()) return std::unexpected(newError("image vide"));
  (void)removeAvatar(key);
  const std::string path = joinPath(avatarDir(), hashName(key) + extension("", image));
  if (auto err = writeWhole(path, image)) return std::unexpected(err);
  return path;
}

// Contact picture before profile picture, both at any age, with no network access.
std::string photoConnue(const std::string& sid) {
  const WallTime any{};
  if (auto p = avatarFresh("contact:" + sid, Duration::zero(), any)) return *p;
  if (auto p = avatarFresh("profil:" + sid, Duration::zero(), any)) return *p;
  return {};
}

std::function<std::string(const std::string&)> photosConnues() {
  // Each stored picture under the hash part of its name; the directory is read once.
  const std::string dir = avatarDir();
  // Shared with the returned lookup, so the map lives as long as the function and is built from
  // one directory listing.
  auto byHash = std::make_shared<std::map<std::string, std::string>>();
  for (const auto& name : listFiles(dir)) {
    if (name.ends_with(".tmp")) continue;
    // The hash part ends at the first dot; names without a dot are not pictures of a key.
    const size_t dot = name.find('.');
    if (dot == std::string::npos) continue;
    auto [it, fresh] = byHash->emplace(name.substr(0, dot), name);
    // With two files for one hash the lexically smaller name is kept, so the result does not
    // depend on listing order. Example: "ab12.png" and "ab12.jpg" give "ab12.jpg".
    if (!fresh && name < it->second) it->second = name;
  }
  return [dir, byHash](const std::string& sid) -> std::string {
    // Same order as photoConnue: the contact key before the profile key.
    for (const char* kind : {"contact:", "profil:"}) {
      auto it = byHash->find(hashName(kind + sid));
      if (it != byHash->end()) return joinPath(dir, it->second);
    }
    return {};
  };
}

std::vector<std::string> choisirMosaique(const std::vector<std::string>& members,
                                         const std::function<bool(const std::string&)>& isMe,
                                         const std::function<std::string(const std::string&)>& photo) {
  std::vector<std::string> with, without;
  std::set<std::string> seen;
  for (const auto& m : members) {
    // seen.insert succeeds only for an id's first occurrence, so repeats are dropped before isMe
    // or photo is called.
    if (m.empty() || !seen.insert(m).second || isMe(m)) continue;
    (photo(m).empty() ? without : with).push_back(m);
  }
  // Pictured members first, then the rest, each in member order. Example: A (no picture), B, C
  // (pictures), D, E give B, C, A, D.
  with.insert(with.end(), without.begin(), without.end());
  if (with.size() > 4) with.resize(4);
  return with;
}

// ---- fetches ----

Result<std::string> AvatarFetches::once(const std::string& key,
                                        const std::function<Result<std::string>()>& fetch) {
  {
    // The check and the marking as running happen under one lock, so two callers with the same key
    // cannot both start a download.
    std::lock_guard lock(mu_);
    if (running_.count(key)) return std::unexpected(newError("image déjà demandée"));
    if (auto it = failed_.find(key); it != failed_.end()) {
      // A failure younger than kAvatarRetryWait is answered again without fetching; an older one
      // is dropped and the fetch is retried. Example: asked 5 minutes after a failure gives the
      // stored error; after 11 minutes a new fetch runs.
      if (clock_->now() - it->second.first < kAvatarRetryWait) return std::unexpected(it->second.second);
      failed_.erase(it);
    }
    running_.insert(key);
  }
  // Runs without the lock, so downloads for other keys are not held up by this one.
  auto got = fetch();
  std::lock_guard lock(mu_);
  running_.erase(key);
  // Only failures are remembered; a success leaves no entry because callers find the saved file
  // through avatarFresh next time.
  if (!got) failed_[key] = {clock_->now(), got.error()};
  return got;
}

Result<std::string> contactAvatar(Orvane& o, AvatarFetches& fetches, const Context& ctx,
                                  const SignalClientPtr& client, const std::string& aci) {
  // A contact picture of any age, then a profile picture younger than 24 hours; only then is the
  // network used.
  const WallTime now = o.clock->now();
  if (auto p = avatarFresh("contact:" + aci, Duration::zero(), now)) return *p;
  if (auto p = avatarFresh("profil:" + aci, kProfileAvatarAge, now)) return *p;
  auto uuid = talvex::types::UUID::Parse(aci);
  if (!uuid) return std::unexpected(uuid.error());
  // What the store knows is read at every ask: a profile fetched meanwhile may name a picture.
  auto r = client->LoadAndUpdateRecipient(ctx, *uuid, talvex::types::UUID{});
  if (!r) return std::unexpected(errorf(r.error(), "contact : {}", r.error().message()));
  const std::string path = r->Profile.AvatarPath;
  // Both an empty path and "clear" mean the profile has no picture.
  if (path.empty() || path == "clear") return std::unexpected(Error(ErrPasDImage));
  const Bytes key = r->Profile.Key.value_or(Bytes{});
  // The fetch key includes the service path, so a new picture is not held back by the old path's
  // recent failure. The lambda captures by reference, which holds because once runs it before
  // returning.
  return fetches.once(pictureFetchKey("profil:" + aci, path), [&]() -> Result<std::string> {
    auto image = client->DownloadUserAvatar(ctx, path, key);
    if (!image) return std::unexpected(errorf(image.error(), "avatar : {}", image.error().message()));
    return saveAvatarPath("profil:" + aci, *image);
  });
}

Result<std::string> groupAvatar(Orvane& o, AvatarFetches& fetches, const Context& ctx,
                                const SignalClientPtr& client, const std::string& groupID,
                                const std::string& avatarPath) {
  // A stored group picture younger than 7 days is used before avatarPath is checked, so an empty
  // service path does not hide it.
  if (auto p = avatarFresh("fil:" + groupID, kGroupAvatarAge, o.clock->now())) return *p;
  if (avatarPath.empty()) return std::unexpected(Error(ErrPasDImage));
  auto key = client->MasterKeyFromGroupIdentifier(ctx, groupID);
  if (!key) return std::unexpected(errorf(key.error(), "clé du groupe : {}", key.error().message()));
  // An empty master key means the client does not know the group.
  if (key->empty()) return std::unexpected(newError("clé du groupe : groupe inconnu"));
  return fetches.once(pictureFetchKey("fil:" + groupID, avatarPath), [&]() -> Result<std::string> {
    auto image = client->DownloadGroupAvatar(ctx, avatarPath, *key);
    if (!image) return std::unexpected(errorf(image.error(), "avatar du groupe : {}", image.error().message()));
    return saveAvatarPath("fil:" + groupID, *image);
  });
}

// ---- announcing ----

void avatars(Orvane& o, AvatarFetches& fetches, const std::vector<std::string>& ids) {
  // The client is taken once; the loop below stops when the bridge's client changes, so no fetch
  // runs with a replaced client.
  const SignalClientPtr client = o.client();
  if (!client) return;
  struct Demande {
    std::string conv;
    std::string avatar;  // the group's picture on the service; empty for a person
  };
  std::vector<Demande> demandes;
  {
    // Conversation data is copied out under o.mu and the fetches run after the lock is released,
    // so slow downloads do not block the bridge state.
    std::lock_guard lock(o.mu);
    for (const auto& id : ids) {
      auto it = o.convs.find(id);
      // A known group is asked only when it names a service picture, since groups without one get
      // a mosaic instead. Any other id counts as a person when it is not 44 characters long and
      // parses as a UUID.
      if (it != o.convs.end() && it->second.Group) {
        if (!it->second.Avatar.empty()) demandes.push_back({id, it->second.Avatar});
      } else if (!groupConv(id) && talvex::types::UUID::Parse(id)) {
        demandes.push_back({id, ""});
      }
    }
  }
  for (const auto& d : demandes) {
    // A cancelled bridge or a replaced client ends the whole loop, not just this item.
    if (o.ctx.done() || o.client() != client) return;
    auto [ctx, cancel] = o.ctx.withTimeout(kPictureDeadline);
    auto path = groupConv(d.conv) ? groupAvatar(o, fetches, ctx, client, d.conv, d.avatar)
                                  : contactAvatar(o, fetches, ctx, client, d.conv);
    cancel();
    if (!path) {
      // Failures, including ErrPasDImage and recently failed downloads, are only logged, and the
      // next conversation is tried.
      o.log().debug().err(path.error()).kv("fil", d.conv).msg("avatar");
      continue;
    }
    emit("avatar", {{"conv", d.conv}, {"path", *path}});
  }
}

void mosaiques(Orvane& o, const std::vector<std::string>& ids) {
  // The groups and the names of their members are read under the lock; the pictures after it,
  // from one reading of the picture directory.
  struct Group {
    std::string id;
    std::vector<std::string> members;
  };
  std::vector<Group> groups;
  std::map<std::string, std::string> names;
  std::string me;
  {
    std::lock_guard lock(o.mu);
    me = o.me.String();
    for (const auto& id : ids) {
      auto it = o.convs.find(id);
      // Only known groups without a service picture of their own get a mosaic.
      if (it == o.convs.end() || !it->second.Group || !it->second.Avatar.empty()) continue;
      groups.push_back({id, it->second.Members});
      for (const auto& m : it->second.Members) {
        // Members with no contact entry get no name, and their mosaic entry keeps an empty Name.
        if (auto c = o.contacts.find(m); c != o.contacts.end()) names.emplace(m, c->second.Name);
      }
    }
  }
  if (groups.empty()) return;
  // One directory reading serves every group of this call.
  const auto photo = photosConnues();
  std::vector<std::pair<std::string, std::vector<mosaicMember>>> out;
  for (const auto& g : groups) {
    const auto chosen = choisirMosaique(g.members, [&](const std::string& m) { return m == me; }, photo);
    // A mosaic needs at least two members other than the account.
    if (chosen.size() < 2) continue;
    std::vector<mosaicMember> members;
    bool anyPath = false;
    for (const auto& m : chosen) {
      mosaicMember entry;
      if (auto c = names.find(m); c != names.end()) entry.Name = c->second;
      entry.Path = photo(m);
      anyPath = anyPath || !entry.Path.empty();
      members.push_back(std::move(entry));
    }
    // Because pictured members come first, this holds exactly when the first chosen member has a
    // stored picture.
    if (anyPath) out.emplace_back(g.id, std::move(members));
  }
  for (const auto& [id, members] : out) emit("avatars_groupe", {{"conv", id}, {"members", members}});
}

void myAvatarDownload(Orvane& o, AvatarFetches& fetches, const Context& ctx, const SignalClientPtr& client) {
  if (!client) return;
  // The account's own picture goes through the same path as any contact's, with the same deadline
  // and the same fetch bookkeeping.
  auto [dctx, cancel] = ctx.withTimeout(kPictureDeadline);
  auto path = contactAvatar(o, fetches, dctx, client, o.myACI().String());
  cancel();
  if (!path) {
    o.log().debug().err(path.error()).msg("mon avatar");
    return;
  }
  emit("avatar_moi", {{"path", *path}, {"service", "signal"}});
}

std::shared_ptr<AvatarFetches> installAvatarHooks(Orvane& o) {
  // One AvatarFetches is shared by the listPictures and ownAvatar hooks, so both use the same
  // running set and failure wait. Each hook holds the bridge only weakly and does nothing once it
  // is gone.
  auto fetches = std::make_shared<AvatarFetches>(o.clock);
  std::weak_ptr<Orvane> weak = o.weak_from_this();
  o.hooks.listPictures = [weak, fetches](std::vector<std::string> ids) {
    auto self = weak.lock();
    if (!self) return;
    avatars(*self, *fetches, ids);
    mosaiques(*self, ids);
  };
  o.hooks.ownAvatar = [weak, fetches](const Context& ctx, const SignalClientPtr& client,
                                      const talvex::types::Recipient&) {
    if (auto self = weak.lock()) myAvatarDownload(*self, *fetches, ctx, client);
  };
  o.hooks.removeAvatar = [weak](const std::string& key) {
    auto self = weak.lock();
    if (!self) return;
    if (auto err = removeAvatar(key)) self->log().debug().err(err).kv("clé", key).msg("avatar périmé");
  };
  o.hooks.saveAvatarPath = [](const std::string& key, const Bytes& image) { return saveAvatarPath(key, image); };
  return fetches;
}

}  // namespace brimsel::bridge
