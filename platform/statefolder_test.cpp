/*
 * Checks where state files and the log end up, using real folders under a throwaway root in /tmp.
 * The fixture points HOME and the working folder into that root before each test, so the default
 * paths resolve inside it, and puts both back afterwards. One test calls the path functions
 * directly; the other reaches them through ZEBLog and reads the written file back.
 */
#include "platform/statefolder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "platform/zeblog.h"

namespace {

// A private HOME and working folder; XDG_STATE_HOME as each test sets it.
class StateFolderTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/quirn-state-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_root = pattern;
        std::filesystem::create_directories(m_root + "/home");
        std::filesystem::create_directories(m_root + "/cwd");
        Remember("HOME");
        Remember("XDG_STATE_HOME");
        setenv("HOME", (m_root + "/home").c_str(), 1);
        unsetenv("XDG_STATE_HOME");
        // Kept so that TearDown can step out of m_root before it deletes that tree.
        m_previousFolder = std::filesystem::current_path();
        std::filesystem::current_path(m_root + "/cwd");
    }
    void TearDown() override {
        std::filesystem::current_path(m_previousFolder);
        for (auto& [name, value] : m_saved) {
            if (value.first) setenv(name.c_str(), value.second.c_str(), 1);
            else unsetenv(name.c_str());
        }
        std::filesystem::remove_all(m_root);
    }
    void Remember(const std::string& name) {
        const char* value = getenv(name.c_str());
        // Unset and empty are kept apart: an unset variable is stored as {false, ""}, and TearDown
        // then unsets it instead of leaving it set to an empty string.
        m_saved[name] = {value != nullptr, value ? value : ""};
    }
    static mode_t ModeOf(const std::string& path) {
        struct stat status{};
        // The mask drops the file-type bits, so a folder's 040700 compares as 0700. A path that
        // stat cannot reach gives 0, which fails the mode checks below.
        return stat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
    }
    static std::string ReadFile(const std::string& path) {
        std::ifstream in(path);
        std::stringstream content;
        content << in.rdbuf();
        return content.str();
    }

    std::string m_root;
    std::filesystem::path m_previousFolder;
    std::map<std::string, std::pair<bool, std::string>> m_saved;
};

TEST_F(StateFolderTest, RelativeNamesGoToThePrivateStateFolder) {
    struct Case {
        const char* stateHome;  // null: unset
        std::string expectedFolder;
    };
    // All three cases expect the same folder. The first creates it, so the other two also show
    // that MakeFolders accepts levels that exist already.
    const Case cases[] = {
        {nullptr, m_root + "/home/.local/state/quirn"},
        {"relative/state", m_root + "/home/.local/state/quirn"},  // invalid, ignored
        {"", m_root + "/home/.local/state/quirn"},
    };
    for (const Case& test : cases) {
        if (test.stateHome) setenv("XDG_STATE_HOME", test.stateHome, 1);
        else unsetenv("XDG_STATE_HOME");
        EXPECT_EQ(StateFilePath("quirn.log"), test.expectedFolder + "/quirn.log");
        EXPECT_EQ(ModeOf(test.expectedFolder), 0700u);
    }
    std::string explicitState = m_root + "/state";
    setenv("XDG_STATE_HOME", explicitState.c_str(), 1);
    // A search from the end that may start only at position 0 is a prefix test: it gives 0 when
    // the path begins with the folder.
    EXPECT_EQ(StateFilePath("logs/q.log").rfind(explicitState + "/quirn/", 0), 0u);
    EXPECT_EQ(ModeOf(explicitState + "/quirn"), 0700u);
    EXPECT_EQ(StateFilePath("/var/tmp/elsewhere.log"), "/var/tmp/elsewhere.log");
    EXPECT_EQ(StateFilePath(""), "");
}

TEST_F(StateFolderTest, LogWithDefaultNameLandsInStateFolderAbsoluteNameIsKept) {
    std::string stateHome = m_root + "/state";
    setenv("XDG_STATE_HOME", stateHome.c_str(), 1);
    {
        // The inner scope destroys the log before the test reads its file.
        ZEBLog log;
        log.SetFile("quirn.log", false);
        log.SetMode(ZEBLog::ToFile);
        log.Print(0, "quirn : Starting QUIRN...\n");
        // The name the profile keeps stays the configured one.
        EXPECT_STREQ(log.GetFile(), "quirn.log");
    }
    EXPECT_NE(ReadFile(stateHome + "/quirn/quirn.log").find("quirn : Starting QUIRN..."), std::string::npos);
    EXPECT_EQ(ModeOf(stateHome + "/quirn"), 0700u);
    // The working folder is where a plain relative open would have put the file.
    EXPECT_FALSE(std::filesystem::exists(m_root + "/cwd/quirn.log"));

    std::string absolute = m_root + "/cwd/chosen.log";
    {
        ZEBLog log;
        log.SetFile(absolute.c_str(), false);
        log.SetMode(ZEBLog::ToFile);
        log.Print(0, "quirn : Starting QUIRN...\n");
    }
    EXPECT_NE(ReadFile(absolute).find("quirn : Starting QUIRN..."), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(stateHome + "/quirn/chosen.log"));
}

}  // namespace
