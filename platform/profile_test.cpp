/*
 * Checks the profile functions against real files in a temporary folder that each test gets for
 * itself. The fixture points XDG_CONFIG_HOME at that folder, so PrfProfilePath and everything
 * built on it stay away from the user's own profile. Tests either write INI text by hand and read
 * it through the API, or write through the API and inspect the resulting file. Because the
 * environment belongs to the whole process, these tests must not run in parallel threads.
 */
#include "platform/profile.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

const char* const kApp = "QX_QUIRND";

class ProfileTest : public testing::Test {
protected:
    void SetUp() override {
        // A writable array, since mkdtemp replaces the X characters in place.
        char pattern[] = "/tmp/quirn-profile-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_folder = pattern;
        // Saved because one test redirects HOME, and TearDown has to put it back for the tests
        // that follow.
        if (const char* home = getenv("HOME")) m_home = home;
        setenv("XDG_CONFIG_HOME", (m_folder + "/config").c_str(), 1);
    }
    void TearDown() override {
        unsetenv("XDG_CONFIG_HOME");
        setenv("HOME", m_home.c_str(), 1);
        std::filesystem::remove_all(m_folder);
    }
    void WriteFile(const std::string& text) {
        std::filesystem::create_directories(m_folder + "/config/quirn");
        // The stream is a temporary that closes at the end of the statement, so the text is in the
        // file before a test reads it.
        std::ofstream(PrfProfilePath()) << text;
    }
    std::string ReadFile() {
        std::ifstream file(PrfProfilePath());
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }
    std::string String(const char* key) {
        // Longer values would be cut to 63 characters, so texts compared through this helper must
        // stay below that.
        char buffer[64];
        PrfQueryProfileString(kApp, key, "", buffer, sizeof buffer);
        return buffer;
    }

    std::string m_folder;
    std::string m_home;
};

TEST_F(ProfileTest, LivesUnderTheConfigFolder) {
    EXPECT_EQ(PrfProfilePath(), m_folder + "/config/quirn/quirn.ini");
    setenv("XDG_CONFIG_HOME", "relative/path", 1);  // invalid, so ignored
    // With the relative path ignored, the location falls back to .config under HOME, which is
    // therefore moved into the test folder as well.
    setenv("HOME", m_folder.c_str(), 1);
    EXPECT_EQ(PrfProfilePath(), m_folder + "/.config/quirn/quirn.ini");
}

TEST_F(ProfileTest, MissingFileAndKeysGiveDefaults) {
    EXPECT_EQ(PrfQueryProfileInt(kApp, "PortNumber", 5900), 5900);
    char buffer[16];
    // Nine characters of the default plus the terminating zero make 10.
    EXPECT_EQ(PrfQueryProfileString(kApp, "LogFilename", "quirn.log", buffer, sizeof buffer), 10u);
    EXPECT_STREQ(buffer, "quirn.log");
    uint8_t data[8];
    size_t size = sizeof data;
    EXPECT_FALSE(PrfQueryProfileData(kApp, "Password", data, &size));
}

TEST_F(ProfileTest, ReadsIntegersOnlyFromDecimalText) {
    // The same key under another section must not leak into this one, and the blanks around
    // PortNumber and its value must be trimmed. Big is one above the largest 32-bit integer.
    WriteFile("[Other]\nPortNumber=1\n[QX_QUIRND]\n; a comment\n"
              " PortNumber = 5901 \nNegative=-1\nBig=2147483648\nWord=abc\nTrailing=12x\nEmpty=\n");
    EXPECT_EQ(PrfQueryProfileInt(kApp, "PortNumber", 0), 5901);
    EXPECT_EQ(PrfQueryProfileInt(kApp, "Negative", 0), -1);
    for (const char* key : {"Big", "Word", "Trailing", "Empty", "Missing"}) {
        EXPECT_EQ(PrfQueryProfileInt(kApp, key, 77), 77) << key;
    }
    EXPECT_EQ(PrfQueryProfileInt("Other", "PortNumber", 0), 1);
}

