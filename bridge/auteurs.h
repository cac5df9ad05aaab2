// Author photos: the picture of each person who wrote in a group, fetched in the background,
// slowly and within a daily quota, and announced with "sender_avatar".
//
// Fetches start at least 6 s apart and at most 200 a local day; each person is tried at most once a
// day (refusals by the service included); a person whose profile cannot be read is tried again
// an hour later at the soonest. What was tried, and when, is kept across runs in
// signal/auteurs.json.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "base/channel.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "bridge/signal_api.h"

namespace brimsel::bridge {

struct Orvane;
class AvatarFetches;

inline const Sentinel ErrPasConnecte{"Signal n'est pas connecté"};
// The person's profile could not be read: whether they have a picture is not known yet. Not a
// refusal and not conclusive: the person is left alone for kAuteursAttenteProfil.
inline const Sentinel ErrProfilInconnu{"profil pas encore lu"};
inline constexpr int64_t kAuteursParJour = 200;
inline constexpr Duration kAuteursEcart = std::chrono::seconds(6);
inline constexpr size_t kAuteursFile = 32;
// How long a person whose profile could not be read (no profile key yet, or a read that failed)
// is left alone after a try. Without it such a person would be tried, and counted, at every
// message shown, and one of them would spend the day's quota. An hour, not the rest of the day,
// so that a key that arrives meanwhile (with a later message, or once a message request is
// accepted) gets the picture the same day; it also matches how long a read profile is reused.
// An unreadable person thus costs at most 24 fetches a day.
inline constexpr Duration kAuteursAttenteProfil = std::chrono::hours(1);

struct EntreeAuteur {
  std::string path;  // "path", left out when empty
  std::string jour;  // "jour": day of the last conclusive attempt
  bool refus = false;  // "refus", left out when false
  // "reessai", left out when 0: Unix time in ms before which the person is not tried again (set
  // when their profile could not be read).
  int64_t reessai = 0;
};

struct EtatAuteurs {
  std::string jour;    // "jour": the day "compte" belongs to
  int64_t compte = 0;  // "compte": fetches started that day
  std::map<std::string, EntreeAuteur> gens;  // "gens": by person id
};

// The local date of t as YYYY-MM-DD.
std::string jourDe(WallTime t);
// True when the file exists and is not empty.
bool surDisque(const std::string& path);
// True when the error is a refusal by the service (access or rate limit), false for passing
// failures (not connected, an expired deadline, anything else).
bool refusSignal(const Error& err);

class PhotosAuteurs {
 public:
  // Fetches one picture: its path, empty when the person has none.
  using Charger = std::function<Result<std::string>(const Context& ctx, const std::string& id)>;

  // fichier: the state file (empty: never saved), read now when it exists.
  // pret: whether a fetch can be made at all now (a client is connected); a fetch that cannot be
  // made is not started and not counted. Called without mu_: it may take the bridge's lock.
  PhotosAuteurs(std::string fichier, Charger charger, std::function<bool()> pret, std::shared_ptr<Clock> clock,
                std::function<void(const std::string& id, const std::string& path)> emettre);

  // Notes the author of a group message shown to the host; never blocks.
  void noter(const std::string& id);
  // The worker: one person at a time from the queue, until the context ends.
  void boucle(const Context& ctx);
  // One attempt for the person; an error only when the context ended.
  Error traiter(const Context& ctx, const std::string& id);

  EtatAuteurs etat();

 private:
  std::string jour();
  void garder();  // mu_ held

  const std::string fichier_;
  const Charger charger_;
  const std::function<bool()> pret_;
  const std::shared_ptr<Clock> clock_;
  const std::function<void(const std::string&, const std::string&)> emettre_;
  ChannelPtr<std::string> file_;

  std::mutex mu_;
  EtatAuteurs etat_;
  std::map<std::string, std::string> annonces_;
  std::set<std::string> enFile_;
  std::optional<WallTime> dernier_;
};

// The photo of an author (ACI text): the stored or fetched picture (contactAvatar); empty when
// their read profile has none. When no picture is known and their profile was never read, it is
// read first (ContactByACI), and without it the answer is ErrProfilInconnu.
Result<std::string> photoAuteur(Orvane& o, AvatarFetches& fetches, const Context& ctx,
                                const SignalClientPtr& client, const std::string& id);

// The author photos of the bridge: the state file under signal/, pictures by contactAvatar, the
// worker started on the bridge's root context, and the hook that notes authors.
std::shared_ptr<PhotosAuteurs> installAuteurs(Orvane& o, const std::shared_ptr<AvatarFetches>& fetches);

}  // namespace brimsel::bridge
