/*
 * Selects, from everything the web data store holds, the non-empty cookies whose domain covers one
 * of the profile's hosts and whose name is either wanted or well-formed.
 */
#include "connexion/cookies.h"

namespace brimsel::connexion {

bool applique(std::string_view domaine, std::string_view hote) {
  std::string d(domaine);
  for (char& c : d) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  std::string_view v = d;
  if (v.starts_with('.')) v.remove_prefix(1);
  if (v.empty()) return false;
  if (v == hote) return true;
  return hote.size() > v.size() && hote.ends_with(v) && hote[hote.size() - v.size() - 1] == '.';
}

bool nomValide(std::string_view nom) {
  if (nom.empty() || nom.size() > 64) return false;
  for (unsigned char c : nom) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

Cookies collecter(const Profil& p, std::span<const Cookie> cookies) {
  Cookies resultat;
  for (const auto& hote : p.hotes) {
    for (const auto& c : cookies) {
      // The host loop is outside, so a cookie of an earlier host wins a shared name.
      if (!applique(c.domaine, hote) || c.valeur.empty() || resultat.contains(c.nom)) continue;
      if (p.voulus ? !p.voulus->contains(c.nom) : !nomValide(c.nom)) continue;
      resultat.emplace(c.nom, c.valeur);
    }
  }
  return resultat;
}

}  // namespace brimsel::connexion
