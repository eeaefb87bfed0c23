// Test helper: runs a piece of test code with theLog written to a private
// file at the given level, and returns what was logged meanwhile.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "app/zeblog.h"

inline std::string CaptureLog(int level, const std::function<void()>& body) {
    char pattern[] = "/tmp/quirn-log-XXXXXX";
    const std::string folder = mkdtemp(pattern);
    const std::string file = folder + "/log";
    theLog.SetLevel(level);
    theLog.SetFile(file.c_str(), false);
    theLog.SetMode(ZEBLog::ToFile);
    body();
    theLog.SetMode(0);
    std::ifstream in(file);
    std::stringstream content;
    content << in.rdbuf();
    std::filesystem::remove_all(folder);
    return content.str();
}
