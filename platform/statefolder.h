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

// An absolute name unchanged; a relative one inside StateFolder(), which is
// created (with its missing parents, mode 0700) on the way. An empty name
// stays empty.
std::string StateFilePath(const std::string& name);
