// Libraries the program loads itself (the hook library, the widget module):
// looked for beside the program first, as in the build tree, then by name
// along the program's run path, as in an installed lib/quirn.
#pragma once

#include <string>

// The folder of the running program, "" when unknown.
std::string ExecutableDir();
// A dlopen handle for the library, or nullptr; dlerror() tells why.
void* OpenProgramModule(const std::string& fileName);
