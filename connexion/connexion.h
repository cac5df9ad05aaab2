// The login controller's logic without any window: it decides, from the page address, the cookies
// read from the store and the page readings, what the window must do next. The shell runs the
// actions it returns and feeds the completions back.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "connexion/cookies.h"
#include "connexion/profil.h"

namespace brimsel::connexion {

using Instant = std::chrono::steady_clock::time_point;

// Read every cookie of the login view's data store; hand them back to cookiesLus with `numero`.
struct LireCookies {
  uint64_t numero = 0;
  bool operator==(const LireCookies&) const = default;
};
// Evaluate "navigator.userAgent" in the login view; hand the text (or nothing) to agentLu.
struct LireAgent {
  bool operator==(const LireAgent&) const = default;
};
// Evaluate the start of the page's HTML in the login view; hand the text (or nothing) to htmlLu.
struct LireVersionReddit {
  bool operator==(const LireVersionReddit&) const = default;
};
// Load an address into the login view.
struct Charger {
  std::string adresse;
  bool operator==(const Charger&) const = default;
};
// Write the line (plus a line break) to standard output and exit with status 0.
struct Terminer {
  std::string ligne;
  bool operator==(const Terminer&) const = default;
};

using Action = std::variant<LireCookies, LireAgent, LireVersionReddit, Charger, Terminer>;
using Actions = std::vector<Action>;

// The JavaScript texts of the two page readings.
inline constexpr const char* SCRIPT_AGENT = "navigator.userAgent";
inline constexpr const char* SCRIPT_HTML = "document.documentElement.outerHTML.slice(0, 400000)";

class Connexion {
 public:
  // A cookie read that has not completed after this long no longer holds back the checks: the
  // next check starts a new read and the late answer is dropped.
  static constexpr std::chrono::seconds kDelaiLecture{10};

  explicit Connexion(Profil p) : p_(std::move(p)) {}

  const Profil& profil() const { return p_; }
  bool fini() const { return fini_; }
  bool lecture() const { return lecture_.has_value(); }
  bool chatOuvert() const { return chatOuvert_; }
  bool chatPret() const { return chatPret_; }
  const std::optional<std::string>& versionReddit() const { return versionReddit_; }
  const std::optional<std::string>& agentLu() const { return agentLu_; }

  // The check: on every address change, at every tick of the 2-second timer, after each finished
  // load and after each page reading. Starts a cookie read when on the site and none is in flight.
  Actions verifier(std::string_view adresse, Instant maintenant);

  // The store's answer to the read `numero` (an empty list when the read failed).
  Actions cookiesLus(uint64_t numero, std::span<const Cookie> cookies, std::string_view adresse,
                     Instant maintenant);

  // The answer of the user-agent reading: the text, or nothing on an error or a non-text result.
  Actions agentLu(const std::optional<std::string>& resultat, std::string_view adresse, Instant maintenant);

  // The answer of the page-HTML reading (Reddit), in the same form.
  Actions htmlLu(const std::optional<std::string>& resultat, std::string_view adresse, Instant maintenant);

  // A load of the login view has started.
  void chargementCommence();

  // A load of the login view has finished.
  Actions chargementFini(std::string_view adresse, Instant maintenant);

  // The login window is closing: true when the program must stop with status 1 (the login has
  // not finished).
  bool fermeture() const { return !fini_; }

 private:
  // The completion rule applied to the collected cookies.
  Actions connecte(Cookies cookies, std::string_view adresse);

  Profil p_;
  bool fini_ = false;
  struct Lecture {
    uint64_t numero;
    Instant debut;
  };
  std::optional<Lecture> lecture_;
  uint64_t prochaineLecture_ = 1;
  bool chatOuvert_ = false;
  // The chat page has been asked for and no load has started since: a load that finishes now is
  // that of the page shown before it, whose HTML holds no chat.
  bool chatAttendu_ = false;
  bool chatPret_ = false;
  std::optional<std::string> versionReddit_;
  std::optional<std::string> agentLu_;
};

}  // namespace brimsel::connexion
