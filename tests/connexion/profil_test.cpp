// Profile selection, profile tables and the on-site tests of brimsel-connexion.
#include <gtest/gtest.h>

#include <map>

#include "connexion/profil.h"

namespace brimsel::connexion {
namespace {

// Builds an Environnement from a fixed map so each case controls what profil sees; the map is
// moved into the lambda so it outlives this call. A name missing from the map yields nullopt,
// which differs from a variable set to "": the BRIMSEL_X_AGENT = "" case expects agent "" rather
// than none.
Environnement environnement(std::map<std::string, std::string> valeurs) {
  return [valeurs = std::move(valeurs)](const char* nom) -> std::optional<std::string> {
    auto it = valeurs.find(nom);
    if (it == valeurs.end()) return std::nullopt;
    return it->second;
  };
}

// One selection case: the arguments given to profil, the environment it sees, and the expected
// titre, plateforme, magasin and agent; plateforme and agent are optional so an absent value is
// checked apart from an empty one.
struct CasSelection {
  std::vector<std::string> arguments;
  std::map<std::string, std::string> env;
  // Expected: empty titre means no profile.
  std::string titre;
  std::optional<std::string> plateforme;
  std::string magasin;
  std::optional<std::string> agent;
};

// The first argument picks the service by its last path component, matched exactly and
// case-sensitively, so "Brimsel-connexion.py" and "brimsel-connexion" match nothing. A first
// argument of "--google" also chooses that service, but any other flag in first position matches
// nothing. Later flags matter only for the meta script, where --instagram wins over --facebook and
// the absence of both gives the messenger plateforme; unknown extra arguments are ignored.
TEST(ProfilSelection, ChoosesTheServiceFromTheFirstArgumentAndFlags) {
  // The expected agent is fixed per service: Google rows always expect AGENT_FIREFOX, even with
  // BRIMSEL_X_AGENT set, and meta rows AGENT_CHROME, while X, Reddit and LinkedIn take only their
  // own BRIMSEL_*_AGENT variable and have no agent when it is unset.
  const std::string firefox(AGENT_FIREFOX), chrome(AGENT_CHROME);
  // Expected magasin values, one per service; the Messenger and Facebook rows share m3, while
  // Instagram has its own m2.
  const std::string m1 = "4252494D-5345-4C00-0000-000000000001", m2 = "4252494D-5345-4C00-0000-000000000002",
                    m3 = "4252494D-5345-4C00-0000-000000000003", m4 = "4252494D-5345-4C00-0000-000000000004",
                    m5 = "4252494D-5345-4C00-0000-000000000005", m6 = "4252494D-5345-4C00-0000-000000000006";
  // A first argument with directories or a trailing slash is still recognised, as in
  // "dir/brimsel-connexion-meta.py/", since only its last component counts; an empty argument list
  // or an empty first argument gives no profile.
  const std::vector<CasSelection> cas = {
      {{"brimsel-connexion.py"}, {}, "Google", std::nullopt, m1, firefox},
      {{"/Applications/Brimsel.app/Contents/Resources/brimsel-connexion.py"}, {}, "Google", std::nullopt, m1, firefox},
      {{"--google"}, {}, "Google", std::nullopt, m1, firefox},
      {{"--google", "--instagram"}, {{"BRIMSEL_X_AGENT", "a"}}, "Google", std::nullopt, m1, firefox},
      {{"brimsel-connexion-meta.py", "--instagram"}, {}, "Instagram", "instagram", m2, chrome},
      {{"brimsel-connexion-meta.py", "--facebook", "--instagram"}, {}, "Instagram", "instagram", m2, chrome},
      {{"brimsel-connexion-meta.py", "--facebook"}, {}, "Messenger", "facebook", m3, chrome},
      {{"brimsel-connexion-meta.py"}, {}, "Messenger", "messenger", m3, chrome},
      {{"brimsel-connexion-meta.py", "--whatever", "x"}, {}, "Messenger", "messenger", m3, chrome},
      {{"dir/brimsel-connexion-meta.py/", "--facebook"}, {}, "Messenger", "facebook", m3, chrome},
      {{"brimsel-connexion-x.py"}, {}, "X", "x", m4, std::nullopt},
      {{"brimsel-connexion-x.py"}, {{"BRIMSEL_X_AGENT", ""}}, "X", "x", m4, ""},
      {{"brimsel-connexion-x.py"}, {{"BRIMSEL_X_AGENT", "Mozilla/5.0 X"}, {"BRIMSEL_REDDIT_AGENT", "r"}},
       "X", "x", m4, "Mozilla/5.0 X"},
      {{"brimsel-connexion-reddit.py"}, {{"BRIMSEL_X_AGENT", "x"}}, "Reddit", "reddit", m5, std::nullopt},
      {{"brimsel-connexion-reddit.py"}, {{"BRIMSEL_REDDIT_AGENT", "r agent"}}, "Reddit", "reddit", m5, "r agent"},
      {{"brimsel-connexion-linkedin.py"}, {{"BRIMSEL_LINKEDIN_AGENT", "l"}}, "LinkedIn", "linkedin", m6, "l"},
      {{"brimsel-connexion-linkedin.py"}, {}, "LinkedIn", "linkedin", m6, std::nullopt},
      // Not recognised.
      {{}, {}, "", std::nullopt, "", std::nullopt},
      {{"--instagram"}, {}, "", std::nullopt, "", std::nullopt},
      {{"--facebook", "brimsel-connexion-meta.py"}, {}, "", std::nullopt, "", std::nullopt},
      {{"x", "--google"}, {}, "", std::nullopt, "", std::nullopt},
      {{"Brimsel-connexion.py"}, {}, "", std::nullopt, "", std::nullopt},
      {{"brimsel-connexion"}, {}, "", std::nullopt, "", std::nullopt},
      {{""}, {}, "", std::nullopt, "", std::nullopt},
  };
  for (const auto& c : cas) {
    // SCOPED_TRACE tags each failure with the case's arguments, since every row runs inside this
    // one test.
    SCOPED_TRACE(testing::PrintToString(c.arguments));
    auto p = profil(c.arguments, environnement(c.env));
    // An empty expected titre means no profile: only the absence is checked before moving to the
    // next row.
    if (c.titre.empty()) {
      EXPECT_FALSE(p.has_value());
      continue;
    }
    // ASSERT rather than EXPECT because the field checks below dereference p; a failure here ends
    // the whole test, so later rows go unchecked.
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->titre, c.titre);
    EXPECT_EQ(p->plateforme, c.plateforme);
    EXPECT_EQ(p->magasin, c.magasin);
    EXPECT_EQ(p->agent, c.agent);
  }
}

// dernierComposant drops trailing slashes ("a///" gives "a", "x/y/z.py//" gives "z.py"), reduces a
// path made only of slashes to "/", returns a path without any slash as it is, and leaves the
// empty path empty.
TEST(ProfilSelection, LastPathComponentFollowsFilePathRules) {
  const std::vector<std::pair<std::string, std::string>> cas = {
      {"", ""},         {"/", "/"},         {"///", "/"},         {"a", "a"},
      {"/tmp/a.py", "a.py"}, {"/tmp/", "tmp"}, {"a///", "a"},     {"x/y/z.py//", "z.py"},
  };
  for (const auto& [chemin, attendu] : cas) EXPECT_EQ(dernierComposant(chemin), attendu) << chemin;
}

// Selects with an empty environment and the given Adresses; default-constructed Adresses give the
// public https addresses checked below. A failed choice is a non-fatal failure and yields a
// default Profil, so the caller goes on and its field checks fail visibly instead of crashing on
// an empty optional.
Profil choisir(std::vector<std::string> args, const Adresses& a = Adresses{}) {
  auto p = profil(args, environnement({}), a);
  EXPECT_TRUE(p.has_value());
  return p.value_or(Profil{});
}

// Pins for each service the start page debut, the ordered hotes list, the requis set and the
// optional voulus set; long voulus sets are checked by size and a few members, and LinkedIn is the
// only profile here with no voulus.
TEST(ProfilTables, StartPagesHostsAndNamesOfEveryService) {
  auto g = choisir({"brimsel-connexion.py"});
  EXPECT_EQ(g.genre, Genre::google);
  EXPECT_EQ(g.debut, "https://accounts.google.com/AccountChooser?continue=https://messages.google.com/web/config");
  EXPECT_EQ(g.hotes, (std::vector<std::string>{"messages.google.com", "www.google.com", "accounts.google.com"}));
  EXPECT_EQ(g.requis, (std::set<std::string>{"SID", "HSID", "SSID", "APISID", "SAPISID", "OSID"}));
  EXPECT_EQ(g.voulus, (std::set<std::string>{"SID", "HSID", "SSID", "APISID", "SAPISID", "OSID", "__Secure-1PSIDTS"}));

  // The three meta profiles share one voulus set (f.voulus equals i.voulus: 16 names), while
  // requis and hotes differ per site; each hotes list begins with the host of that site's own
  // start page.
  auto i = choisir({"brimsel-connexion-meta.py", "--instagram"});
  EXPECT_EQ(i.genre, Genre::meta);
  EXPECT_EQ(i.debut, "https://www.instagram.com/direct/inbox/");
  EXPECT_EQ(i.hotes, (std::vector<std::string>{"www.instagram.com", "instagram.com"}));
  EXPECT_EQ(i.requis, (std::set<std::string>{"sessionid", "csrftoken", "ds_user_id"}));
  ASSERT_TRUE(i.voulus);
  EXPECT_EQ(i.voulus->size(), 16u);
  EXPECT_TRUE(i.voulus->contains("shbts"));
  EXPECT_TRUE(i.voulus->contains("c_user"));

  auto f = choisir({"brimsel-connexion-meta.py", "--facebook"});
  EXPECT_EQ(f.debut, "https://www.facebook.com/messages/");
  EXPECT_EQ(f.hotes, (std::vector<std::string>{"www.facebook.com", "facebook.com", "www.messenger.com"}));
  EXPECT_EQ(f.requis, (std::set<std::string>{"c_user", "xs", "datr"}));
  EXPECT_EQ(f.voulus, i.voulus);

  auto m = choisir({"brimsel-connexion-meta.py"});
  EXPECT_EQ(m.debut, "https://www.messenger.com/?no_redirect=true");
  EXPECT_EQ(m.hotes, (std::vector<std::string>{"www.messenger.com", "messenger.com", "www.facebook.com"}));
  // Messenger, chosen with no flag, and Facebook share a magasin, matching the m3 rows of the
  // selection test.
  EXPECT_EQ(m.magasin, f.magasin);

  auto x = choisir({"brimsel-connexion-x.py"});
  EXPECT_EQ(x.debut, "https://x.com/i/flow/login");
  EXPECT_EQ(x.hotes, (std::vector<std::string>{"x.com", "twitter.com", "api.x.com"}));
  EXPECT_EQ(x.requis, (std::set<std::string>{"auth_token", "ct0"}));
  ASSERT_TRUE(x.voulus);
  EXPECT_EQ(x.voulus->size(), 14u);
  EXPECT_TRUE(x.voulus->contains("guest_id_marketing"));

  // Reddit is the only profile checked for a pageChat, which sits on the main www host under
  // /chat/ rather than on the chat.reddit.com host also listed in hotes.
  auto r = choisir({"brimsel-connexion-reddit.py"});
  EXPECT_EQ(r.debut, "https://www.reddit.com/login/");
  EXPECT_EQ(r.hotes, (std::vector<std::string>{"www.reddit.com", "reddit.com", "chat.reddit.com"}));
  EXPECT_EQ(r.requis, (std::set<std::string>{"reddit_session"}));
  EXPECT_EQ(r.voulus, (std::set<std::string>{"reddit_session", "csrf_token", "token_v2", "loid", "session_tracker",
                                             "edgebucket", "rdt", "csv"}));
  EXPECT_EQ(r.pageChat, "https://www.reddit.com/chat/");

  auto l = choisir({"brimsel-connexion-linkedin.py"});
  EXPECT_EQ(l.debut, "https://www.linkedin.com/login");
  EXPECT_EQ(l.hotes, (std::vector<std::string>{"www.linkedin.com", "linkedin.com"}));
  EXPECT_EQ(l.requis, (std::set<std::string>{"li_at", "JSESSIONID"}));
  EXPECT_FALSE(l.voulus.has_value());
}

TEST(ProfilAdressesDeTest, OnlyALoopbackHttpOriginWithAPortIsAccepted) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cas = {
      {"http://127.0.0.1:8080", "127.0.0.1"},
      {"http://localhost:1", "localhost"},
      {"http://[::1]:65535", "[::1]"},
      {"http://127.0.0.1:0", std::nullopt},
      {"http://127.0.0.1:65536", std::nullopt},
      {"http://127.0.0.1:123456", std::nullopt},
      {"http://127.0.0.1", std::nullopt},
      {"http://127.0.0.1:", std::nullopt},
      {"http://127.0.0.1:80/", std::nullopt},
      {"http://127.0.0.1:80@evil.example", std::nullopt},
      {"http://127.0.0.1.evil.example:80", std::nullopt},
      {"https://127.0.0.1:443", std::nullopt},
      {"http://10.0.0.1:80", std::nullopt},
      {"http://localhost.evil:80", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [origine, hote] : cas) {
    auto a = adressesDeTest(origine);
    // ASSERT so that only accepted origins reach the dereferences below; the origin is streamed to
    // name the failing row.
    ASSERT_EQ(a.has_value(), hote.has_value()) << origine;
    if (!a) continue;
    EXPECT_EQ(a->racine(a->linkedin), origine + "/");
    EXPECT_EQ(a->googleMessages, *hote);
    EXPECT_EQ(a->redditChat, *hote);
  }
}

// With test addresses every service moves to the one loopback origin but keeps its fixed paths:
// Google's start page keeps /AccountChooser and its continue target /web/config, all three hotes
// become the same host, Reddit's chat page is origin + "/chat/", and surLeSite still refuses
// LinkedIn's /login while accepting /feed/.
TEST(ProfilAdressesDeTest, EveryServicePointsAtTheLoopbackOriginWithItsFixedPaths) {
  auto a = adressesDeTest("http://127.0.0.1:4242");
  ASSERT_TRUE(a);
  auto g = choisir({"brimsel-connexion.py"}, *a);
  EXPECT_EQ(g.debut, "http://127.0.0.1:4242/AccountChooser?continue=http://127.0.0.1:4242/web/config");
  EXPECT_EQ(g.hotes, (std::vector<std::string>{"127.0.0.1", "127.0.0.1", "127.0.0.1"}));
  auto r = choisir({"brimsel-connexion-reddit.py"}, *a);
  EXPECT_EQ(r.pageChat, "http://127.0.0.1:4242/chat/");
  auto l = choisir({"brimsel-connexion-linkedin.py"}, *a);
  EXPECT_FALSE(surLeSite(l, "http://127.0.0.1:4242/login"));
  EXPECT_TRUE(surLeSite(l, "http://127.0.0.1:4242/feed/"));
}

// surLeSite matches by prefix and case-sensitively against https origins followed by "/", so a
// bare origin without its slash, http, an upper-case scheme or a longer host fails. Each profile
// has its own host list: X takes the www and mobile hosts of both domains but not api.x.com,
// Reddit five subdomains and the bare domain but not np. LinkedIn also refuses its login,
// checkpoint, authwall and signup paths, yet "/uas" without a following slash passes.
TEST(ProfilSurLeSite, PrefixTestsPerService) {
  struct Cas {
    std::vector<std::string> arguments;
    std::string adresse;
    bool attendu;
  };
  const std::vector<Cas> cas = {
      {{"--google"}, "https://messages.google.com/web/conversations", true},
      {{"--google"}, "https://messages.google.com/", true},
      {{"--google"}, "https://messages.google.com", false},
      {{"--google"}, "https://accounts.google.com/AccountChooser", false},
      {{"--google"}, "https://messages.google.com.evil.example/", false},
      {{"--google"}, "http://messages.google.com/", false},
      {{"--google"}, "HTTPS://messages.google.com/", false},
      {{"--google"}, "", false},
      // Any of the three Meta sites passes for each Meta profile.
      {{"brimsel-connexion-meta.py", "--instagram"}, "https://www.facebook.com/", true},
      {{"brimsel-connexion-meta.py", "--instagram"}, "https://messenger.com/t/1", true},
      {{"brimsel-connexion-meta.py"}, "https://instagram.com/direct/", true},
      {{"brimsel-connexion-meta.py", "--facebook"}, "https://www.messenger.com/", true},
      {{"brimsel-connexion-meta.py", "--facebook"}, "https://www.facebook.community/", false},
      {{"brimsel-connexion-meta.py", "--facebook"}, "https://m.facebook.com/", false},
      {{"brimsel-connexion-x.py"}, "https://x.com/home", true},
      {{"brimsel-connexion-x.py"}, "https://www.x.com/", true},
      {{"brimsel-connexion-x.py"}, "https://twitter.com/home", true},
      {{"brimsel-connexion-x.py"}, "https://www.twitter.com/", true},
      {{"brimsel-connexion-x.py"}, "https://mobile.x.com/", true},
      {{"brimsel-connexion-x.py"}, "https://mobile.twitter.com/", true},
      {{"brimsel-connexion-x.py"}, "https://api.x.com/", false},
      {{"brimsel-connexion-x.py"}, "https://x.company/", false},
      {{"brimsel-connexion-reddit.py"}, "https://www.reddit.com/login/", true},
      {{"brimsel-connexion-reddit.py"}, "https://old.reddit.com/", true},
      {{"brimsel-connexion-reddit.py"}, "https://new.reddit.com/", true},
      {{"brimsel-connexion-reddit.py"}, "https://chat.reddit.com/", true},
      {{"brimsel-connexion-reddit.py"}, "https://sh.reddit.com/", true},
      {{"brimsel-connexion-reddit.py"}, "https://reddit.com/", true},
      {{"brimsel-connexion-reddit.py"}, "https://np.reddit.com/", false},
      {{"brimsel-connexion-linkedin.py"}, "https://www.linkedin.com/", true},
      {{"brimsel-connexion-linkedin.py"}, "https://linkedin.com/feed/", true},
      {{"brimsel-connexion-linkedin.py"}, "https://www.linkedin.com/login", false},
      {{"brimsel-connexion-linkedin.py"}, "https://www.linkedin.com/login?session_redirect=x", false},
      {{"brimsel-connexion-linkedin.py"}, "https://www.linkedin.com/checkpoint/lg/login-submit", false},
      {{"brimsel-connexion-linkedin.py"}, "https://linkedin.com/uas/login", false},
      {{"brimsel-connexion-linkedin.py"}, "https://www.linkedin.com/uas", true},
      {{"brimsel-connexion-linkedin.py"}, "https://www.linkedin.com/authwall?x", false},
      {{"brimsel-connexion-linkedin.py"}, "https://www.linkedin.com/signup/cold-join", false},
      {{"brimsel-connexion-linkedin.py"}, "https://www.linkedin.com/messaging/", true},
      {{"brimsel-connexion-linkedin.py"}, "https://fr.linkedin.com/", false},
      {{"brimsel-connexion-linkedin.py"}, "https://www.linkedin.com", false},
  };
  for (const auto& c : cas) {
    // The first argument and the address are streamed to name the failing row; an argument list
    // that profil does not recognise is also flagged by choisir.
    EXPECT_EQ(surLeSite(choisir(c.arguments), c.adresse), c.attendu) << c.arguments[0] << " " << c.adresse;
  }
}

// commencePar is true when the text starts with any of the prefixes, whichever one it is, and
// false for an empty prefix list whatever the text.
TEST(ProfilSurLeSite, CommenceParTriesEachPrefix) {
  const std::vector<std::string> prefixes = {"https://a/", "https://b/"};
  EXPECT_TRUE(commencePar("https://b/x", prefixes));
  EXPECT_FALSE(commencePar("https://c/x", prefixes));
  EXPECT_FALSE(commencePar("https://a/", std::span<const std::string>{}));
}

}  // namespace
}  // namespace brimsel::connexion
