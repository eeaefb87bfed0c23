// TLS under a connection's byte stream, made with GnuTLS: the server side
// that the security types with encryption start once they are agreed, the
// client side for outgoing connections and tests, and the certificate and
// key the X.509 kinds present. After the handshake the session is the
// socket's layer (VSocketLayer), so everything above reads and writes the
// socket as before.
//
//   std::string error;
//   auto credentials = VSocketTlsCredentials::Load(certificateFile, keyFile, error);
//   if (VSocketTlsStartServer(*socket, credentials.get(), deadline, error)) ... // encrypted from here
//
// Only TLS 1.2 and 1.3 are spoken, with AEAD ciphers where a certificate is
// presented. The anonymous kind has no certificate and so no TLS 1.3 (which
// has no anonymous key exchange): it runs TLS 1.2 with anonymous ephemeral
// Diffie-Hellman (see the priorities in vsocket_tls.cpp).
#pragma once

#include <memory>
#include <string>

#include "platform/vsocket.h"

// A certificate and its private key, loaded once and shared by every
// connection; read-only after Load, so any thread may use it.
class VSocketTlsCredentials {
public:
    ~VSocketTlsCredentials();
    VSocketTlsCredentials(const VSocketTlsCredentials&) = delete;
    VSocketTlsCredentials& operator=(const VSocketTlsCredentials&) = delete;

    // Reads both PEM files; null with the reason in error. The reason never
    // quotes the key.
    static std::shared_ptr<const VSocketTlsCredentials> Load(const std::string& certificateFile,
                                                             const std::string& keyFile, std::string& error);
    // The certificate's SHA-256 fingerprint, as colon-separated hex pairs.
    const std::string& Fingerprint() const { return m_fingerprint; }
    void* Handle() const { return m_credentials; }

private:
    VSocketTlsCredentials() = default;
    void* m_credentials = nullptr;  // gnutls_certificate_credentials_t
    std::string m_fingerprint;
};

// Makes a new ECDSA P-256 key and a self-signed certificate for the host
// name (valid for ten years), and writes them as PEM: the key with mode
// 0600 from its creation on, the certificate readable by all. Neither file
// may exist yet. False with the reason in error.
bool VSocketTlsCreateSelfSigned(const std::string& certificateFile, const std::string& keyFile,
                                const std::string& hostName, std::string& error);

// Runs the server side of the handshake on the connection, anonymous when
// credentials is null, with the certificate otherwise. The whole handshake
// must end by the deadline. On success the socket carries TLS from now on.
bool VSocketTlsStartServer(VSocket& socket, const VSocketTlsCredentials* credentials, VSocketLayer::Deadline deadline,
                           std::string& error);

// The client side: anonymous, or expecting a certificate. The certificate
// is not checked against any authority here; its SHA-256 fingerprint is
// stored in fingerprint for the caller to compare with the one it trusts.
bool VSocketTlsStartClient(VSocket& socket, bool anonymous, VSocketLayer::Deadline deadline,
                           std::string& fingerprint, std::string& error);

// The priority strings of the two kinds, for the client side of tests.
const char* VSocketTlsPriorities(bool anonymous);
