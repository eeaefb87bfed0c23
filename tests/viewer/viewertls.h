// The test viewer's TLS client, made with GnuTLS on the viewer's own socket
// and sharing nothing with the server: anonymous, or expecting a
// certificate whose SHA-256 fingerprint it reports for the test to compare.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <sys/types.h>

namespace viewer {

class ViewerTls {
public:
    // What viewers in the field commonly offer: anonymous Diffie-Hellman of
    // both kinds over TLS 1.2, or TLS 1.2 and 1.3 with a certificate.
    static const char* DefaultPriorities(bool anonymous);

    ~ViewerTls();
    // Runs the handshake on the connected socket within the time; null with
    // the reason in error.
    static std::unique_ptr<ViewerTls> Start(int socket, bool anonymous, const std::string& priorities, int timeoutMs,
                                            std::string& error);

    // Like send and recv; recv waits for the socket itself (poll first).
    ssize_t Send(const void* bytes, size_t length);
    ssize_t Recv(void* bytes, size_t length);
    // Decrypted bytes waiting, which a poll on the socket does not see.
    size_t Pending() const;
    // Asks for a new handshake on the running session (TLS 1.2), as a
    // viewer trying renegotiation would; false when the server refuses.
    bool Renegotiate();
    const std::string& Fingerprint() const { return m_fingerprint; }
    const std::string& Version() const { return m_version; }

private:
    ViewerTls() = default;
    void* m_session = nullptr;  // gnutls_session_t
    void* m_credentials = nullptr;
    bool m_anonymous = true;
    std::string m_fingerprint;
    std::string m_version;
};

}  // namespace viewer
