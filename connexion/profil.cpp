/*
 * Builds the login profile for one service, chosen by the name the program was started under, and
 * decides whether a web-view address counts as being on that service. profil picks a builder from
 * the last path component of the first argument. Each builder fills a Profil from an Adresses
 * value, so adressesDeTest can move every host to one loopback origin while the paths stay the
 * same. racine turns a host into the root addresses that the builders store and that surLeSite
 * later compares against.
 */
#include "connexion/profil.h"

#include <algorithm>
#include <charconv>

namespace brimsel::connexion {

namespace {

// Wanted cookie names shared by all three Meta variants, so each one hands back both the Instagram
// and the Facebook session names that are present.
const std::set<std::string> kMeta = {
    "c_user", "xs",       "datr",       "fr",  "sb",     "wd",  "dpr",   "presence",
    "sessionid", "csrftoken", "ds_user_id", "mid", "ig_did", "rur", "shbid", "shbts",
};

// The base set is taken by value, so the caller's set is left alone; each profile's voulus built
// here is a superset of its requis.
std::set<std::string> avec(std::set<std::string> base, std::initializer_list<const char*> plus) {
  for (const char* n : plus) base.insert(n);
  return base;
}

bool contient(std::span<const std::string> liste, std::string_view valeur) {
  return std::find(liste.begin(), liste.end(), valeur) != liste.end();
}

// An empty Environnement is not called, and the agent stays absent so the view keeps its default.
std::optional<std::string> agentDe(const Environnement& env, const char* variable) {
  return env ? env(variable) : std::nullopt;
}

// Only profile that sets no plateforme, so its result line has no "platform" key.
Profil google(const Adresses& a) {
  Profil p;
  p.genre = Genre::google;
  p.titre = "Google";
  // The continue address is written plainly, without percent-encoding.
  p.debut = a.racine(a.googleComptes) + "AccountChooser?continue=" + a.racine(a.googleMessages) + "web/config";
  p.hotes = {a.googleMessages, a.googleWww, a.googleComptes};
  p.requis = {"SID", "HSID", "SSID", "APISID", "SAPISID", "OSID"};
  p.voulus = avec(p.requis, {"__Secure-1PSIDTS"});
  p.agent = std::string(AGENT_FIREFOX);
  p.magasin = "4252494D-5345-4C00-0000-000000000001";
  p.racines = {a.racine(a.googleMessages)};
  return p;
}

// Instagram wins when both flags are given because it is tested first, and with neither flag the
// Messenger site is used. Every variant keeps the same wanted names and six roots, so any Meta
// host counts as on the site.
Profil meta(const Adresses& a, std::span<const std::string> drapeaux) {
  Profil p;
  p.genre = Genre::meta;
  p.voulus = kMeta;
  p.agent = std::string(AGENT_CHROME);
  p.racines = {a.racine(a.instagramWww), a.racine(a.instagram), a.racine(a.facebookWww),
               a.racine(a.facebook),     a.racine(a.messengerWww), a.racine(a.messenger)};
  if (contient(drapeaux, "--instagram")) {
    p.titre = "Instagram";
    p.debut = a.racine(a.instagramWww) + "direct/inbox/";
    p.hotes = {a.instagramWww, a.instagram};
    p.requis = {"sessionid", "csrftoken", "ds_user_id"};
    p.plateforme = "instagram";
    p.magasin = "4252494D-5345-4C00-0000-000000000002";
  } else if (contient(drapeaux, "--facebook")) {
    p.titre = "Messenger";
    p.debut = a.racine(a.facebookWww) + "messages/";
    p.hotes = {a.facebookWww, a.facebook, a.messengerWww};
    p.requis = {"c_user", "xs", "datr"};
    p.plateforme = "facebook";
    p.magasin = "4252494D-5345-4C00-0000-000000000003";
  } else {
    p.titre = "Messenger";
    p.debut = a.racine(a.messengerWww) + "?no_redirect=true";
    p.hotes = {a.messengerWww, a.messenger, a.facebookWww};
    p.requis = {"c_user", "xs", "datr"};
    p.plateforme = "messenger";
    // Same store identifier as the --facebook variant.
    p.magasin = "4252494D-5345-4C00-0000-000000000003";
  }
  return p;
}

// The agent comes from BRIMSEL_X_AGENT when it is set. Cookies are also read from the API host,
// but that host is not among the roots.
Profil x(const Adresses& a, const Environnement& env) {
  Profil p;
  p.genre = Genre::x;
  p.titre = "X";
  p.debut = a.racine(a.x) + "i/flow/login";
  p.hotes = {a.x, a.twitter, a.xApi};
  p.requis = {"auth_token", "ct0"};
  p.voulus = avec(p.requis, {"twid", "kdt", "att", "guest_id", "guest_id_ads", "guest_id_marketing",
                             "personalization_id", "lang", "dnt", "d_prefs", "__cf_bm", "gt"});
  p.plateforme = "x";
  p.agent = agentDe(env, "BRIMSEL_X_AGENT");
  p.magasin = "4252494D-5345-4C00-0000-000000000004";
  p.racines = {a.racine(a.x),          a.racine(a.xWww),    a.racine(a.twitter),
               a.racine(a.twitterWww), a.racine(a.xMobile), a.racine(a.twitterMobile)};
  return p;
}

Profil reddit(const Adresses& a, const Environnement& env) {
  Profil p;
  p.genre = Genre::reddit;
  p.titre = "Reddit";
  p.debut = a.racine(a.redditWww) + "login/";
  p.hotes = {a.redditWww, a.reddit, a.redditChat};
  p.requis = {"reddit_session"};
  p.voulus = avec(p.requis, {"csrf_token", "token_v2", "loid", "session_tracker", "edgebucket", "rdt", "csv"});
  p.plateforme = "reddit";
  p.agent = agentDe(env, "BRIMSEL_REDDIT_AGENT");
  p.magasin = "4252494D-5345-4C00-0000-000000000005";
  p.racines = {a.racine(a.redditWww), a.racine(a.reddit),    a.racine(a.redditOld),
               a.racine(a.redditNew), a.racine(a.redditChat), a.racine(a.redditSh)};
  // Reddit is the only profile with a chat page; every other profile leaves it empty.
  p.pageChat = a.racine(a.redditWww) + "chat/";
  return p;
}

// Sets no voulus, so every valid cookie name is handed back.
Profil linkedin(const Adresses& a, const Environnement& env) {
  Profil p;
  p.genre = Genre::linkedin;
  p.titre = "LinkedIn";
  p.debut = a.racine(a.linkedinWww) + "login";
  p.hotes = {a.linkedinWww, a.linkedin};
  p.requis = {"li_at", "JSESSIONID"};
  p.plateforme = "linkedin";
  p.agent = agentDe(env, "BRIMSEL_LINKEDIN_AGENT");
  p.magasin = "4252494D-5345-4C00-0000-000000000006";
  p.racines = {a.racine(a.linkedinWww), a.racine(a.linkedin)};
  return p;
}

}  // namespace

std::string Adresses::racine(std::string_view hote) const {
  std::string r = schema;
  r += "://";
  r += hote;
  r += port;
  r += '/';
  return r;
}

std::optional<Adresses> adressesDeTest(std::string_view origine) {
  constexpr std::string_view kSchema = "http://";
  if (!origine.starts_with(kSchema)) return std::nullopt;
  std::string_view reste = origine.substr(kSchema.size());
  std::string hote;
  for (std::string_view h : {"127.0.0.1:", "localhost:", "[::1]:"}) {
    if (reste.starts_with(h)) {
      // Drops only the trailing colon, so "[::1]" keeps its brackets, which racine needs to build
      // an IPv6 URL.
      hote = std::string(h.substr(0, h.size() - 1));
      reste.remove_prefix(h.size());
      break;
    }
  }
  // At most five characters, all digits (checked next), so from_chars cannot overflow, and a
  // trailing slash or path such as "8080/" is refused.
  if (hote.empty() || reste.empty() || reste.size() > 5) return std::nullopt;
  if (!std::all_of(reste.begin(), reste.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  unsigned port = 0;
  std::from_chars(reste.data(), reste.data() + reste.size(), port);
  // Refuses 0 and anything from 65536 to 99999.
  if (port < 1 || port > 65535) return std::nullopt;

  Adresses a;
  a.schema = "http";
  a.port = ":" + std::to_string(port);
  // Every host becomes the same loopback host, so services differ only by path.
  for (std::string* h :
       {&a.googleComptes, &a.googleWww,   &a.googleMessages, &a.instagramWww, &a.instagram,    &a.facebookWww,
        &a.facebook,      &a.messengerWww, &a.messenger,     &a.x,            &a.xWww,         &a.xApi,
        &a.xMobile,       &a.twitter,     &a.twitterWww,     &a.twitterMobile, &a.redditWww,   &a.reddit,
        &a.redditChat,    &a.redditOld,   &a.redditNew,      &a.redditSh,     &a.linkedinWww,  &a.linkedin}) {
    *h = hote;
  }
  return a;
}

// "/a/b.py" gives "b.py", "a/b//" gives "b", "///" gives "/", and "b" stays "b".
std::string dernierComposant(std::string_view chemin) {
  if (chemin.empty()) return {};
  size_t fin = chemin.find_last_not_of('/');
  if (fin == std::string_view::npos) return "/";
  chemin = chemin.substr(0, fin + 1);
  size_t barre = chemin.rfind('/');
  return std::string(barre == std::string_view::npos ? chemin : chemin.substr(barre + 1));
}

std::optional<Profil> profil(std::span<const std::string> arguments, const Environnement& env,
                             const Adresses& adresses) {
  // With no arguments the name is empty and matches nothing, so the result is nullopt.
  const std::string nom = arguments.empty() ? std::string() : dernierComposant(arguments.front());
  const auto drapeaux = arguments.empty() ? arguments : arguments.subspan(1);
  if (nom == "brimsel-connexion.py" || nom == "--google") return google(adresses);
  if (nom == "brimsel-connexion-meta.py") return meta(adresses, drapeaux);
  if (nom == "brimsel-connexion-x.py") return x(adresses, env);
  if (nom == "brimsel-connexion-reddit.py") return reddit(adresses, env);
  if (nom == "brimsel-connexion-linkedin.py") return linkedin(adresses, env);
  return std::nullopt;
}

bool commencePar(std::string_view texte, std::span<const std::string> prefixes) {
  for (const auto& prefixe : prefixes) {
    if (texte.starts_with(prefixe)) return true;
  }
  return false;
}

bool connexionLinkedinFinie(const Profil& p, std::string_view adresse) {
  for (const auto& racine : p.racines) {
    if (!adresse.starts_with(racine)) continue;
    // What follows the scheme and host: the path with any query, from its leading slash.
    std::string_view reste = adresse.substr(racine.size() - 1);
    for (std::string_view interdit : {"/login", "/checkpoint", "/uas/", "/authwall", "/signup"}) {
      if (reste.starts_with(interdit)) return false;
    }
    return true;
  }
  return false;
}

bool surLeSite(const Profil& p, std::string_view adresse) {
  if (p.genre == Genre::linkedin) return connexionLinkedinFinie(p, adresse);
  return commencePar(adresse, p.racines);
}

}  // namespace brimsel::connexion
