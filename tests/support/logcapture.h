// Test helpers that route theLog into a private file so a test can check
// which messages were written.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "platform/zeblog.h"

// Captures the log at the given level for the life of the object.
class LogCapture {
public:
    explicit LogCapture(int level = 10) {
        char path[] = "/tmp/quirn-log-XXXXXX";
        const int fd = mkstemp(path);
        if (fd >= 0)
            close(fd);
        m_path = path;
        // Appending keeps the log from moving the fresh file aside as a
        // backup that nobody would remove.
        theLog.SetFile(m_path.c_str(), true);
        theLog.SetMode(ZEBLog::ToFile);
        theLog.SetLevel(level);
    }
    ~LogCapture() {
        theLog.SetLevel(0);
        theLog.SetMode(0);
        theLog.SetFile(nullptr, false);
        unlink(m_path.c_str());
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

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

// What body wrote to the log at the given level.
inline std::string CaptureLog(int level, const std::function<void()>& body) {
    const LogCapture capture(level);
    body();
    return capture.Text();
}
