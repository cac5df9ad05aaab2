// Cookie domain matching, name checks, collection order and the result line.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "connexion/cookies.h"
#include "connexion/magasin.h"
#include "connexion/resultat.h"

namespace brimsel::connexion {
namespace {

// Chooses a profile from command-line style arguments, with an environment that has no variable
// set; a refused choice is reported as a failure and a default Profil is returned so the test
// still runs.
Profil choisir(std::vector<std::string> args) {
  auto p = profil(args, [](const char*) { return std::optional<std::string>(); });
  EXPECT_TRUE(p.has_value());
  return p.value_or(Profil{});
}

// Each row is a cookie domain, a host, and whether the domain covers the host. Case is ignored,
// and one leading dot is dropped. The domain must then equal the host or be a suffix of it
// starting right after a dot, which is why "com" covers instagram.com but "gram.com" does not.
TEST(CookiesApplique, DomainMatchesHostOrParentDomain) {
  struct Cas {
    const char* domaine;
    const char* hote;
    bool attendu;
  };
  const Cas cas[] = {
      {"www.instagram.com", "www.instagram.com", true},
      {".instagram.com", "www.instagram.com", true},
      {".instagram.com", "instagram.com", true},
      {"instagram.com", "www.instagram.com", true},
      {"INSTAGRAM.COM", "www.instagram.com", true},
      {".Instagram.Com", "instagram.com", true},
      {"www.instagram.com", "instagram.com", false},   // a child host does not cover its parent
      {"i.instagram.com", "www.instagram.com", false}, // sibling
      {"gram.com", "www.instagram.com", false},        // suffix without a dot boundary
      {"..instagram.com", "instagram.com", false},     // only one leading dot is dropped
      {"", "instagram.com", false},
      {".", "instagram.com", false},
      {"com", "instagram.com", true},
  };
  // The pair is printed with a failure so the failing row can be found.
  for (const auto& c : cas) EXPECT_EQ(applique(c.domaine, c.hote), c.attendu) << c.domaine << " / " << c.hote;
}

// A valid name has 1 to 64 characters, each an ASCII letter, an ASCII digit, '.', '-' or '_'. The
// check works on bytes, so UTF-8 letters and digits fail, and so do space, newline, '=' and '$'.
TEST(CookiesNomValide, AsciiLettersDigitsAndThreeMarksUpTo64) {
  EXPECT_TRUE(nomValide("li_at"));
  EXPECT_TRUE(nomValide("JSESSIONID"));
  EXPECT_TRUE(nomValide("a.b-c_9"));
  EXPECT_TRUE(nomValide(std::string(64, 'a')));
  EXPECT_FALSE(nomValide(std::string(65, 'a')));
  EXPECT_FALSE(nomValide(""));
  EXPECT_FALSE(nomValide("a b"));
  EXPECT_FALSE(nomValide("a\nb"));
  EXPECT_FALSE(nomValide("a=b"));
  EXPECT_FALSE(nomValide("caf\xC3\xA9"));  // non-ASCII letter
  EXPECT_FALSE(nomValide("\xD9\xA3"));      // non-ASCII digit
  EXPECT_FALSE(nomValide("$x"));
}

TEST(CookiesCollecter, HostOrderDecidesThenStoreOrder) {
  auto m = choisir({"brimsel-connexion-meta.py"});  // hosts: www.messenger.com, messenger.com, www.facebook.com
  const std::vector<Cookie> cookies = {
      {"xs", "from-facebook", "www.facebook.com"},
      {"xs", "from-messenger-bare", ".messenger.com"},
      {"c_user", "first", ".messenger.com"},
      {"c_user", "second", "www.messenger.com"},  // same host, later in the store: loses
      {"datr", "", "www.messenger.com"},          // empty values are skipped
      {"datr", "d", ".facebook.com"},
      {"fr", "wanted-but-elsewhere", "other.example"},
      {"unwanted", "u", "www.messenger.com"},
  };
  const Cookies attendu = {{"xs", "from-messenger-bare"}, {"c_user", "first"}, {"datr", "d"}};
  EXPECT_EQ(collecter(m, cookies), attendu);
}

// For this profile any valid name on its hosts is kept, not a fixed list. Values stay verbatim,
// quotes included. Invalid or 65-character names, the fr.linkedin.com sibling and the foreign host
// are left out.
TEST(CookiesCollecter, LinkedinTakesEveryValidNameOfItsHosts) {
  auto l = choisir({"brimsel-connexion-linkedin.py"});
  const std::vector<Cookie> cookies = {
      {"li_at", "A", ".www.linkedin.com"},
      {"JSESSIONID", "\"ajax:1\"", ".linkedin.com"},
      {"lang", "v=2&lang=fr-fr", ".linkedin.com"},
      {"bad name", "x", ".linkedin.com"},
      {std::string(65, 'n'), "x", ".linkedin.com"},
      {"bcookie", "b", "fr.linkedin.com"},  // a sibling of www: only the bare-domain pass could match, and it does not
      {"tracker", "t", ".ads.example"},
  };
  const Cookies attendu = {{"li_at", "A"}, {"JSESSIONID", "\"ajax:1\""}, {"lang", "v=2&lang=fr-fr"}};
  EXPECT_EQ(collecter(l, cookies), attendu);
}

TEST(ResultatLigne, CompactJsonWithEscapedSlashesAndOptionalPlatform) {
  EXPECT_EQ(ligneResultat({{"SID", "a/b"}, {"HSID", "x"}}, std::nullopt),
            R"({"cookies":{"HSID":"x","SID":"a\/b"}})");
  EXPECT_EQ(ligneResultat({}, std::string("linkedin")), R"({"cookies":{},"platform":"linkedin"})");
  EXPECT_EQ(ligneResultat({{"q", "\"\\\n\t\x01\x7f"}}, std::string("x")),
            "{\"cookies\":{\"q\":\"\\\"\\\\\\n\\t\\u0001\x7f\"},\"platform\":\"x\"}");
}

// Parsing the line back gives each value unchanged, except that each invalid UTF-8 byte becomes
// U+FFFD, so two bytes give two replacements. NUL and U+2028 survive. The line never holds a raw
// newline.
TEST(ResultatLigne, AlwaysValidJsonThatReadsBackToTheValues) {
  const Cookies cookies = {
      {"a", "https://x.example/p?q=1"},
      {"b", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
      {"c", std::string("nul\0x", 5)},
      {"d", "\xFF\xC3"},  // invalid UTF-8
      {"e", "\xE2\x80\xA8"},
  };
  const std::string ligne = ligneResultat(cookies, std::string("reddit"));
  EXPECT_EQ(ligne.find('\n'), std::string::npos);
  auto j = nlohmann::json::parse(ligne);
  EXPECT_EQ(j["platform"], "reddit");
  EXPECT_EQ(j["cookies"]["a"], "https://x.example/p?q=1");
  EXPECT_EQ(j["cookies"]["b"], "caf\xC3\xA9 \xF0\x9F\x98\x80");
  EXPECT_EQ(j["cookies"]["c"], std::string("nul\0x", 5));
  EXPECT_EQ(j["cookies"]["d"], "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(j["cookies"]["e"], "\xE2\x80\xA8");
  EXPECT_FALSE(nlohmann::json::parse(ligneResultat(cookies, std::nullopt)).contains("platform"));
}

// The key may be clientVersion, client_version, client-version or clientversion, with no other
// case or spacing, and may be quoted. It is followed by ':' or '=' with any whitespace around it.
// The value must be double-quoted and be YYYY-MM-DDT plus 1 to 40 more characters. The first valid
// match wins, and an invalid earlier one is passed over.
TEST(ResultatVersionReddit, KeysValuesAndLimits) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cas = {
      {R"({"clientVersion":"2024-05-06T07:08:09.123Z"})", "2024-05-06T07:08:09.123Z"},
      {R"(client_version = "2023-01-02T1")", "2023-01-02T1"},
      {R"(x "client-version": "2023-01-02Tabc" y)", "2023-01-02Tabc"},
      {R"(clientversion:"2023-01-02T0")", "2023-01-02T0"},
      {"\"client_version\"\t:\n\"2023-01-02T0\"", "2023-01-02T0"},
      {R"(clientVersion="2023-01-02T)" + std::string(40, 'a') + "\"", "2023-01-02T" + std::string(40, 'a')},
      {R"(clientVersion="2023-01-02T)" + std::string(41, 'a') + "\"", std::nullopt},
      {R"(clientVersion="2023-01-02T")", std::nullopt},
      {R"(ClientVersion="2023-01-02T1")", std::nullopt},
      {R"(client_Version="2023-01-02T1")", std::nullopt},
      {R"(client version="2023-01-02T1")", std::nullopt},
      {R"(clientVersion='2023-01-02T1')", std::nullopt},
      {R"(clientVersion="2023-1-02T1")", std::nullopt},
      {R"(clientVersion="bad" client_version="2020-02-02T2" clientVersion="2021-01-01T1")", "2020-02-02T2"},
      {"", std::nullopt},
  };
  for (const auto& [html, attendu] : cas) EXPECT_EQ(chercherVersionReddit(html), attendu) << html;
}

// The limit counts UTF-8 code points: two "é" keep four bytes. A shorter text comes back whole.
TEST(ResultatPremiersCaracteres, CountsCodePointsNotBytes) {
  EXPECT_EQ(premiersCaracteres("abc", 2), "ab");
  EXPECT_EQ(premiersCaracteres("\xC3\xA9\xC3\xA9\xC3\xA9", 2), "\xC3\xA9\xC3\xA9");
  EXPECT_EQ(premiersCaracteres("ab", 400), "ab");
}

TEST(MagasinDossier, OneDirectoryPerUuidUnderXdgDataHome) {
  // Builds an environment that answers only XDG_DATA_HOME and HOME, with the given values.
  const auto env = [](std::optional<std::string> xdg, std::optional<std::string> home) -> Environnement {
    return [=](const char* nom) -> std::optional<std::string> {
      if (std::string_view(nom) == "XDG_DATA_HOME") return xdg;
      if (std::string_view(nom) == "HOME") return home;
      return std::nullopt;
    };
  };
  const std::string u = "4252494D-5345-4C00-0000-000000000002";
  // An absolute XDG_DATA_HOME is used with any trailing slash dropped. A relative or empty one
  // falls back to HOME/.local/share. With no absolute HOME there is no directory.
  EXPECT_EQ(dossierMagasin(u, env("/x/data", "/home/u")), "/x/data/brimsel-connexion/" + u);
  EXPECT_EQ(dossierMagasin(u, env("/x/data/", "/home/u")), "/x/data/brimsel-connexion/" + u);
  EXPECT_EQ(dossierMagasin(u, env(std::nullopt, "/home/u")), "/home/u/.local/share/brimsel-connexion/" + u);
  EXPECT_EQ(dossierMagasin(u, env("relative", "/home/u/")), "/home/u/.local/share/brimsel-connexion/" + u);
  EXPECT_EQ(dossierMagasin(u, env("", "/")), "/.local/share/brimsel-connexion/" + u);
  EXPECT_EQ(dossierMagasin(u, env(std::nullopt, std::nullopt)), std::nullopt);
  EXPECT_EQ(dossierMagasin(u, env(std::nullopt, "relative")), std::nullopt);
  // Lower case names the same store; a text that is not a UUID gets the default store.
  EXPECT_EQ(dossierMagasin("4252494d-5345-4c00-0000-000000000002", env("/d", "/h")), "/d/brimsel-connexion/" + u);
  // Text that is not a UUID never enters the path; it maps to the "default" store instead.
  EXPECT_EQ(dossierMagasin("../../etc", env("/d", "/h")), "/d/brimsel-connexion/default");
  // A non-hex character, or hyphens in the wrong places, makes the text no UUID.
  EXPECT_EQ(uuidCanonique("4252494D-5345-4C00-0000-00000000000G"), std::nullopt);
  EXPECT_EQ(uuidCanonique("4252494D5345-4C00-0000-0000-000000000001"), std::nullopt);
}

}  // namespace
}  // namespace brimsel::connexion
