/*
 * Tracks, per person, when their picture was fetched and with what outcome, kept as JSON, and runs
 * one worker that fetches pictures under a daily count and a minimum gap. noter is called for each
 * author shown: it announces a picture already on disk, then queues the id on a bounded channel
 * unless the person is resting or already queued. boucle hands each queued id to traiter, which
 * checks the day's count and the gap and asks pret with the mutex released. traiter then counts
 * the attempt, fetches through charger unlocked, records the outcome and saves the state.
 * installAuteurs wires this to the bridge: charger calls photoAuteur under a 30-second deadline,
 * and emettre emits "sender_avatar".
 */
#include "bridge/auteurs.h"

#include <sys/stat.h>

#include <ctime>
#include <fstream>
#include <regex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/task.h"
#include "bridge/avatars.h"
#include "bridge/dirs.h"
#include "bridge/emit.h"
#include "bridge/media.h"
#include "bridge/orvane.h"

namespace brimsel::bridge {

namespace {

// Limits each single fetch made by installAuteurs' charger.
constexpr auto kAuteurDeadline = std::chrono::seconds(30);

EtatAuteurs lireEtat(const std::string& fichier) {
  EtatAuteurs etat;
  // A missing, unreadable or non-object file gives an empty state; fields of the wrong type are
  // skipped one by one, so a partly valid file keeps what it can.
  if (fichier.empty()) return etat;
  std::ifstream in(fichier, std::ios::binary);
  if (!in) return etat;
  std::stringstream text;
  text << in.rdbuf();
  // Parsing without exceptions: bad JSON gives a discarded value, which fails the object check
  // below.
  const auto j = nlohmann::json::parse(text.str(), nullptr, false);
  if (!j.is_object()) return etat;
  if (auto it = j.find("jour"); it != j.end() && it->is_string()) etat.jour = *it;
  if (auto it = j.find("compte"); it != j.end() && it->is_number_integer()) etat.compte = *it;
  if (auto it = j.find("gens"); it != j.end() && it->is_object()) {
    for (const auto& [id, e] : it->items()) {
      if (!e.is_object()) continue;
      EntreeAuteur entree;
      if (auto p = e.find("path"); p != e.end() && p->is_string()) entree.path = *p;
      if (auto d = e.find("jour"); d != e.end() && d->is_string()) entree.jour = *d;
      if (auto r = e.find("refus"); r != e.end() && r->is_boolean()) entree.refus = *r;
      if (auto r = e.find("reessai"); r != e.end() && r->is_number_integer()) entree.reessai = *r;
      etat.gens[id] = std::move(entree);
    }
  }
  return etat;
}

// The inverse of lireEtat: "jour" is always written, while the other entry fields are written only
// when set, so an entry made only for a retry time carries an empty "jour".
std::string encoder(const EtatAuteurs& etat) {
  nlohmann::json gens = nlohmann::json::object();
  for (const auto& [id, e] : etat.gens) {
    nlohmann::json entree = {{"jour", e.jour}};
    if (!e.path.empty()) entree["path"] = e.path;
    if (e.refus) entree["refus"] = true;
    if (e.reessai != 0) entree["reessai"] = e.reessai;
    gens[id] = std::move(entree);
  }
  return nlohmann::json{{"compte", etat.compte}, {"gens", std::move(gens)}, {"jour", etat.jour}}.dump();
}

// The same unit as EntreeAuteur::reessai.
int64_t unixMs(WallTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// Whether the person is not to be tried now: tried conclusively today, or left alone for a while.
bool auRepos(const EntreeAuteur& e, const std::string& today, WallTime now) {
  // An entry whose reessai is 0 rests only through its day; one set to now + 1 h rests for the
  // next hour whatever its day.
  return e.jour == today || unixMs(now) < e.reessai;
}

}  // namespace

std::string jourDe(WallTime t) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[16];
  // An empty result on failure, which matches an entry whose "jour" was never set.
  if (std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm) == 0) return {};
  return buf;
}

bool surDisque(const std::string& path) {
  struct stat st{};
  // An empty file counts as absent, so it is never announced.
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && st.st_size > 0;
}

