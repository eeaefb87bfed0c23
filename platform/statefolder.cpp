/*
 * Works out where a relative file name belongs, from the environment first and the password
 * database second, and creates that folder on the way. StateFilePath leads the chain: StateFolder
 * supplies the folder, MakeFolders creates it, and the name is joined on last.
 */
#include "platform/statefolder.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace {

std::string HomeFolder() {
    const char* home = getenv("HOME");
    if (home && home[0] == '/') return home;
    if (passwd* entry = getpwuid(getuid())) {
        if (entry->pw_dir) return entry->pw_dir;
    }
    return "/tmp";
}

}  // namespace

std::string UserQuirnFolder(const char* variable, const char* fallback) {
    const char* base = getenv(variable);
    if (base && base[0] == '/') return std::string(base) + "/quirn";
    return HomeFolder() + "/" + fallback + "/quirn";
}

bool MakeFolders(const std::string& folder) {
    // The search starts at 1 to skip the leading slash: "/a/b" makes "/a", then "/a/b", where npos
    // ends the loop.
    for (size_t slash = folder.find('/', 1);; slash = folder.find('/', slash + 1)) {
        std::string part = folder.substr(0, slash);
        if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
        if (slash == std::string::npos) return true;
    }
}

std::string StateFolder() {
    return UserQuirnFolder("XDG_STATE_HOME", ".local/state");
}

std::string StateFilePath(const std::string& name) {
    if (name.empty() || name[0] == '/') return name;
    std::string folder = StateFolder();
    MakeFolders(folder);
    return folder + "/" + name;
}
