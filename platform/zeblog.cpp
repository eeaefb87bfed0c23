/*
 * Formats log lines and hands them to standard error, standard output and a file, as the mode
 * selects. Print tests the level, adds a time stamp when the second has changed, and passes the
 * text to WriteAll, which feeds the enabled outputs. The file is opened through SetFile and
 * SetMode and rolled over in WriteFile; methods ending in Locked expect the caller to hold
 * m_fileMutex. ZEBLogLimit sits in front of Print and counts repeats instead of writing them.
 */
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
    // When file output is already on, the new name takes effect at once; otherwise it waits for
    // SetMode.
    if (m_toFile) OpenFile();
}

void ZEBLog::SetMode(int mode) {
    // Set before OpenFile runs, because a failed open turns m_toDebug on and that fallback must
    // not be overwritten.
    m_toDebug = (mode & ToDebug) != 0;
    // Asking for file output again does not reopen the file, which without append would move the
    // current log to the backup.
    if ((mode & ToFile) && !m_toFile) {
        OpenFile();
    } else if (!(mode & ToFile)) {
        CloseFile();
        m_toFile = false;
    }
    m_toConsole = (mode & ToConsole) != 0;
}

void ZEBLog::CloseFile() {
    std::lock_guard lock(m_fileMutex);
    CloseFileLocked();
}

void ZEBLog::CloseFileLocked() {
    // Both 0 and -1 stand for "no file", so closing after a failed open does nothing.
    if (m_file > 0) close(m_file);
    m_file = 0;
    m_fileSize = 0;
}

// The log names the peers that connected, so it is the owner's alone, also
// when an older copy of the program left it readable to others.
bool ZEBLog::OpenFileLocked(bool truncate) {
    CloseFileLocked();
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (truncate ? O_TRUNC : O_APPEND);
    m_file = open(m_filePath.c_str(), flags, 0600);
    if (m_file < 0) return false;
    // The mode given to open applies only to a file it creates; this narrows an existing one.
    fchmod(m_file, 0600);
    struct stat status {};
    // Contents kept by append count towards the size limit.
    m_fileSize = fstat(m_file, &status) == 0 ? size_t(status.st_size) : 0;
    return true;
}

void ZEBLog::MoveToBackupLocked() {
    std::string backup = m_filePath + ".bak";
    unlink(backup.c_str());
    if (rename(m_filePath.c_str(), backup.c_str()) == 0) chmod(backup.c_str(), 0600);
}

void ZEBLog::OpenFile() {
    if (m_fileName.empty()) {
        m_toFile = false;
        m_toDebug = true;
        Print(0, "Error opening log file\n");
        return;
    }
    m_toFile = true;
    bool opened;
    {
        std::lock_guard lock(m_fileMutex);
        // The configured name stays as it is (the profile keeps it); a
        // relative one lives in the state folder, not in whatever folder we
        // started in.
        m_filePath = StateFilePath(m_fileName);
        if (!m_append) MoveToBackupLocked();
        opened = OpenFileLocked(!m_append);
    }
    if (!opened) {
        // The flags change before Print so that the report reaches standard error.
        m_toFile = false;
        m_toDebug = true;
        Print(0, "Error opening log file %s\n", StateFilePath(m_fileName).c_str());
    }
}

void ZEBLog::WriteAll(const char* text, size_t length) {
    if (m_toDebug) fwrite(text, 1, length, stderr);
    if (m_toConsole) {
        fwrite(text, 1, length, stdout);
        fflush(stdout);
    }
    if (m_toFile) WriteFile(text, length);
}

// A full file becomes the backup and a new one starts, so the log never
// takes more than twice the limit however much is written to it.
void ZEBLog::WriteFile(const char* text, size_t length) {
    std::lock_guard lock(m_fileMutex);
    if (m_file <= 0) return;
    // With a limit of 100 and 80 bytes written, a text of 30 starts a new file. An empty file is
    // not rolled over, so a text longer than the limit is still written.
    if (m_fileSize > 0 && m_fileSize + length > m_maxFileSize) {
        MoveToBackupLocked();
        if (!OpenFileLocked(true)) {
            m_file = -1;
            return;
        }
    }
    ssize_t written = write(m_file, text, length);
    if (written > 0) m_fileSize += size_t(written);
}

void ZEBLog::Print(int level, const char* format, ...) {
    if (level > m_level.load(std::memory_order_relaxed)) return;

    time_t now = m_clock ? m_clock() : time(nullptr);
    // The exchange is atomic, so of several threads arriving with the same new second one writes
    // the stamp.
    if (m_lastLogTime.exchange(now) != now) {
        char stamp[64];
        struct tm local;
        localtime_r(&now, &local);
        asctime_r(&local, stamp);  // 24 characters and a line end
        WriteAll(stamp, strlen(stamp));
    }

    char line[1024];
    // The message gets what the prefix leaves of the buffer. A line is cut at 1023 characters, and
    // a cut one loses its line end.
    int prefix = snprintf(line, sizeof line, "[%d] ", int(OsThreadId()));
    va_list arguments;
    va_start(arguments, format);
    vsnprintf(line + prefix, sizeof line - prefix, format, arguments);
    va_end(arguments);
    WriteAll(line, strlen(line));
}

// ------------------------------------------------------------- limiter

ZEBLogLimit::~ZEBLogLimit() {
    Flush();
}

void ZEBLogLimit::Print(int level, const char* format, ...) {
    if (level > m_log.GetLevel()) return;
    std::lock_guard lock(m_mutex);
    Message* message = nullptr;
    // Messages are matched by the address of the format string, not by comparing characters.
    for (Message& known : m_messages)
        if (known.format == format) message = &known;
    if (!message) {
        m_messages.push_back(Message{format, level, 0, 0, std::string()});
        message = &m_messages.back();
    }
    // Ten calls with one format give three lines and a count of 7. Flush clears the count but not
    // written, so later repeats are still only counted.
    if (message->written >= FirstFew) {
        ++message->suppressed;
        return;
    }
    char text[1024];
    va_list arguments;
    va_start(arguments, format);
    vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    // The finished text goes through "%s", so percent signs in it are not taken for conversions.
    m_log.Print(level, "%s", text);
    ++message->written;
    message->level = level;
    message->lastText = text;
}

void ZEBLogLimit::Flush() {
    std::lock_guard lock(m_mutex);
    for (Message& message : m_messages) {
        if (message.suppressed == 0) continue;
        // This is the last text written, not the last one suppressed; its line end is cut so that
        // the count follows on the same line.
        std::string text = message.lastText;
        while (!text.empty() && text.back() == '\n') text.pop_back();
        m_log.Print(message.level, "%s ... repeated %llu more times\n", text.c_str(),
                     static_cast<unsigned long long>(message.suppressed));
        message.suppressed = 0;
    }
}
