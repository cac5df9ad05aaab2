/*
 * Builds the directory path of a persistent web data store from environment variables, naming it
 * after the identifier's canonical UUID.
 */
#include "connexion/magasin.h"

namespace brimsel::connexion {

std::optional<std::string> uuidCanonique(std::string_view texte) {
  if (texte.size() != 36) return std::nullopt;
  std::string r(texte);
  for (size_t i = 0; i < r.size(); ++i) {
    char& c = r[i];
    // Dashes sit at 8, 13, 18 and 23; lower-case hex is raised so that differently cased UUIDs
    // share one directory.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return std::nullopt;
    } else if (c >= 'a' && c <= 'f') {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) {
      return std::nullopt;
    }
  }
  return r;
}

std::optional<std::string> dossierMagasin(std::string_view magasin, const Environnement& env) {
  std::string base;
  const auto xdg = env ? env("XDG_DATA_HOME") : std::nullopt;
  const auto home = env ? env("HOME") : std::nullopt;
  if (xdg && xdg->starts_with('/')) {
    base = *xdg;
  } else if (home && home->starts_with('/')) {
    base = *home;
    while (base.size() > 1 && base.ends_with('/')) base.pop_back();
    // Example: HOME="/home/u/" gives "/home/u/.local/share"; HOME="/" gives "/.local/share".
    base += base == "/" ? ".local/share" : "/.local/share";
  } else {
    return std::nullopt;
  }
  while (base.size() > 1 && base.ends_with('/')) base.pop_back();
  if (base != "/") base += '/';
  return base + "brimsel-connexion/" + uuidCanonique(magasin).value_or("default");
}

}  // namespace brimsel::connexion
