/*
 * Runs the logger against real files and reads them back. Each test gets a fresh temporary folder
 * and its own ZEBLog at level 5, and a fake clock lets it cross a second without waiting. fakeNow
 * is shared and not reset between tests, so those that depend on the time set it themselves.
 */
#include "platform/zeblog.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

time_t fakeNow = 1000;
time_t FakeClock() { return fakeNow; }

std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

class LogTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name into the pattern, which therefore has to be a writable
        // array.
        char pattern[] = "/tmp/zeblog-XXXXXX";
        m_dir = mkdtemp(pattern);
        m_file = m_dir + "/quirn.log";
        m_log.SetClock(FakeClock);
        m_log.SetLevel(5);
    }
    // The log may still have its file open here; POSIX allows removing an open file, and m_log
    // closes it when the fixture is destroyed.
    void TearDown() override { std::filesystem::remove_all(m_dir); }

    // On a fresh log SetFile only stores the name and SetMode opens the file, so a test can put
    // older files in place beforehand.
    void Open(bool append) {
        m_log.SetFile(m_file.c_str(), append);
        m_log.SetMode(ZEBLog::ToFile);
    }
    // Message lines begin with the thread id in brackets and stamps with a weekday name, so the
    // first character tells them apart.
    size_t StampLines() {
        std::string content = ReadFile(m_file);
        size_t count = 0;
        std::istringstream lines(content);
        for (std::string line; std::getline(lines, line);)
            if (!line.empty() && line[0] != '[') ++count;
        return count;
    }

    std::string m_dir;
    std::string m_file;
    ZEBLog m_log;
};

TEST_F(LogTest, NewFileMovesOldOneToBackupReplacingOlderBackup) {
    // Both files exist beforehand, so the test sees that the backup is replaced rather than
    // extended.
    std::ofstream(m_file + ".bak") << "oldest\n";
    std::ofstream(m_file) << "previous run\n";
    Open(false);
    m_log.Print(0, "quirn : Starting QUIRN...\n");
    EXPECT_EQ(ReadFile(m_file + ".bak"), "previous run\n");
    EXPECT_NE(ReadFile(m_file).find("] quirn : Starting QUIRN...\n"), std::string::npos);
    EXPECT_EQ(ReadFile(m_file).find("previous run"), std::string::npos);
}

TEST_F(LogTest, AppendKeepsOldContents) {
    std::ofstream(m_file) << "previous run\n";
    Open(true);
    m_log.Print(0, "next\n");
    std::string content = ReadFile(m_file);
    // Searching backwards from position 0 can match only at the start, so this tests the prefix.
    EXPECT_EQ(content.rfind("previous run\n", 0), 0u);
    EXPECT_NE(content.find("next\n"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(m_file + ".bak"));
}

TEST_F(LogTest, OneTimeStampPerSecondInCtimeForm) {
    Open(false);
    fakeNow = 5000;
    m_log.Print(0, "a\n");
    // Falls in the same second as the line before and must add no stamp; the step to 5001 brings
    // the second one.
    m_log.Print(0, "b\n");
    EXPECT_EQ(StampLines(), 1u);
    fakeNow = 5001;
    m_log.Print(0, "c\n");
    EXPECT_EQ(StampLines(), 2u);
    std::string first = ReadFile(m_file).substr(0, ReadFile(m_file).find('\n'));
    EXPECT_EQ(first.size(), 24u) << first;
}

TEST_F(LogTest, LevelAboveCurrentWritesNothingNotEvenAStamp) {
    Open(false);
    fakeNow = 7000;
    m_log.Print(6, "hidden %s\n", "text");
    // An empty file shows that the level test comes before the stamp as well as before the
    // message.
    EXPECT_EQ(ReadFile(m_file), "");
    m_log.SetLevel(6);
    m_log.Print(6, "shown\n");
    EXPECT_NE(ReadFile(m_file).find("shown"), std::string::npos);
}

TEST_F(LogTest, LongMessageIsCutSoTheLineHas1023Characters) {
    Open(false);
    fakeNow = 8000;
    m_log.Print(0, "%s", std::string(3000, 'x').c_str());
    std::string content = ReadFile(m_file);
    // Skips the stamp, which has no bracket. What remains fills the 1024-byte buffer less its
    // terminating zero.
    std::string line = content.substr(content.find('['));
    EXPECT_EQ(line.size(), 1023u);
    EXPECT_EQ(line.substr(0, 1), "[");
}

TEST_F(LogTest, ArgumentsAreWrittenLiterally) {
    Open(false);
    m_log.Print(0, "zebclient : host %s\n", "evil%n%s%x.example");
    // The percent sequences arrive as an argument and must come out unchanged, not be read as a
    // format.
    EXPECT_NE(ReadFile(m_file).find("zebclient : host evil%n%s%x.example\n"), std::string::npos);
}

TEST_F(LogTest, LinesCarryTheKernelThreadId) {
    Open(false);
    m_log.Print(0, "x\n");
    std::string expected = "[" + std::to_string(gettid()) + "] x\n";
    EXPECT_NE(ReadFile(m_file).find(expected), std::string::npos);
}

TEST_F(LogTest, OpenFailureFallsBackToStandardError) {
    m_log.SetFile((m_dir + "/missing/dir/quirn.log").c_str(), false);
    // Capturing starts before SetMode, because that call tries to open the file and reports the
    // failure.
    testing::internal::CaptureStderr();
    m_log.SetMode(ZEBLog::ToFile);
    std::string error = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(m_log.IsToFile());
    EXPECT_TRUE(m_log.IsToDebug());
    EXPECT_NE(error.find("Error opening log file " + m_dir + "/missing/dir/quirn.log\n"), std::string::npos);
}

TEST_F(LogTest, NoFileNameReportsError) {
    testing::internal::CaptureStderr();
    m_log.SetMode(ZEBLog::ToFile);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Error opening log file\n"), std::string::npos);
}

TEST_F(LogTest, SwitchingFileOffClosesIt) {
    Open(false);
    m_log.SetMode(0);
    // With mode 0 no output is left, so this line goes nowhere.
    m_log.Print(0, "gone\n");
    EXPECT_EQ(ReadFile(m_file).find("gone"), std::string::npos);
}

}  // namespace
