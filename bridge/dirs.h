// Where the bridge keeps its files.
#pragma once

#include <string>

namespace brimsel::bridge {

// BRIMSEL_DATA when set; else $XDG_DATA_HOME/brimsel; else ~/.local/share/brimsel (relative to
// the working directory when there is no home). Nothing is created.
std::string dataDir();
// dataDir()/signal, created (with its parents) at mode 0700 on every call; failures ignored.
std::string sgDir();
// BRIMSEL_MEDIA when set, else dataDir()/media. Nothing is created.
std::string mediaDir();

// a joined with b, cleaned ("a//b/./c" is "a/b/c").
std::string joinPath(const std::string& a, const std::string& b);
// Creates dir and its missing parents with mode 0700; false when dir does not exist after.
bool mkdirAll0700(const std::string& dir);

}  // namespace brimsel::bridge
