// Where QUIRN keeps the files it writes for itself (the log): the user's
// state folder, $XDG_STATE_HOME/quirn (by default ~/.local/state/quirn),
// created private (0700) when first needed. A program started from any
// folder must not scatter its log into whatever folder that was.
//
//   std::string path = StateFilePath("quirn.log");  // ~/.local/state/quirn/quirn.log
//   std::string same = StateFilePath("/var/tmp/q.log");  // kept as given
#pragma once

#include <string>

// $XDG_STATE_HOME/quirn, or ~/.local/state/quirn when that is unset or not
// an absolute path.
std::string StateFolder();

// QUIRN's folder under one of the user's XDG base folders: $variable/quirn,
// or ~/fallback/quirn when the variable is unset or not an absolute path
// (the base-directory rules say to ignore a relative one).
std::string UserQuirnFolder(const char* variable, const char* fallback);

// Creates folder and its missing parents, mode 0700 (what QUIRN keeps there
// is private); true when it exists afterwards.
bool MakeFolders(const std::string& folder);

// An absolute name unchanged; a relative one inside StateFolder(), which is
// created (with its missing parents, mode 0700) on the way. An empty name
// stays empty.
std::string StateFilePath(const std::string& name);
