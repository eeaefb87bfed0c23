// The security settings: the version announced, the security types offered
// and their order, whether viewers that cannot encrypt are let in, and the
// certificate of the X.509 kinds of TLS, made on first start when none is
// configured.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/profile.h"
#include "platform/vsocket_tls.h"
#include "platform/zeblog.h"
#include "server/zebserver.h"
#include "ui/zebproperties.h"

namespace {

std::mutex fingerprintLock;
std::string loadedFingerprint;  // of the certificate in force, for the About box and the notebook

std::string ConfigFolder() {
    const std::string profile = PrfProfilePath();
    return profile.substr(0, profile.rfind('/'));
}

std::string HostName() {
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') return "localhost";
    return host;
}

bool Exists(const std::string& path) {
    struct stat status {};
    return stat(path.c_str(), &status) == 0;
}

// A key others can read is no longer private: it is still used (refusing it
// would lock every viewer out), but the log says so.
void WarnIfReadable(const std::string& keyFile) {
    struct stat status {};
    if (stat(keyFile.c_str(), &status) == 0 && (status.st_mode & 077) != 0)
        theLog.Print(0, "zebproperties : TLS key file %s can be read by other users\n", keyFile.c_str());
}

}  // namespace

std::string zebProperties::CertificateFingerprint() {
    std::lock_guard<std::mutex> lock(fingerprintLock);
    return loadedFingerprint;
}

// The files named by CertificateFile and KeyFile, or the pair in the config
// folder, created on first start. Null (and the X.509 kinds left out) when
// they cannot be read.
std::shared_ptr<const VSocketTlsCredentials> zebProperties::LoadCertificate() {
    std::unique_ptr<char[]> certificateSetting = ReadProfileString("CertificateFile");
    std::unique_ptr<char[]> keySetting = ReadProfileString("KeyFile");
    std::string certificateFile = certificateSetting ? certificateSetting.get() : "";
    std::string keyFile = keySetting ? keySetting.get() : "";
    if (certificateFile.empty() != keyFile.empty()) {
        theLog.Print(0, "zebproperties : CertificateFile and KeyFile must be set together - X.509 TLS not offered\n");
        return nullptr;
    }
    std::string error;
    if (certificateFile.empty()) {
        const std::string folder = ConfigFolder();
        certificateFile = folder + "/tls-certificate.pem";
        keyFile = folder + "/tls-key.pem";
        if (!Exists(certificateFile) && !Exists(keyFile)) {
            if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
                theLog.Print(0, "zebproperties : cannot make %s: %s - X.509 TLS not offered\n", folder.c_str(),
                             strerror(errno));
                return nullptr;
            }
            if (!VSocketTlsCreateSelfSigned(certificateFile, keyFile, HostName(), error)) {
                theLog.Print(0, "zebproperties : cannot create a TLS certificate (%s) - X.509 TLS not offered\n",
                             error.c_str());
                return nullptr;
            }
            theLog.Print(0, "zebproperties : created a self-signed TLS certificate in %s\n", certificateFile.c_str());
        }
    }
    WarnIfReadable(keyFile);
    std::shared_ptr<const VSocketTlsCredentials> credentials =
        VSocketTlsCredentials::Load(certificateFile, keyFile, error);
    if (!credentials) theLog.Print(0, "zebproperties : TLS certificate not loaded (%s) - X.509 TLS not offered\n",
                                   error.c_str());
    return credentials;
}

void zebProperties::LoadSecuritySettings() {
    zebSecuritySettings settings;
    settings.announceOldVersion = ReadProfileInt("AnnounceVersion33", 0) != 0;
    settings.refuseUnencrypted = ReadProfileInt("RefuseUnencrypted", 0) != 0;
    std::unique_ptr<char[]> order = ReadProfileString("SecurityTypes");
    std::string error;
    if (order && !zebParseSecurityOrder(order.get(), settings.order, error))
        theLog.Print(0, "zebproperties : SecurityTypes: %s is not a security type - using %s\n", error.c_str(),
                     zebSecurityOrderText(settings.order).c_str());
    settings.credentials = LoadCertificate();
    const std::string fingerprint = settings.credentials ? settings.credentials->Fingerprint() : "";
    {
        std::lock_guard<std::mutex> lock(fingerprintLock);
        // Said once per certificate, at level 0, so that a user can always
        // compare it with what the viewer shows.
        if (!fingerprint.empty() && fingerprint != loadedFingerprint)
            theLog.Print(0, "zebproperties : TLS certificate SHA-256 fingerprint %s\n", fingerprint.c_str());
        loadedFingerprint = fingerprint;
    }
    m_server->SetSecurity(settings);
}
