// Pictures of conversations: contact, profile, group and own pictures kept as files under
// avatars/ of the media directory, fetched when missing or stale and announced to the host
// ("avatar", "avatar_moi"), and the mosaics of groups without a picture ("avatars_groupe").
//
// Each picture has a key: "contact:" + ACI (the phone's contact list picture, fresh at any age),
// "profil:" + ACI (the Signal profile picture, fresh for 24 hours), "fil:" + group id (the group's
// picture, fresh for 7 days). Its file is avatars/ + hashName(key) + its extension; there is at
// most one file per key.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "bridge/signal_api.h"

namespace brimsel::bridge {

struct Orvane;

// The person or group has no picture.
inline const Sentinel ErrPasDImage{"pas d'image"};

inline constexpr Duration kProfileAvatarAge = std::chrono::hours(24);
inline constexpr Duration kGroupAvatarAge = std::chrono::hours(24 * 7);
// How long a picture whose fetch failed is left alone before it is fetched again (the list is
// sent every few seconds and asks for its pictures each time).
inline constexpr Duration kAvatarRetryWait = std::chrono::minutes(10);

// The avatars/ directory of the media directory.
std::string avatarDir();
// The first stored file of the key younger than maxAge at `now` (any age when maxAge is 0).
std::optional<std::string> avatarFresh(const std::string& key, Duration maxAge, WallTime now);
// Deletes every file of the key; the deletion errors joined.
Error removeAvatar(const std::string& key);
// Stores the picture as the one file of the key; its path.
Result<std::string> saveAvatarPath(const std::string& key, ByteView image);
// The stored picture of a person (contact picture, else profile picture, of any age), without any
// fetch; empty when there is none.
std::string photoConnue(const std::string& sid);
// The same for many people: a lookup made from one reading of the picture directory.
std::function<std::string(const std::string&)> photosConnues();
// Up to 4 members for a group's mosaic: those with a stored picture first, each list in member
// order, without empty ids, repeats or the account itself.
std::vector<std::string> choisirMosaique(const std::vector<std::string>& members,
                                         const std::function<bool(const std::string&)>& isMe,
                                         const std::function<std::string(const std::string&)>& photo);

// The picture downloads of one bridge: one download at a time per picture, and a picture whose
// download failed is not downloaded again before kAvatarRetryWait (its failure is answered
// meanwhile). Only downloads go through here: "no picture known" is asked of the store each time,
// so a picture named later by a fetched profile is taken at the next ask.
class AvatarFetches {
 public:
  explicit AvatarFetches(std::shared_ptr<Clock> clock) : clock_(std::move(clock)) {}

  // Runs fetch for the key unless it is running already (then an error, at once) or failed
  // recently (then that failure).
  Result<std::string> once(const std::string& key, const std::function<Result<std::string>()>& fetch);

 private:
  std::shared_ptr<Clock> clock_;
  std::mutex mu_;
  std::set<std::string> running_;                                // keys being fetched (mu_)
  std::map<std::string, std::pair<WallTime, Error>> failed_;     // last failure by key (mu_)
};

// The picture of a person (ACI text): stored, else fetched from their profile.
Result<std::string> contactAvatar(Orvane& o, AvatarFetches& fetches, const Context& ctx,
                                  const SignalClientPtr& client, const std::string& aci);
// The picture of a group: stored, else fetched with the group's master key.
Result<std::string> groupAvatar(Orvane& o, AvatarFetches& fetches, const Context& ctx,
                                const SignalClientPtr& client, const std::string& groupID,
                                const std::string& avatarPath);

// Fetches and announces the pictures of these conversations, in order.
void avatars(Orvane& o, AvatarFetches& fetches, const std::vector<std::string>& ids);
// Announces the mosaics of these groups that have no picture of their own.
void mosaiques(Orvane& o, const std::vector<std::string>& ids);
// The account's own picture ("avatar_moi").
void myAvatarDownload(Orvane& o, AvatarFetches& fetches, const Context& ctx, const SignalClientPtr& client);

// Fills the bridge's picture hooks; the fetches are shared with the author photos.
std::shared_ptr<AvatarFetches> installAvatarHooks(Orvane& o);

}  // namespace brimsel::bridge
