// The security settings as the settings store reads them: the certificate
// made on first start (a key only its owner can read, never in the log),
// its fingerprint at level 0, the files an administrator names instead, and
// the keys that choose the version and the types offered.
#include "ui/zebproperties.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "platform/msgbox.h"
#include "platform/profile.h"
#include "platform/vsocket_tls.h"
#include "server/zebserver.h"
#include "tests/support/logcapture.h"

namespace {

// Drops each box instead of showing it, because no test here looks at one.
void IgnoreBox(const std::string&, const std::string&, MsgBoxKind) {}

// A file that cannot be opened gives an empty string, not an error.
std::string ReadText(const std::string& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

class SecuritySettingsTest : public testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the unique name over the X characters, so the pattern must be a writable
        // array and not a pointer to a literal.
        char pattern[] = "/tmp/quirn-security-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_folder = pattern;
        // Both variables must point into the temporary folder before a profile is written or
        // loaded, since PrfProfilePath and PrfMachineProfilePath are worked out from them.
        setenv("XDG_CONFIG_HOME", m_folder.c_str(), 1);
        setenv("XDG_CONFIG_DIRS", (m_folder + "/machine").c_str(), 1);
        SetMessageBoxHandler(IgnoreBox);
    }
    void TearDown() override {
        SetMessageBoxHandler(nullptr);
        unsetenv("XDG_CONFIG_HOME");
        unsetenv("XDG_CONFIG_DIRS");
        ASSERT_EQ(system(("rm -rf " + m_folder).c_str()), 0);
    }
    // No listener and no password needed, so loading touches nothing else.
    void WriteProfile(const std::string& text) {
        // The result is ignored: a test may call this again, when the folder is already there.
        // Opening the stream truncates the file, so each call replaces the whole profile.
        mkdir((m_folder + "/quirn").c_str(), 0700);
        std::ofstream(PrfProfilePath()) << "[QX_QUIRND]\nSocketConnect=0\nHTTPConnect=0\nAuthRequired=0\n" << text;
    }
    void WriteMachineProfile(const std::string& text) {
        // mkdir makes one level at a time, so the parent has to come first.
        mkdir((m_folder + "/machine").c_str(), 0700);
        mkdir((m_folder + "/machine/quirn").c_str(), 0700);
        std::ofstream(PrfMachineProfilePath()) << "[QX_QUIRND]\n" << text;
    }
    // Goes through one complete start with a new server and store. The settings are returned by
    // value and hold the credentials by shared pointer, so they outlive both objects.
    zebSecuritySettings Load() {
        zebServer server;
        zebProperties properties;
        properties.Init(&server);
        return server.Security();
    }
    std::string m_folder;
};

TEST_F(SecuritySettingsTest, FirstStartMakesACertificateWhoseKeyStaysPrivate) {
    WriteProfile("");
    const std::string key = m_folder + "/quirn/tls-key.pem";
    std::string fingerprint;
    {
        LogCapture log(10);
        const zebSecuritySettings settings = Load();
        ASSERT_TRUE(settings.credentials);
        fingerprint = settings.credentials->Fingerprint();
        // 32 digest bytes at two hexadecimal digits each, plus a separator between neighbours: 64
        // + 31 = 95 characters.
        EXPECT_EQ(fingerprint.size(), 32u * 3 - 1);
        EXPECT_EQ(zebProperties::CertificateFingerprint(), fingerprint);
        const std::string text = log.Text();
        EXPECT_NE(text.find("TLS certificate SHA-256 fingerprint " + fingerprint + "\n"), std::string::npos);
        // Not one line of the key's body, nor its armour, at any level.
        EXPECT_EQ(text.find("PRIVATE KEY"), std::string::npos);
        std::istringstream keyLines(ReadText(key));
        for (std::string line; std::getline(keyLines, line);) {
            // An empty line is found in any text, and a short last line could match by chance, so
            // only lines long enough to be telling are searched for.
            if (line.size() <= 16) continue;
            EXPECT_EQ(text.find(line), std::string::npos) << line;
        }
    }
    struct stat status {};
    ASSERT_EQ(stat(key.c_str(), &status), 0);
    // The mask drops the file type bits and leaves the permissions alone.
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    ASSERT_EQ(stat((m_folder + "/quirn/tls-certificate.pem").c_str(), &status), 0);

    // The next start uses the same pair.
    EXPECT_EQ(Load().credentials->Fingerprint(), fingerprint);
}

TEST_F(SecuritySettingsTest, NamedFilesReplaceTheMadeOnesAndMustComeInPairs) {
    const std::string certificate = m_folder + "/own-certificate.pem";
    const std::string key = m_folder + "/own-key.pem";
    std::string error;
    // The pair is made outside the quirn folder, so that a key appearing there later could only
    // come from the store.
    ASSERT_TRUE(VSocketTlsCreateSelfSigned(certificate, key, "viewer.example", error)) << error;
    const std::string expected = VSocketTlsCredentials::Load(certificate, key, error)->Fingerprint();

    WriteProfile("CertificateFile=" + certificate + "\nKeyFile=" + key + "\n");
    EXPECT_EQ(Load().credentials->Fingerprint(), expected);
    struct stat status {};
    // With both files named, LoadCertificate skips its default pair, so no key may have been made
    // in the config folder.
    EXPECT_NE(stat((m_folder + "/quirn/tls-key.pem").c_str(), &status), 0);

    LogCapture log(0);
    WriteProfile("CertificateFile=" + certificate + "\n");
    EXPECT_FALSE(Load().credentials);
    EXPECT_NE(log.Text().find("CertificateFile and KeyFile must be set together"), std::string::npos);
    // Both keys are set, so the pair check passes and the refusal comes from loading the file
    // itself.
    WriteProfile("CertificateFile=" + key + "\nKeyFile=" + key + "\n");  // a key is no certificate
    EXPECT_FALSE(Load().credentials);
    // The fingerprint is static and outlives each store; a failed load must replace the earlier
    // value with an empty one.
    EXPECT_EQ(zebProperties::CertificateFingerprint(), "");
}

TEST_F(SecuritySettingsTest, KeysChooseVersionOrderAndRefusal) {
    WriteProfile("");
    zebSecuritySettings settings = Load();
    EXPECT_FALSE(settings.announceOldVersion);
    EXPECT_FALSE(settings.refuseUnencrypted);
    // The order is compared with that of a default-constructed object, so this holds whatever the
    // default list is.
    EXPECT_EQ(settings.order, zebSecuritySettings().order);

    // RefuseUnencrypted is the administrator's: the machine file wins.
    WriteProfile("AnnounceVersion33=1\nSecurityTypes=258, 2\nRefuseUnencrypted=0\n");
    WriteMachineProfile("RefuseUnencrypted=1\n");
    settings = Load();
    EXPECT_TRUE(settings.announceOldVersion);
    EXPECT_TRUE(settings.refuseUnencrypted);
    EXPECT_EQ(settings.order, (std::vector<uint32_t>{258, 2}));

    LogCapture log(0);
    // One unknown number discards the whole list: the valid 258 before it is not kept either, and
    // the default order stays in force.
    WriteProfile("SecurityTypes=258,999\n");
    EXPECT_EQ(Load().order, zebSecuritySettings().order);
    EXPECT_NE(log.Text().find("SecurityTypes: 999 is not a security type - using 261,258,260,257,2,1\n"),
              std::string::npos);
}

}  // namespace