TEST_F(ProfileTest, WritesAtomicallyPrivatelyAndKeepsTheRest) {
    // The doubled LogLevel shows that a write replaces the first line and drops the second, while
    // the equal key in the other section stays at 3.
    WriteFile("# kept\n[Other]\nLogLevel=3\n\n[QX_QUIRND]\nLogLevel=1\nLogLevel=2\n\n[Last]\nx=y\n");
    ASSERT_TRUE(PrfWriteProfileString(kApp, "LogLevel", "9"));
    ASSERT_TRUE(PrfWriteProfileString(kApp, "AuthHosts", "+127.0.0.1:-"));
    // AuthHosts is new, so it goes right after the last key of its section and before the blank
    // line.
    EXPECT_EQ(ReadFile(), "# kept\n[Other]\nLogLevel=3\n\n[QX_QUIRND]\nLogLevel=9\nAuthHosts=+127.0.0.1:-\n\n"
                          "[Last]\nx=y\n");
    struct stat status{};
    ASSERT_EQ(stat(PrfProfilePath().c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    // No temporary files stay behind.
    int entries = 0;
    for (auto& entry : std::filesystem::directory_iterator(m_folder + "/config/quirn")) {
        (void)entry;
        ++entries;
    }
    // A leftover temporary file would raise this count to two.
    EXPECT_EQ(entries, 1);
    ASSERT_TRUE(PrfWriteProfileString(kApp, "LogLevel", nullptr));
    // The default comes back, so the deletion worked and the LogLevel of the other section was not
    // picked up.
    EXPECT_EQ(PrfQueryProfileInt(kApp, "LogLevel", -5), -5);
}

TEST_F(ProfileTest, CreatesFolderSectionAndFile) {
    // Several levels of this path do not exist yet, so the write has to create them all.
    setenv("XDG_CONFIG_HOME", (m_folder + "/deep/er/config").c_str(), 1);
    ASSERT_TRUE(PrfWriteProfileString(kApp, "SocketConnect", "0"));
    EXPECT_EQ(ReadFile(), "[QX_QUIRND]\nSocketConnect=0\n");
    EXPECT_EQ(PrfQueryProfileInt(kApp, "SocketConnect", 1), 0);
}

TEST_F(ProfileTest, TextRoundTripsThroughOneLine) {
    // Each text strains a different storage rule: empty, unchanged, backslash, line breaks, blanks
    // at the ends, surrounding quotes, separators within the value, and a backslash followed by n
    // that must not turn into a line break.
    const char* texts[] = {"", "plain", "back\\slash", "two\nlines\r\n", " blanks around ", "\"quoted\"",
                           "a=b; c # d", "C:\\new"};
    for (const char* text : texts) {
        ASSERT_TRUE(PrfWriteProfileString(kApp, "Text", text));
        EXPECT_EQ(String("Text"), text) << text;
        EXPECT_EQ(PrfQueryProfileInt(kApp, "After", 4), 4);
    }
    char small[4];
    // The last text of the loop is still stored, and four bytes hold its first three characters
    // and the zero.
    EXPECT_EQ(PrfQueryProfileString(kApp, "Text", "", small, sizeof small), 4u);  // cut to fit
    EXPECT_STREQ(small, "C:\\");
}

TEST_F(ProfileTest, DataIsHexadecimal) {
    const uint8_t stored[8] = {0x31, 0xbd, 0xad, 0x76, 0x67, 0x3e, 0x72, 0x23};
    ASSERT_TRUE(PrfWriteProfileData(kApp, "Password", stored, sizeof stored));
    EXPECT_NE(ReadFile().find("Password=31C10CAB7D1885D6\n"), std::string::npos);
    uint8_t data[8] = {};
    size_t size = sizeof data;
    ASSERT_TRUE(PrfQueryProfileData(kApp, "Password", data, &size));
    EXPECT_EQ(size, 8u);
    EXPECT_EQ(memcmp(data, stored, 8), 0);

    // In turn, 15 digits leave half a byte, zz is not hexadecimal, and 18 digits make nine bytes
    // for a buffer of eight.
    for (const char* bad : {"31BDAD76673E722", "31BDAD76673E72zz", "31C10CAB7D1885D600"}) {
        WriteFile(std::string("[QX_QUIRND]\nPassword=") + bad + "\n");
        // The size is both input and output, so it is set to the buffer's capacity before each
        // read.
        size = sizeof data;
        EXPECT_FALSE(PrfQueryProfileData(kApp, "Password", data, &size)) << bad;
    }
    WriteFile("[QX_QUIRND]\nPassword=310972863f04e5f7\n");  // lower case as a person may type it
    size = sizeof data;
    EXPECT_TRUE(PrfQueryProfileData(kApp, "Password", data, &size));
}

}  // namespace
