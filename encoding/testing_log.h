// Test helper: routes theLog into a private file at full detail for the life
// of the object, so a test can check which messages were written.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "app/zeblog.h"

class LogCapture {
public:
    LogCapture() {
        char path[] = "/tmp/quirn-log-XXXXXX";
        const int fd = mkstemp(path);
        if (fd >= 0)
            close(fd);
        m_path = path;
        theLog.SetFile(m_path.c_str(), true);
        theLog.SetMode(ZEBLog::ToFile);
        theLog.SetLevel(10);
    }
    ~LogCapture() {
        theLog.SetLevel(0);
        theLog.SetMode(0);
        theLog.SetFile(nullptr, false);
        unlink(m_path.c_str());
    }
    std::string Text() const {
        std::ifstream file(m_path);
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }
    bool Contains(const std::string& message) const { return Text().find(message) != std::string::npos; }
    size_t Count(const std::string& message) const {
        const std::string text = Text();
        size_t count = 0;
        for (size_t at = text.find(message); at != std::string::npos; at = text.find(message, at + 1))
            ++count;
        return count;
    }

private:
    std::string m_path;
};
