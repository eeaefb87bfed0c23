// The process-wide logger. Every module writes its diagnostics through
// theLog.Print(level, format, ...); a message is written only when its level
// is at most the configured level, and the level test comes before any
// formatting, so disabled tracing costs one comparison.
//
//   theLog.SetLevel(9);
//   theLog.SetFile("quirn.log", false);
//   theLog.SetMode(ZEBLog::ToFile);
//   theLog.Print(0, "quirn : Starting QUIRN...\n");
#pragma once

#include <atomic>
#include <cstdarg>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

class ZEBLog {
public:
    static constexpr int ToDebug = 1;
    static constexpr int ToFile = 2;
    static constexpr int ToConsole = 4;

    ZEBLog() = default;
    virtual ~ZEBLog();
    ZEBLog(const ZEBLog&) = delete;
    ZEBLog& operator=(const ZEBLog&) = delete;

    void SetLevel(int level) { m_level.store(level, std::memory_order_relaxed); }
    void SetFile(const char* fileName, bool append);
    void SetMode(int mode);
    void Print(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));

    int GetLevel() const { return m_level.load(std::memory_order_relaxed); }
    const char* GetFile() const { return m_fileName.empty() ? nullptr : m_fileName.c_str(); }
    bool GetAppend() const { return m_append; }
    bool IsToFile() const { return m_toFile; }
    bool IsToDebug() const { return m_toDebug; }

    // The calendar clock, replaceable by tests that need to cross a second.
    using Clock = time_t (*)();
    void SetClock(Clock clock) { m_clock = clock; }

    // Past this size the file is moved to the backup name and a new one is
    // started.
    static constexpr size_t DefaultMaxFileSize = 8 * 1024 * 1024;
    void SetMaxFileSize(size_t bytes) { m_maxFileSize = bytes; }

private:
    void OpenFile();
    void CloseFile();
    void CloseFileLocked();
    bool OpenFileLocked(bool truncate);
    void MoveToBackupLocked();
    void WriteAll(const char* text, size_t length);
    void WriteFile(const char* text, size_t length);

    bool m_toFile = false;
    bool m_toDebug = false;
    bool m_toConsole = false;
    std::atomic<int> m_level{0};
    int m_file = 0;
    std::string m_fileName;
    std::string m_filePath;  // where m_fileName lands: a relative name goes to the state folder
    bool m_append = false;
    std::atomic<time_t> m_lastLogTime{0};
    Clock m_clock = nullptr;
    std::mutex m_fileMutex;  // the file handle, its size and the roll-over
    size_t m_fileSize = 0;
    size_t m_maxFileSize = DefaultMaxFileSize;
};

extern ZEBLog theLog;

// Bounds the lines one outside party (a viewer's connection) can cause: each
// message, told apart by its format text, is written the first few times;
// later ones are only counted, and Flush (or destruction) writes the count
// in one "... repeated N more times" line.
class ZEBLogLimit {
public:
    static constexpr unsigned FirstFew = 3;

    explicit ZEBLogLimit(ZEBLog& log = theLog) : m_log(log) {}
    ~ZEBLogLimit();
    ZEBLogLimit(const ZEBLogLimit&) = delete;
    ZEBLogLimit& operator=(const ZEBLogLimit&) = delete;

    void Print(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
    void Flush();

private:
    struct Message {
        const char* format;
        int level;
        unsigned written;
        unsigned long long suppressed;
        std::string lastText;
    };
    ZEBLog& m_log;
    std::mutex m_mutex;
    std::vector<Message> m_messages;
};
