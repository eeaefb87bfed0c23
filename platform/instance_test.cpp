#include "platform/instance.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

namespace {

class RuntimeFolderTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/quirn-instance-XXXXXX";
        m_dir = mkdtemp(pattern);
        setenv("XDG_RUNTIME_DIR", m_dir.c_str(), 1);
    }
    void TearDown() override {
        unsetenv("XDG_RUNTIME_DIR");
        std::filesystem::remove_all(m_dir);
    }
    std::string Folder() const { return m_dir + "/quirn"; }
    std::string m_dir;
};

// Another user's uid; root (as the tests run in CI) may hand a folder to it.
constexpr uid_t Nobody = 65534;

void MakeFolder(const std::string& path, mode_t mode) {
    std::filesystem::create_directory(path);
    chmod(path.c_str(), mode);
}

TEST_F(RuntimeFolderTest, OnlyAPrivateFolderOfOursIsFitForUse) {
    struct Case {
        const char* name;
        std::function<void(const std::string& folder)> make;
        FolderFault fault;
        const char* said;  // in the message, after the folder's name
    };
    const Case cases[] = {
        {"private", [](const std::string& folder) { MakeFolder(folder, 0700); }, FolderFault::None, ""},
        {"open to the group", [](const std::string& folder) { MakeFolder(folder, 0750); }, FolderFault::OpenToOthers,
         "is open to other users (mode 0750)"},
        {"open to all", [](const std::string& folder) { MakeFolder(folder, 0755); }, FolderFault::OpenToOthers,
         "is open to other users (mode 0755)"},
        {"another user's",
         [](const std::string& folder) {
             MakeFolder(folder, 0700);
             ASSERT_EQ(chown(folder.c_str(), Nobody, Nobody), 0);
         },
         FolderFault::NotOurs, "is not ours: it belongs to user 65534"},
        {"a symbolic link to a private folder",
         [](const std::string& folder) {
             MakeFolder(folder + "-elsewhere", 0700);
             std::filesystem::create_directory_symlink(folder + "-elsewhere", folder);
         },
         FolderFault::NotAFolder, "is not a folder"},
        {"a file", [](const std::string& folder) { std::ofstream(folder) << "x"; }, FolderFault::NotAFolder,
         "is not a folder"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        if (test.fault == FolderFault::NotOurs && geteuid() != 0) continue;  // needs root to give it away
        std::filesystem::remove_all(Folder());
        test.make(Folder());
        EXPECT_EQ(CheckPrivateFolder(Folder()), test.fault);
        const std::string problem = RuntimeDirProblem();
        if (test.fault == FolderFault::None) {
            EXPECT_EQ(problem, "");
            EXPECT_EQ(RuntimeDir(), Folder());
            continue;
        }
        EXPECT_NE(problem.find(Folder() + " " + test.said), std::string::npos) << problem;
        EXPECT_NE(problem.find("Remove it, or set XDG_RUNTIME_DIR"), std::string::npos) << problem;
        EXPECT_EQ(RuntimeDir(), "");
        InstanceLock lock;
        EXPECT_EQ(lock.Acquire(), InstanceLock::Failed);
        // Refused, not mended: what is there stays as it was.
        EXPECT_EQ(CheckPrivateFolder(Folder()), test.fault);
    }
}

TEST_F(RuntimeFolderTest, MissingFolderIsMadeAndOneThatCannotBeIsExplained) {
    EXPECT_EQ(CheckPrivateFolder(Folder()), FolderFault::Missing);
    EXPECT_EQ(RuntimeDirProblem(), "");
    EXPECT_EQ(CheckPrivateFolder(Folder()), FolderFault::None);

    setenv("XDG_RUNTIME_DIR", (m_dir + "/absent").c_str(), 1);
    const std::string problem = RuntimeDirProblem();
    EXPECT_NE(problem.find("The folder " + m_dir + "/absent/quirn cannot be created"), std::string::npos) << problem;
}

}  // namespace
