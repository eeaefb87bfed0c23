// A self-signed certificate and key for tests that speak TLS, made once per
// test binary (making the key is the slow part) in a folder of its own that
// is removed again at once: the credentials live on in memory.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "platform/vsocket_tls.h"

namespace testsupport {

inline std::shared_ptr<const VSocketTlsCredentials> TestTlsCredentials() {
    static const std::shared_ptr<const VSocketTlsCredentials> credentials = [] {
        char folder[] = "/tmp/quirn-tls-XXXXXX";
        if (!mkdtemp(folder)) return std::shared_ptr<const VSocketTlsCredentials>();
        const std::string certificate = std::string(folder) + "/certificate.pem";
        const std::string key = std::string(folder) + "/key.pem";
        std::string error;
        std::shared_ptr<const VSocketTlsCredentials> loaded;
        if (VSocketTlsCreateSelfSigned(certificate, key, "localhost", error))
            loaded = VSocketTlsCredentials::Load(certificate, key, error);
        unlink(certificate.c_str());
        unlink(key.c_str());
        rmdir(folder);
        return loaded;
    }();
    return credentials;
}

}  // namespace testsupport
