// The completion rule of every service, driven as the window drives it: checks, cookie reads and
// page readings in, actions out. Time is a plain value: nothing here waits.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "connexion/connexion.h"

namespace brimsel::connexion {
namespace {

using namespace std::chrono_literals;

Profil choisir(std::vector<std::string> args) {
  auto p = profil(args, [](const char*) { return std::optional<std::string>(); });
  EXPECT_TRUE(p.has_value());
  return p.value_or(Profil{});
}

const Instant t0{};

// Runs one check and the cookie read it starts; returns what the answer leads to.
Actions verifierAvec(Connexion& c, std::string_view adresse, const std::vector<Cookie>& cookies, Instant t = t0) {
  auto actions = c.verifier(adresse, t);
  if (actions.size() != 1 || !std::holds_alternative<LireCookies>(actions[0])) {
    ADD_FAILURE() << "no cookie read started at " << adresse;
    return {};
  }
  return c.cookiesLus(std::get<LireCookies>(actions[0]).numero, cookies, adresse, t);
}

nlohmann::json resultatDe(const Actions& actions) {
  if (actions.size() != 1 || !std::holds_alternative<Terminer>(actions[0])) {
    ADD_FAILURE() << "expected the result";
    return {};
  }
  return nlohmann::json::parse(std::get<Terminer>(actions[0]).ligne);
}

struct CasSimple {
  std::vector<std::string> arguments;
  std::string surSite;
  std::string horsSite;
  std::vector<Cookie> complets;     // every required name, on the profile's hosts
  std::string requisManquant;       // one required name; without it nothing finishes
  nlohmann::json attendu;
};

TEST(ConnexionCompletion, GoogleMetaAndXFinishOnceEveryRequiredCookieIsThere) {
  const std::vector<CasSimple> cas = {
      {{"--google"},
       "https://messages.google.com/web/conversations",
       "https://accounts.google.com/signin",
       {{"SID", "s/1", ".google.com"}, {"HSID", "h", ".google.com"}, {"SSID", "ss", ".google.com"},
        {"APISID", "a", ".google.com"}, {"SAPISID", "sa", ".google.com"}, {"OSID", "o", "messages.google.com"},
        {"__Secure-1PSIDTS", "ts", ".google.com"}, {"NID", "n", ".google.com"}},
       "OSID",
       {{"cookies",
         {{"SID", "s/1"}, {"HSID", "h"}, {"SSID", "ss"}, {"APISID", "a"}, {"SAPISID", "sa"}, {"OSID", "o"},
          {"__Secure-1PSIDTS", "ts"}}}}},
      {{"brimsel-connexion-meta.py", "--instagram"},
       "https://www.instagram.com/direct/inbox/",
       "https://accounts.example/",
       {{"sessionid", "S", ".instagram.com"}, {"csrftoken", "C", ".instagram.com"},
        {"ds_user_id", "1", ".instagram.com"}, {"ig_did", "I", ".instagram.com"}, {"other", "o", ".instagram.com"}},
       "ds_user_id",
       {{"cookies", {{"sessionid", "S"}, {"csrftoken", "C"}, {"ds_user_id", "1"}, {"ig_did", "I"}}},
        {"platform", "instagram"}}},
      {{"brimsel-connexion-meta.py", "--facebook"},
       "https://www.facebook.com/messages/t/1",
       "https://accounts.example/",
       {{"c_user", "1", ".facebook.com"}, {"xs", "X", ".facebook.com"}, {"datr", "D", ".facebook.com"}},
       "xs",
       {{"cookies", {{"c_user", "1"}, {"xs", "X"}, {"datr", "D"}}}, {"platform", "facebook"}}},
      {{"brimsel-connexion-meta.py"},
       "https://www.messenger.com/",
       "https://accounts.example/",
       {{"c_user", "1", ".messenger.com"}, {"xs", "X", ".messenger.com"}, {"datr", "D", ".facebook.com"}},
       "datr",
       {{"cookies", {{"c_user", "1"}, {"xs", "X"}, {"datr", "D"}}}, {"platform", "messenger"}}},
      {{"brimsel-connexion-x.py"},
       "https://x.com/home",
       "https://accounts.example/",
       {{"auth_token", "T", ".x.com"}, {"ct0", "C", ".x.com"}, {"twid", "u%3D1", ".twitter.com"},
        {"kdt", "K", "api.x.com"}},
       "ct0",
       {{"cookies", {{"auth_token", "T"}, {"ct0", "C"}, {"twid", "u%3D1"}, {"kdt", "K"}}}, {"platform", "x"}}},
  };
  for (const auto& c : cas) {
    SCOPED_TRACE(c.arguments[0]);
    Connexion cx(choisir(c.arguments));
    // Off the site no read starts.
    EXPECT_TRUE(cx.verifier(c.horsSite, t0).empty());
    // One required name missing (or empty): keep waiting.
    std::vector<Cookie> partiels;
    for (auto k : c.complets) {
      if (k.nom == c.requisManquant) k.valeur.clear();
      partiels.push_back(k);
    }
    EXPECT_TRUE(verifierAvec(cx, c.surSite, partiels).empty());
    EXPECT_FALSE(cx.fini());
    // Everything there: the result, once.
    EXPECT_EQ(resultatDe(verifierAvec(cx, c.surSite, c.complets)), c.attendu);
    EXPECT_TRUE(cx.fini());
    EXPECT_TRUE(cx.verifier(c.surSite, t0).empty());
    EXPECT_TRUE(cx.chargementFini(c.surSite, t0).empty());
    EXPECT_FALSE(cx.fermeture());
  }
}

TEST(ConnexionCompletion, GoogleResultHasNoPlatform) {
  Connexion cx(choisir({"--google"}));
  std::vector<Cookie> k;
  for (const char* n : {"SID", "HSID", "SSID", "APISID", "SAPISID", "OSID"}) k.push_back({n, "v", ".google.com"});
  auto j = resultatDe(verifierAvec(cx, "https://messages.google.com/web", k));
  EXPECT_FALSE(j.contains("platform"));
}

TEST(ConnexionLecture, OneReadAtATimeAndAStuckReadIsGivenUpAfterTheBound) {
  Connexion cx(choisir({"brimsel-connexion-x.py"}));
  const std::string ici = "https://x.com/home";
  auto a = cx.verifier(ici, t0);
  ASSERT_EQ(a.size(), 1u);
  const auto premiere = std::get<LireCookies>(a[0]).numero;
  EXPECT_TRUE(cx.lecture());
  // While the read is in flight, checks do nothing.
  EXPECT_TRUE(cx.verifier(ici, t0 + 2s).empty());
  EXPECT_TRUE(cx.verifier(ici, t0 + Connexion::kDelaiLecture - 1ms).empty());
  // Past the bound, the next check starts a new read.
  auto b = cx.verifier(ici, t0 + Connexion::kDelaiLecture);
  ASSERT_EQ(b.size(), 1u);
  const auto seconde = std::get<LireCookies>(b[0]).numero;
  EXPECT_NE(premiere, seconde);
  const std::vector<Cookie> complets = {{"auth_token", "T", "x.com"}, {"ct0", "C", "x.com"}};
  // The late answer to the abandoned read is dropped; the current one counts.
  EXPECT_TRUE(cx.cookiesLus(premiere, complets, ici, t0 + 11s).empty());
  EXPECT_TRUE(cx.lecture());
  EXPECT_EQ(resultatDe(cx.cookiesLus(seconde, complets, ici, t0 + 11s))["platform"], "x");
}

TEST(ConnexionLecture, AFailedReadLetsTheNextCheckTryAgain) {
  Connexion cx(choisir({"brimsel-connexion-x.py"}));
  EXPECT_TRUE(verifierAvec(cx, "https://x.com/", {}).empty());
  EXPECT_FALSE(cx.lecture());
  EXPECT_EQ(cx.verifier("https://x.com/", t0).size(), 1u);
}

TEST(ConnexionLinkedin, WaitsForAMozillaUserAgentFromThePage) {
  Connexion cx(choisir({"brimsel-connexion-linkedin.py"}));
  const std::string feed = "https://www.linkedin.com/feed/";
  const std::vector<Cookie> cookies = {{"li_at", "L", ".www.linkedin.com"},
                                       {"JSESSIONID", "ajax:1", ".linkedin.com"},
                                       {"brimsel_user_agent", "spoofed", ".linkedin.com"},
                                       {"bcookie", "b/c", ".linkedin.com"}};
  // On the login page the view is not on the site; a finished load still asks for the agent.
  auto a = cx.chargementFini("https://www.linkedin.com/login", t0);
  EXPECT_EQ(a, (Actions{LireAgent{}}));
  // A reading that is not a browser agent changes nothing and starts nothing.
  EXPECT_TRUE(cx.agentLu(std::string("curl/8"), feed, t0).empty());
  EXPECT_TRUE(cx.agentLu(std::nullopt, feed, t0).empty());
  EXPECT_FALSE(cx.agentLu().has_value());
  // Cookies there but no agent yet: ask again.
  EXPECT_EQ(verifierAvec(cx, feed, cookies), (Actions{LireAgent{}}));
  // A finished load on the site asks again and checks.
  auto b = cx.chargementFini(feed, t0);
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(b[0], Action{LireAgent{}});
  const auto numero = std::get<LireCookies>(b[1]).numero;
  EXPECT_EQ(cx.cookiesLus(numero, cookies, feed, t0), (Actions{LireAgent{}}));
  // The agent arrives: a new check, whose read finishes with the agent in the cookies.
  const std::string agent = "Mozilla/5.0 " + std::string(500, 'a');
  auto c = cx.agentLu(agent, feed, t0);
  ASSERT_EQ(c.size(), 1u);
  auto j = resultatDe(cx.cookiesLus(std::get<LireCookies>(c[0]).numero, cookies, feed, t0));
  EXPECT_EQ(j["platform"], "linkedin");
  EXPECT_EQ(j["cookies"]["brimsel_user_agent"], agent.substr(0, 400));
  EXPECT_EQ(j["cookies"]["bcookie"], "b/c");
  EXPECT_EQ(j["cookies"]["li_at"], "L");
  EXPECT_EQ(j["cookies"].size(), 4u);
}

TEST(ConnexionReddit, OpensTheChatPageAndWaitsForItsHtmlAndACsrfCookie) {
  Connexion cx(choisir({"brimsel-connexion-reddit.py"}));
  const std::string accueil = "https://www.reddit.com/";
  const std::string chat = "https://www.reddit.com/chat/";
  const std::vector<Cookie> session = {{"reddit_session", "R", ".reddit.com"}, {"loid", "l", ".reddit.com"}};
  // Before the session cookie, finished loads do not read the page.
  EXPECT_EQ(cx.chargementFini(accueil, t0).size(), 1u);  // only the check
  EXPECT_TRUE(cx.cookiesLus(1, {}, accueil, t0).empty());
  // The session cookie alone: the chat page is loaded.
  EXPECT_EQ(verifierAvec(cx, accueil, session), (Actions{Charger{chat}}));
  EXPECT_TRUE(cx.chatOuvert());
  // Until the HTML has been read nothing finishes, even with a csrf token.
  auto avecJeton = session;
  avecJeton.push_back({"csrf_token", "c", ".reddit.com"});
  EXPECT_TRUE(verifierAvec(cx, chat, avecJeton).empty());
  // The chat page starts loading, then finishes: its HTML is read, and a check runs.
  cx.chargementCommence();
  auto a = cx.chargementFini(chat, t0);
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[0], Action{LireVersionReddit{}});
  EXPECT_TRUE(cx.cookiesLus(std::get<LireCookies>(a[1]).numero, avecJeton, chat, t0).empty());
  // The HTML arrives: ready; without csrf_token or token_v2 still waiting.
  auto b = cx.htmlLu(std::string(R"(<script>{"clientVersion":"2025-01-02T03:04:05.6Z"}</script>)"), chat, t0);
  EXPECT_TRUE(cx.chatPret());
  EXPECT_EQ(cx.versionReddit(), "2025-01-02T03:04:05.6Z");
  ASSERT_EQ(b.size(), 1u);
  EXPECT_TRUE(cx.cookiesLus(std::get<LireCookies>(b[0]).numero, session, chat, t0).empty());
  // A later page without a version keeps the one found.
  auto c = cx.htmlLu(std::string("<html></html>"), chat, t0);
  auto tokenV2 = session;
  tokenV2.push_back({"token_v2", "t", ".reddit.com"});
  auto j = resultatDe(cx.cookiesLus(std::get<LireCookies>(c[0]).numero, tokenV2, chat, t0));
  EXPECT_EQ(j["platform"], "reddit");
  EXPECT_EQ(j["cookies"]["brimsel_client_version"], "2025-01-02T03:04:05.6Z");
  EXPECT_EQ(j["cookies"]["token_v2"], "t");
  EXPECT_EQ(j["cookies"]["loid"], "l");
}

// The page shown when the chat page was asked for can finish loading after that request. Its HTML is
// not the chat page's: reading it would make the chat ready without a version, and the csrf cookie
// of the chat page's answer would then finish the login before the chat page has loaded. Only the
// loads that start after the request are read, wherever the chat page leads.
TEST(ConnexionReddit, OnlyPagesLoadedAfterTheChatPageWasAskedForAreRead) {
  const std::string accueil = "https://www.reddit.com/";
  const std::string chat = "https://www.reddit.com/chat/";
  const std::string version = "2025-01-02T03:04:05.6Z";
  const std::string html = R"(<script>{"clientVersion":")" + version + R"("}</script>)";
  const std::vector<Cookie> session = {{"reddit_session", "R", ".reddit.com"}};
  auto avecJeton = session;
  avecJeton.push_back({"csrf_token", "c", ".reddit.com"});
  struct Cas {
    const char* nom;
    std::string finChat;  // where the load of the chat page ends
  };
  for (const Cas& c : {Cas{"the chat page", chat}, Cas{"a chat page that redirects", "https://chat.reddit.com/room"}}) {
    SCOPED_TRACE(c.nom);
    Connexion cx(choisir({"brimsel-connexion-reddit.py"}));
    EXPECT_EQ(verifierAvec(cx, accueil, session), (Actions{Charger{chat}}));
    // The home page's load ends after the request: no reading, only the check, which waits.
    auto tardif = cx.chargementFini(accueil, t0);
    ASSERT_EQ(tardif.size(), 1u);
    ASSERT_TRUE(std::holds_alternative<LireCookies>(tardif[0]));
    EXPECT_TRUE(cx.cookiesLus(std::get<LireCookies>(tardif[0]).numero, session, accueil, t0).empty());
    // The chat page's answer brings the csrf cookie before the page has loaded: still waiting.
    EXPECT_TRUE(verifierAvec(cx, chat, avecJeton).empty());
    EXPECT_FALSE(cx.chatPret());
    // Its load starts and ends (perhaps elsewhere): that page is read, and it holds the version.
    cx.chargementCommence();
    auto fin = cx.chargementFini(c.finChat, t0);
    ASSERT_EQ(fin.size(), 2u);
    EXPECT_EQ(fin[0], Action{LireVersionReddit{}});
    EXPECT_TRUE(cx.cookiesLus(std::get<LireCookies>(fin[1]).numero, avecJeton, c.finChat, t0).empty());
    auto lu = cx.htmlLu(html, c.finChat, t0);
    ASSERT_EQ(lu.size(), 1u);
    auto j = resultatDe(cx.cookiesLus(std::get<LireCookies>(lu[0]).numero, avecJeton, c.finChat, t0));
    EXPECT_EQ(j["cookies"]["brimsel_client_version"], version);
  }
}

TEST(ConnexionReddit, ReadsAtOnceWhenTheChatPageIsAlreadyShownAndFinishesWithoutAVersion) {
  Connexion cx(choisir({"brimsel-connexion-reddit.py"}));
  const std::string chat = "https://www.reddit.com/chat/room/1";
  const std::vector<Cookie> cookies = {{"reddit_session", "R", ".reddit.com"}, {"csrf_token", "c", ".reddit.com"}};
  EXPECT_EQ(verifierAvec(cx, chat, cookies), (Actions{LireVersionReddit{}}));
  // A failed reading still makes the chat ready; the result has no version.
  auto a = cx.htmlLu(std::nullopt, chat, t0);
  auto j = resultatDe(cx.cookiesLus(std::get<LireCookies>(a[0]).numero, cookies, chat, t0));
  EXPECT_FALSE(j["cookies"].contains("brimsel_client_version"));
  EXPECT_EQ(j["cookies"]["csrf_token"], "c");
}

TEST(ConnexionFermeture, ClosingBeforeTheEndStopsWithFailure) {
  Connexion cx(choisir({"brimsel-connexion-x.py"}));
  EXPECT_TRUE(cx.fermeture());
  verifierAvec(cx, "https://x.com/", {{"auth_token", "T", "x.com"}, {"ct0", "C", "x.com"}});
  EXPECT_TRUE(cx.fini());
  EXPECT_FALSE(cx.fermeture());
}

}  // namespace
}  // namespace brimsel::connexion