bool refusSignal(const Error& err) {
  if (!err || is(err, ErrPasConnecte) || is(err, ErrDeadlineExceeded)) return false;
  // Codes match as whole words: "status 429" is a refusal, "id 4290" is not; "rate limit",
  // "rate-limit" and "ratelimit" match in any case.
  static const std::regex code("\\b(401|403|404|413|429)\\b");
  static const std::regex limite("rate.?limit", std::regex::icase);
  const std::string& text = err.message();
  return std::regex_search(text, code) || std::regex_search(text, limite);
}

PhotosAuteurs::PhotosAuteurs(std::string fichier, Charger charger, std::function<bool()> pret,
                             std::shared_ptr<Clock> clock,
                             std::function<void(const std::string&, const std::string&)> emettre)
    : fichier_(std::move(fichier)),
      charger_(std::move(charger)),
      pret_(std::move(pret)),
      clock_(std::move(clock)),
      emettre_(std::move(emettre)),
      file_(makeChannel<std::string>(kAuteursFile)),
      etat_(lireEtat(fichier_)) {}

std::string PhotosAuteurs::jour() { return jourDe(clock_->now()); }

EtatAuteurs PhotosAuteurs::etat() {
  std::lock_guard lock(mu_);
  return etat_;
}

void PhotosAuteurs::noter(const std::string& id) {
  if (id.empty()) return;
  std::lock_guard lock(mu_);
  auto it = etat_.gens.find(id);
  if (it != etat_.gens.end() && !it->second.path.empty() && annonces_[id] != it->second.path &&
      surDisque(it->second.path)) {
    // The announcement comes before the resting check, so a resting person's stored picture is
    // still announced, once per path for each run, since annonces_ is held only in memory;
    // emettre_ runs with mu_ held.
    annonces_[id] = it->second.path;
    emettre_(id, it->second.path);
  }
  if ((it != etat_.gens.end() && auRepos(it->second, jour(), clock_->now())) || enFile_.count(id)) return;
  // trySend does not block; when the channel is full the id is dropped and left out of enFile_, so
  // a later noter can queue it again.
  if (file_->trySend(id)) enFile_.insert(id);
}

void PhotosAuteurs::boucle(const Context& ctx) {
  for (;;) {
    auto id = file_->receive(ctx);
    if (!id) return;
    // traiter returns an error only when the context ended, which stops the worker.
    if (traiter(ctx, *id)) return;
  }
}

Error PhotosAuteurs::traiter(const Context& ctx, const std::string& id) {
  std::unique_lock lock(mu_);
  // Removed first, so the person can be queued again once mu_ is released during this attempt.
  enFile_.erase(id);
  const std::string today = jour();
  // Checked again because the state may have changed since noter queued the id.
  if (auto it = etat_.gens.find(id); it != etat_.gens.end() && auRepos(it->second, today, clock_->now())) return {};
  // The first attempt of a new local day starts the count again at 0.
  if (etat_.jour != today) {
    etat_.jour = today;
    etat_.compte = 0;
  }
  // Over quota, the id is dropped and only a later noter queues it again.
  if (etat_.compte >= kAuteursParJour) return {};
  if (dernier_) {
    const Duration since = clock_->now() - *dernier_;
    if (since < kAuteursEcart) {
      lock.unlock();
      // For example, a fetch 2 s ago means a 4 s sleep, with mu_ released so noter is not blocked;
      // a sleep cut short by the context ends the worker.
      if (auto err = clock_->sleep(ctx, kAuteursEcart - since)) return err;
      lock.lock();
    }
  }
  // Offline, nothing is fetched and nothing counted: the person is tried again when noted again.
  // The bridge answers under its own lock, which it holds when it notes an author (noter takes
  // mu_): it is asked with mu_ released, or a message shown meanwhile waits for good.
  if (pret_) {
    lock.unlock();
    const bool pret = pret_();
    lock.lock();
    if (!pret) return {};
  }
  dernier_ = clock_->now();
  // Counted before the fetch, so failed fetches also use up the quota.
  etat_.compte++;
  lock.unlock();

  auto path = charger_(ctx, id);
  // Only the outer context counts here; an expired fetch deadline reaches the checks below as an
  // ordinary error.
  if (ctx.done()) return ctx.err();

  lock.lock();
  if (!path && is(path.error(), ErrProfilInconnu)) {
    // Counted, but the person rests a while instead of being tried at every message shown.
    ctx.logger().debug().kv("auteur", id).msg("photo d'un auteur : profil illisible");
    // The day is left unset, so this attempt is not conclusive and the person may be tried again
    // the same day after the wait.
    etat_.gens[id].reessai = unixMs(clock_->now() + kAuteursAttenteProfil);
    garder();
    return {};
  }
  // A passing failure leaves the entry unchanged, so the person is tried again the next time they
  // are noted.
  if (!path && !refusSignal(path.error())) {
    ctx.logger().debug().err(path.error()).kv("auteur", id).msg("photo d'un auteur : panne passagère");
    garder();
    return {};
  }
  // Conclusive: a picture, an empty path for none, or a refusal, which records refus with an empty
  // path. Either way the person waits until the next day.
  EntreeAuteur& entree = etat_.gens[id];
  entree.path = path ? *path : std::string();
  entree.jour = today;
  entree.refus = !path;
  entree.reessai = 0;
  garder();
  if (!entree.path.empty() && annonces_[id] != entree.path) {
    annonces_[id] = entree.path;
    emettre_(id, entree.path);
  }
  return {};
}

