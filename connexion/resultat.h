// The login result line and the readings taken from the page (user agent, Reddit client version).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "connexion/cookies.h"

namespace brimsel::connexion {

// Writes a text as a JSON string, quotes included: '"', '\\' and '/' get a backslash, control
// characters are escaped, other characters stay as they are (UTF-8). Invalid UTF-8 sequences become
// U+FFFD so that the line is always valid JSON.
void ecrireTexteJson(std::string& sortie, std::string_view texte);

// The result line without its line break: {"cookies":{...}} with "platform" when the profile has one.
std::string ligneResultat(const Cookies& cookies, const std::optional<std::string>& plateforme);

// The first `n` characters (code points) of a UTF-8 text.
std::string premiersCaracteres(std::string_view texte, size_t n);

// The Reddit client version in a page's HTML: the value of the first client-version key
// ("client_version", "client-version", "clientversion" or "clientVersion", quoted or not, then ":"
// or "=") whose quoted value is a date, "T" and 1 to 40 further characters.
std::optional<std::string> chercherVersionReddit(std::string_view html);

}  // namespace brimsel::connexion
