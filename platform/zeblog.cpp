#include "platform/zeblog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "platform/osthread.h"
#include "platform/statefolder.h"

ZEBLog theLog;

ZEBLog::~ZEBLog() {
    CloseFile();
}

void ZEBLog::SetFile(const char* fileName, bool append) {
    m_fileName = fileName ? fileName : "";
    m_append = append;
    if (m_toFile) OpenFile();
}

void ZEBLog::SetMode(int mode) {
    m_toDebug = (mode & ToDebug) != 0;
    if ((mode & ToFile) && !m_toFile) {
        OpenFile();
    } else if (!(mode & ToFile)) {
        CloseFile();
        m_toFile = false;
    }
    m_toConsole = (mode & ToConsole) != 0;
}

void ZEBLog::CloseFile() {
    if (m_file > 0) close(m_file);
    m_file = 0;
}

void ZEBLog::OpenFile() {
    if (m_fileName.empty()) {
        m_toFile = false;
        m_toDebug = true;
        Print(0, "Error opening log file\n");
        return;
    }
    m_toFile = true;
    // The configured name stays as it is (the profile keeps it); a relative
    // one lives in the state folder, not in whatever folder we started in.
    std::string path = StateFilePath(m_fileName);
    if (!m_append) {
        std::string backup = path + ".bak";
        unlink(backup.c_str());
        rename(path.c_str(), backup.c_str());
    }
    CloseFile();
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (m_append ? O_APPEND : O_TRUNC);
    m_file = open(path.c_str(), flags, 0644);
    if (m_file < 0) {
        m_toFile = false;
        m_toDebug = true;
        Print(0, "Error opening log file %s\n", path.c_str());
    }
}

void ZEBLog::WriteAll(const char* text, size_t length) {
    if (m_toDebug) fwrite(text, 1, length, stderr);
    if (m_toConsole) {
        fwrite(text, 1, length, stdout);
        fflush(stdout);
    }
    if (m_toFile && m_file > 0) {
        ssize_t written = write(m_file, text, length);
        (void)written;
    }
}

void ZEBLog::Print(int level, const char* format, ...) {
    if (level > m_level.load(std::memory_order_relaxed)) return;

    time_t now = m_clock ? m_clock() : time(nullptr);
    if (m_lastLogTime.exchange(now) != now) {
        char stamp[64];
        struct tm local;
        localtime_r(&now, &local);
        asctime_r(&local, stamp);  // 24 characters and a line end
        WriteAll(stamp, strlen(stamp));
    }

    char line[1024];
    int prefix = snprintf(line, sizeof line, "[%d] ", int(OsThreadId()));
    va_list arguments;
    va_start(arguments, format);
    vsnprintf(line + prefix, sizeof line - prefix, format, arguments);
    va_end(arguments);
    WriteAll(line, strlen(line));
}
