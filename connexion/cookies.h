// Cookie collection: which cookies of the web data store belong to the service and are handed back.
#pragma once

#include <map>
#include <span>
#include <string>
#include <string_view>

#include "connexion/profil.h"

namespace brimsel::connexion {

// The three attributes of a stored cookie that the login looks at.
struct Cookie {
  std::string nom;
  std::string valeur;
  std::string domaine;
};

// Collected cookies, name to value.
using Cookies = std::map<std::string, std::string>;

// Whether a cookie's domain applies to a host: the domain, in lower case and without one leading
// dot, equals the host or is a parent domain of it.
bool applique(std::string_view domaine, std::string_view hote);

// Whether a name is acceptable when the profile lists no wanted names: 1 to 64 ASCII letters,
// digits, "_", "." or "-".
bool nomValide(std::string_view nom);

// Collects host by host in the profile's order, walking the cookies in the order the store gave
// them; the first non-empty value found for a name wins.
Cookies collecter(const Profil& p, std::span<const Cookie> cookies);

}  // namespace brimsel::connexion
