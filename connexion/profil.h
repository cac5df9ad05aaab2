// Service profiles of brimsel-connexion: which page to open, which cookies to read and
// hand back, and how to tell that the web view has reached the service after logging in.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brimsel::connexion {

// The browser identities the login views present.
inline constexpr std::string_view AGENT_CHROME =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/141.0.0.0 Safari/537.36";
inline constexpr std::string_view AGENT_FIREFOX =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10.15; rv:140.0) Gecko/20100101 Firefox/140.0";

enum class Genre { google, meta, x, reddit, linkedin };

// Where the services live. The defaults are the real sites over https. A test run may point
// every host at one loopback origin instead (see adressesDeTest); paths never change.
struct Adresses {
  std::string schema = "https";
  std::string port;  // empty, or ":<port>" for a loopback test origin

  std::string googleComptes = "accounts.google.com";
  std::string googleWww = "www.google.com";
  std::string googleMessages = "messages.google.com";
  std::string instagramWww = "www.instagram.com";
  std::string instagram = "instagram.com";
  std::string facebookWww = "www.facebook.com";
  std::string facebook = "facebook.com";
  std::string messengerWww = "www.messenger.com";
  std::string messenger = "messenger.com";
  std::string x = "x.com";
  std::string xWww = "www.x.com";
  std::string xApi = "api.x.com";
  std::string xMobile = "mobile.x.com";
  std::string twitter = "twitter.com";
  std::string twitterWww = "www.twitter.com";
  std::string twitterMobile = "mobile.twitter.com";
  std::string redditWww = "www.reddit.com";
  std::string reddit = "reddit.com";
  std::string redditChat = "chat.reddit.com";
  std::string redditOld = "old.reddit.com";
  std::string redditNew = "new.reddit.com";
  std::string redditSh = "sh.reddit.com";
  std::string linkedinWww = "www.linkedin.com";
  std::string linkedin = "linkedin.com";

  // The root address of a host: scheme, host, port when set, and a trailing slash.
  std::string racine(std::string_view hote) const;
};

// The name of the test-only variable: when it holds a loopback origin
// ("http://127.0.0.1:<port>", "http://localhost:<port>" or "http://[::1]:<port>"), every host of
// every service becomes that origin's host. Any other value is refused and the real sites stay.
inline constexpr const char* VARIABLE_ORIGINE_TEST = "BRIMSEL_CONNEXION_TEST_ORIGIN";

// The addresses for a loopback test origin, or nothing when the text is not exactly one of the
// accepted loopback forms with a port from 1 to 65535.
std::optional<Adresses> adressesDeTest(std::string_view origine);

struct Profil {
  Genre genre = Genre::google;
  std::string titre;
  std::string debut;                    // the start page
  std::vector<std::string> hotes;       // cookie hosts, in collection order
  std::set<std::string> requis;         // names that must all be present
  std::optional<std::set<std::string>> voulus;  // names handed back; absent: every valid name
  std::optional<std::string> plateforme;
  std::optional<std::string> agent;     // the user agent of the login view; absent: the default
  std::string magasin;                  // identifier of the persistent web data store (a UUID)
  std::vector<std::string> racines;     // root addresses that count as "on the site", in order
  std::string pageChat;                 // Reddit only: the chat page opened after the session cookie
};

// Reads one environment variable; nothing when it is not set (an empty value is a value).
using Environnement = std::function<std::optional<std::string>(const char* nom)>;

// The last path component of a path, as file-path APIs give it: trailing slashes are ignored,
// "/" stays "/", and the empty text stays empty.
std::string dernierComposant(std::string_view chemin);

// Chooses the profile from the arguments (without the program name) and the environment;
// nothing when the service is not recognised.
std::optional<Profil> profil(std::span<const std::string> arguments, const Environnement& env,
                             const Adresses& adresses = Adresses{});

// True when the text begins with at least one of the prefixes.
bool commencePar(std::string_view texte, std::span<const std::string> prefixes);

// LinkedIn's finished-login test: on one of LinkedIn's roots and not on a login, checkpoint,
// sign-up or auth-wall page.
bool connexionLinkedinFinie(const Profil& p, std::string_view adresse);

// Whether the address is on the service's site after logging in.
bool surLeSite(const Profil& p, std::string_view adresse);

}  // namespace brimsel::connexion
