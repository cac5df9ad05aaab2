// Where the persistent web data stores live: one directory per store identifier under
// $XDG_DATA_HOME/brimsel-connexion/ (by default ~/.local/share/brimsel-connexion/).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "connexion/profil.h"

namespace brimsel::connexion {

// The identifier in its canonical form (36 characters, upper-case hexadecimal), or nothing when
// the text is not a UUID.
std::optional<std::string> uuidCanonique(std::string_view texte);

// The directory of a store: <data>/brimsel-connexion/<UUID>, where <data> is $XDG_DATA_HOME when
// it is an absolute path, else $HOME/.local/share when HOME is absolute. An identifier that is not
// a UUID shares the directory "default". Nothing when neither variable gives a base.
std::optional<std::string> dossierMagasin(std::string_view magasin, const Environnement& env);

}  // namespace brimsel::connexion