// The whole file is rewritten each time; a failed write is only logged, and the state in memory
// stays.
void PhotosAuteurs::garder() {
  if (fichier_.empty()) return;
  if (auto err = writeWhole(fichier_, toBytes(encoder(etat_)))) {
    Logger::processDefault().debug().err(err).msg("état des photos d'auteurs");
  }
}

Result<std::string> photoAuteur(Orvane& o, AvatarFetches& fetches, const Context& ctx,
                                const SignalClientPtr& client, const std::string& id) {
  auto path = contactAvatar(o, fetches, ctx, client, id);
  // Any path, or any error other than "no picture", is final at this step.
  if (path || !is(path.error(), ErrPasDImage)) return path;
  // No picture known: perhaps the profile was never read (a sender is noted when their first
  // message is shown, before the profile that message carries the key of is fetched). Read it
  // (again when older than an hour) and look once more; only a read profile says "no picture".
  auto uuid = talvex::types::UUID::Parse(id);
  if (!uuid) return std::unexpected(uuid.error());
  auto r = client->ContactByACI(ctx, *uuid);
  if (!r) return std::unexpected(errorf(r.error(), "profil : {}", r.error().message()));
  // A contact not known, or one whose profile has never been fetched, gives ErrProfilInconnu,
  // which the caller treats as neither a refusal nor conclusive.
  if (!*r || (*r)->Profile.FetchedAt == 0) return std::unexpected(Error(ErrProfilInconnu));
  path = contactAvatar(o, fetches, ctx, client, id);
  // With the profile read, "no picture" is now conclusive and becomes an empty path.
  if (!path && is(path.error(), ErrPasDImage)) return std::string();
  return path;
}

std::shared_ptr<PhotosAuteurs> installAuteurs(Orvane& o, const std::shared_ptr<AvatarFetches>& fetches) {
  // A weak reference, so the worker's closures do not keep the bridge alive.
  std::weak_ptr<Orvane> weak = o.weak_from_this();
  auto charger = [weak, fetches](const Context& ctx, const std::string& id) -> Result<std::string> {
    auto self = weak.lock();
    auto client = self ? self->client() : nullptr;
    // pret already checked for a client, but the client may have gone since then; this is a
    // passing failure for refusSignal.
    if (!client) return std::unexpected(Error(ErrPasConnecte));
    auto [dctx, cancel] = ctx.withTimeout(kAuteurDeadline);
    auto path = photoAuteur(*self, *fetches, dctx, client, id);
    cancel();
    return path;
  };
  auto pret = [weak] {
    auto self = weak.lock();
    return self && self->client() != nullptr;
  };
  auto photos = std::make_shared<PhotosAuteurs>(
      joinPath(sgDir(), "auteurs.json"), charger, pret, o.clock,
      [](const std::string& id, const std::string& path) {
        emit("sender_avatar", {{"id", id}, {"path", path}, {"service", "signal"}});
      });
  o.hooks.noteAuthor = [photos](const std::string& aci) { photos->noter(aci); };
  Context root = o.ctx;
  // The worker runs on the bridge's root context and stops when that context ends.
  spawn("photos des auteurs", [photos, root] { photos->boucle(root); }, o.log());
  return photos;
}

}  // namespace brimsel::bridge
