/*
 * Puts a GnuTLS session between a connected socket and the code that reads and writes it. The two
 * start functions create a session, give it priorities and credentials, and wrap it in a TlsLayer,
 * whose callbacks move the encrypted bytes over the socket's descriptor. The layer is handed to
 * the socket only after its handshake succeeds, and from then on it owns the session. Credentials
 * are shared between connections: process-wide ones for anonymous and client use, and a loaded
 * certificate and key for a server with a certificate. A separate path makes such a pair and
 * writes it to disk for a later load.
 */
#include "platform/vsocket_tls.h"

#include <fcntl.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <mutex>

#include "platform/zeblog.h"

namespace {

// TLS 1.2 and 1.3 only, AEAD ciphers with a certificate. TLS 1.3 has no
// anonymous key exchange, so the anonymous kind is TLS 1.2: Diffie-Hellman
// over the standard groups with AES-GCM first, then the elliptic-curve
// exchange, which TLS defines with AES-CBC and HMAC-SHA1 only (and which
// GnuTLS protects with encrypt-then-MAC). A system policy that forbids
// finite-field Diffie-Hellman (/etc/gnutls/config) leaves the second.
constexpr char CertificatePriorities[] =
    "SECURE128:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2:-CIPHER-ALL:+AES-256-GCM:+AES-128-GCM:+CHACHA20-POLY1305:"
    "-MAC-ALL:+AEAD:-KX-ALL:+ECDHE-ECDSA:+ECDHE-RSA:%SERVER_PRECEDENCE";
// Each minus entry empties a category that NORMAL filled, and the plus entries add back the
// permitted algorithms in order of preference. The order matters on the server, because
// %SERVER_PRECEDENCE lets its list win over the client's.
constexpr char AnonymousPriorities[] =
    "NORMAL:-VERS-ALL:+VERS-TLS1.2:-CIPHER-ALL:+AES-256-GCM:+AES-128-GCM:+AES-256-CBC:+AES-128-CBC:-MAC-ALL:"
    "+AEAD:+SHA1:-KX-ALL:+ANON-DH:+ANON-ECDH:%SERVER_PRECEDENCE";

using Deadline = VSocketLayer::Deadline;

// Gives the wait in the form poll takes: -1 for no limit, 0 once the deadline has passed.
// Fractions are cut off, so less than 1 ms left already counts as expired.
int RemainingMs(Deadline deadline) {
    if (deadline == Deadline::max()) return -1;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    // Clamps before narrowing to int. A deadline 30 days away is 2,592,000,000 ms, which does not
    // fit, so it becomes 2,147,483,647 and not a negative number that poll would take as no limit.
    return left <= 0 ? 0 : left > 0x7fffffff ? 0x7fffffff : int(left);
}

// The session and the descriptor under it. The read deadline is the
// reader's alone: only the reading thread pulls from the socket.
class TlsLayer : public VSocketLayer {
public:
    // Takes over the session, but only borrows the descriptor, which must stay open as long as the
    // layer is used. GnuTLS keeps this object's address for the callbacks, so the layer must not
    // be copied or moved.
    TlsLayer(gnutls_session_t session, int handle) : m_session(session), m_handle(handle) {
        gnutls_transport_set_ptr(m_session, this);
        gnutls_transport_set_push_function(m_session, Push);
        gnutls_transport_set_pull_function(m_session, Pull);
    }
    ~TlsLayer() override { gnutls_deinit(m_session); }
    TlsLayer(const TlsLayer&) = delete;
    TlsLayer& operator=(const TlsLayer&) = delete;

    // Runs before the layer is given to the socket, so no reader can be using m_readDeadline yet.
    bool Handshake(Deadline deadline, std::string& error) {
        m_readDeadline = deadline;
        int result;
        // A non-fatal result, such as a warning alert, means the handshake can go on, so it is
        // called again until the time is up. With no deadline RemainingMs gives -1, which keeps
        // the loop going.
        do {
            result = gnutls_handshake(m_session);
        } while (result < 0 && !gnutls_error_is_fatal(result) && RemainingMs(deadline) != 0);
        if (result < 0) {
            error = gnutls_strerror(result);
            return false;
        }
        return true;
    }

    // May send less than asked, since one call fills at most one record: of 40,000 bytes no more
    // than 16,384 go out, and the caller has to send the rest. A result of 0 is reported as -1,
    // like an error.
    long Write(const void* buffer, size_t length) override {
        ssize_t result;
        // GnuTLS keeps an interrupted record and expects the call to be repeated with the same
        // buffer and length.
        do {
            result = gnutls_record_send(m_session, buffer, length);
        } while (result == GNUTLS_E_INTERRUPTED || result == GNUTLS_E_AGAIN);
        return result > 0 ? long(result) : -1;
    }

    // Returns the byte count, 0 when the peer closed the session properly, or -1 on failure,
    // including an expired deadline. Bytes GnuTLS has already decrypted are returned without
    // touching the socket.
    long Read(void* buffer, size_t length, Deadline deadline) override {
        m_readDeadline = deadline;
        for (;;) {
            const ssize_t result = gnutls_record_recv(m_session, buffer, length);
            if (result > 0) return long(result);
            if (result == 0) return 0;
            // A viewer asking for a new handshake gets none: the session
            // it has is the one it agreed to.
            if (result == GNUTLS_E_REHANDSHAKE) {
                theLog.Print(1, "vsocket : renegotiation refused - connection closed\n");
                return -1;
            }
            // The re-handshake request is not fatal, so it has to be caught before this test or
            // the loop would simply continue. Other non-fatal results lead to another receive
            // under the same deadline.
            if (gnutls_error_is_fatal(int(result))) {
                theLog.Print(4, "vsocket : TLS error: %s\n", gnutls_strerror(int(result)));
                return -1;
            }
        }
    }

    gnutls_session_t Session() const { return m_session; }

private:
    static ssize_t Push(gnutls_transport_ptr_t self, const void* data, size_t size) {
        auto* layer = static_cast<TlsLayer*>(self);
        ssize_t sent;
        do {
            // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; without it
            // SIGPIPE could end the process.
            sent = send(layer->m_handle, data, size, MSG_NOSIGNAL);
        } while (sent < 0 && errno == EINTR);
        // GnuTLS reads EAGAIN as "try again", and Write would then loop on a peer that takes no
        // data. ETIMEDOUT is fatal to it, so a send time-out ends the write.
        if (sent < 0) gnutls_transport_set_errno(layer->m_session, errno == EAGAIN ? ETIMEDOUT : errno);
        return sent;
    }

    // Waits no longer than the reader's deadline, however the peer spreads
    // its bytes; the socket's own receive time-out still bounds each wait.
    static ssize_t Pull(gnutls_transport_ptr_t self, void* data, size_t size) {
        auto* layer = static_cast<TlsLayer*>(self);
        for (;;) {
            // Computed anew on every turn, so neither signals nor a peer that sends one byte at a
            // time can extend the total wait.
            const int left = RemainingMs(layer->m_readDeadline);
            pollfd watched{layer->m_handle, POLLIN, 0};
            // Once the deadline has passed, poll is skipped and the read fails as a time-out, even
            // if bytes are waiting.
            const int ready = left == 0 ? 0 : poll(&watched, 1, left);
            if (ready < 0 && errno == EINTR) continue;
            if (ready <= 0) {
                gnutls_transport_set_errno(layer->m_session, ready == 0 ? ETIMEDOUT : errno);
                return -1;
            }
            // A hang-up or socket error also makes poll return a positive number; recv then
            // reports it as 0 or as an error.
            const ssize_t got = recv(layer->m_handle, data, size, 0);
            if (got < 0 && errno == EINTR) continue;
            // As in Push, a receive time-out must not reach GnuTLS as EAGAIN, or Handshake and
            // Read would take it as a reason to retry.
            if (got < 0) gnutls_transport_set_errno(layer->m_session, errno == EAGAIN ? ETIMEDOUT : errno);
            return got;
        }
    }

    gnutls_session_t m_session;
    int m_handle;
    Deadline m_readDeadline = Deadline::max();
};

// One anonymous server credential for the process, with the standard
// Diffie-Hellman groups (no parameters to generate).
gnutls_anon_server_credentials_t AnonymousServerCredentials() {
    // The static is initialised once, even when several connections start together. It is not
    // freed, because sessions keep only a pointer to it.
    static gnutls_anon_server_credentials_t credentials = [] {
        gnutls_anon_server_credentials_t made = nullptr;
        if (gnutls_anon_allocate_server_credentials(&made) == 0)
            gnutls_anon_set_server_known_dh_params(made, GNUTLS_SEC_PARAM_HIGH);
        return made;
    }();
    return credentials;
}

gnutls_anon_client_credentials_t AnonymousClientCredentials() {
    static gnutls_anon_client_credentials_t credentials = [] {
        gnutls_anon_client_credentials_t made = nullptr;
        gnutls_anon_allocate_client_credentials(&made);
        return made;
    }();
    return credentials;
}

// Holds no trusted authorities and no client certificate. It is needed because GnuTLS will not run
// a certificate key exchange without credentials of that type; the server is identified by its
// fingerprint instead.
gnutls_certificate_credentials_t ClientCertificateCredentials() {
    static gnutls_certificate_credentials_t credentials = [] {
        gnutls_certificate_credentials_t made = nullptr;
        gnutls_certificate_allocate_credentials(&made);
        return made;
    }();
    return credentials;
}

// Bytes 0A FF become "0A:FF". The four-character buffer just holds a colon, two digits and the
// terminator.
std::string HexPairs(const unsigned char* bytes, size_t size) {
    std::string text;
    char pair[4];
    for (size_t i = 0; i < size; ++i) {
        snprintf(pair, sizeof pair, i == 0 ? "%02X" : ":%02X", bytes[i]);
        text += pair;
    }
    return text;
}

// Hashes the DER form, so the result does not depend on how a PEM file is laid out. An empty
// string means the hash failed.
std::string FingerprintOf(const gnutls_datum_t& der) {
    unsigned char digest[32];
    size_t size = sizeof digest;
    if (gnutls_fingerprint(GNUTLS_DIG_SHA256, &der, digest, &size) != 0) return "";
    return HexPairs(digest, size);
}

// Only a failed open gives false; an empty file counts as read.
bool ReadFile(const std::string& path, std::string& contents) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return false;
    contents.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    return true;
}

// Writes the whole text to a new file of the given mode; the file is
// created with that mode, so the key is never readable by others.
bool WriteNewFile(const std::string& path, const gnutls_datum_t& data, mode_t mode, std::string& error) {
    // O_EXCL makes an existing file or symbolic link an error, so an earlier key is not
    // overwritten. That failure returns before the unlink below, which leaves the existing file in
    // place.
    const int handle = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (handle < 0) {
        error = path + ": " + strerror(errno);
        return false;
    }
    // The umask can remove bits from the mode given to open: with umask 077, 0644 would come out
    // as 0600. fchmod sets the exact mode.
    bool written = fchmod(handle, mode) == 0;
    // write may accept only part of the data, so the loop continues from done. An interrupted call
    // is repeated, and a result of 0 counts as failure.
    for (size_t done = 0; written && done < data.size;) {
        const ssize_t result = write(handle, data.data + done, data.size - done);
        if (result < 0 && errno == EINTR) continue;
        written = result > 0;
        if (written) done += size_t(result);
    }
    // Errors in storing data may show up only at fsync or close, so both must succeed before the
    // file counts as written.
    written = fsync(handle) == 0 && written;
    if (close(handle) != 0) written = false;
    if (!written) {
        error = path + ": " + strerror(errno);
        // A partial file left behind would make the next attempt fail on O_EXCL.
        unlink(path.c_str());
    }
    return written;
}

// Owns the session from its first line: if the handshake fails, the layer's destructor frees it,
// so callers must not free it again.
bool StartLayer(VSocket& socket, gnutls_session_t session, Deadline deadline, std::string& error) {
    auto layer = std::make_unique<TlsLayer>(session, socket.Handle());
    if (!layer->Handshake(deadline, error)) return false;
    socket.SetLayer(std::move(layer));
    return true;
}

}  // namespace

VSocketTlsCredentials::~VSocketTlsCredentials() {
    if (m_credentials) gnutls_certificate_free_credentials(static_cast<gnutls_certificate_credentials_t>(m_credentials));
}

std::shared_ptr<const VSocketTlsCredentials> VSocketTlsCredentials::Load(const std::string& certificateFile,
                                                                         const std::string& keyFile,
                                                                         std::string& error) {
    std::string certificateText;
    if (!ReadFile(certificateFile, certificateText)) {
        error = certificateFile + ": cannot be read";
        return nullptr;
    }
    gnutls_certificate_credentials_t credentials = nullptr;
    if (gnutls_certificate_allocate_credentials(&credentials) != 0) {
        error = "out of memory";
        return nullptr;
    }
    // Takes ownership at once, so each later return frees the credentials through the destructor.
    // make_shared cannot be used because the constructor is private.
    std::shared_ptr<VSocketTlsCredentials> loaded(new VSocketTlsCredentials);
    loaded->m_credentials = credentials;
    const int result = gnutls_certificate_set_x509_key_file2(credentials, certificateFile.c_str(), keyFile.c_str(),
                                                             GNUTLS_X509_FMT_PEM, nullptr, 0);
    // Success may be a positive index, so only negative values are errors. A key that does not
    // match the certificate also fails here.
    if (result < 0) {
        error = certificateFile + " and " + keyFile + ": " + gnutls_strerror(result);
        return nullptr;
    }
    // The fingerprint is of the first certificate of the file, the one
    // the viewers receive and show.
    gnutls_x509_crt_t certificate = nullptr;
    const gnutls_datum_t pem{reinterpret_cast<unsigned char*>(certificateText.data()),
                             unsigned(certificateText.size())};
    gnutls_datum_t der{};
    // The chain stops at the first failure and leaves the fingerprint empty, which is reported
    // below as a missing certificate. The DER buffer exists only if the last call succeeded, so it
    // is freed inside the branch.
    if (gnutls_x509_crt_init(&certificate) == 0 &&
        gnutls_x509_crt_import(certificate, &pem, GNUTLS_X509_FMT_PEM) == 0 &&
        gnutls_x509_crt_export2(certificate, GNUTLS_X509_FMT_DER, &der) == 0) {
        loaded->m_fingerprint = FingerprintOf(der);
        gnutls_free(der.data);
    }
    if (certificate) gnutls_x509_crt_deinit(certificate);
    if (loaded->m_fingerprint.empty()) {
        error = certificateFile + ": no certificate";
        return nullptr;
    }
    return loaded;
}

// Each step runs only while result is 0, and all paths reach the common clean-up at the end, so
// key and certificate start as null.
bool VSocketTlsCreateSelfSigned(const std::string& certificateFile, const std::string& keyFile,
                                const std::string& hostName, std::string& error) {
    gnutls_x509_privkey_t key = nullptr;
    gnutls_x509_crt_t certificate = nullptr;
    gnutls_datum_t keyPem{};
    gnutls_datum_t certificatePem{};
    int result = gnutls_x509_privkey_init(&key);
    if (result == 0)
        result = gnutls_x509_privkey_generate(key, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
    if (result == 0) result = gnutls_x509_crt_init(&certificate);
    if (result == 0) {
        unsigned char serial[16];
        gnutls_rnd(GNUTLS_RND_NONCE, serial, sizeof serial);
        // DER integers are signed, so a set top bit would make the serial negative: 0xF3 becomes
        // 0x73.
        serial[0] &= 0x7f;  // a positive number
        const time_t now = time(nullptr);
        const std::string name = hostName.empty() ? "localhost" : hostName;
        gnutls_x509_crt_set_version(certificate, 3);
        gnutls_x509_crt_set_serial(certificate, serial, sizeof serial);
        // Starting an hour in the past lets viewers whose clocks run slightly behind accept the
        // new certificate.
        gnutls_x509_crt_set_activation_time(certificate, now - 3600);
        gnutls_x509_crt_set_expiration_time(certificate, now + 3650L * 24 * 3600);
        gnutls_x509_crt_set_dn_by_oid(certificate, GNUTLS_OID_X520_COMMON_NAME, 0, name.data(), unsigned(name.size()));
        gnutls_x509_crt_set_subject_alt_name(certificate, GNUTLS_SAN_DNSNAME, name.data(), unsigned(name.size()),
                                             GNUTLS_FSAN_APPEND);
        // Avoids listing localhost twice when it is already the main name.
        if (name != "localhost")
            gnutls_x509_crt_set_subject_alt_name(certificate, GNUTLS_SAN_DNSNAME, "localhost", 9, GNUTLS_FSAN_APPEND);
        const unsigned char loopback[4] = {127, 0, 0, 1};
        gnutls_x509_crt_set_subject_alt_name(certificate, GNUTLS_SAN_IPADDRESS, loopback, 4, GNUTLS_FSAN_APPEND);
        // The 0 marks the certificate as not an authority, and -1 leaves out the path length.
        gnutls_x509_crt_set_basic_constraints(certificate, 0, -1);
        gnutls_x509_crt_set_key_usage(certificate, GNUTLS_KEY_DIGITAL_SIGNATURE);
        gnutls_x509_crt_set_key_purpose_oid(certificate, GNUTLS_KP_TLS_WWW_SERVER, 0);
        result = gnutls_x509_crt_set_key(certificate, key);
    }
    // Passing the certificate as its own issuer makes it self-signed. The signature covers the
    // fields above, so they must be set before this call.
    if (result == 0) result = gnutls_x509_crt_sign2(certificate, certificate, key, GNUTLS_DIG_SHA256, 0);
    if (result == 0) result = gnutls_x509_privkey_export2(key, GNUTLS_X509_FMT_PEM, &keyPem);
    if (result == 0) result = gnutls_x509_crt_export2(certificate, GNUTLS_X509_FMT_PEM, &certificatePem);
    bool made = result == 0;
    if (!made) error = gnutls_strerror(result);
    made = made && WriteNewFile(keyFile, keyPem, 0600, error);
    // If the certificate cannot be written, the new key is removed too, so no key without its
    // certificate is left to block a later attempt.
    if (made && !WriteNewFile(certificateFile, certificatePem, 0644, error)) {
        unlink(keyFile.c_str());
        made = false;
    }
    if (keyPem.data) {
        // Wipes the private key text before its memory is released; the compiler may drop a plain
        // memset just before a free, but not gnutls_memset.
        gnutls_memset(keyPem.data, 0, keyPem.size);
        gnutls_free(keyPem.data);
    }
    gnutls_free(certificatePem.data);
    if (certificate) gnutls_x509_crt_deinit(certificate);
    if (key) gnutls_x509_privkey_deinit(key);
    return made;
}

const char* VSocketTlsPriorities(bool anonymous) {
    return anonymous ? AnonymousPriorities : CertificatePriorities;
}

bool VSocketTlsStartServer(VSocket& socket, const VSocketTlsCredentials* credentials, Deadline deadline,
                           std::string& error) {
    gnutls_session_t session = nullptr;
    // Without session tickets a client cannot use one to resume, so a new connection goes through
    // a full handshake.
    if (gnutls_init(&session, GNUTLS_SERVER | GNUTLS_NO_TICKETS) != 0) {
        error = "cannot start a TLS session";
        return false;
    }
    int result = gnutls_priority_set_direct(session, VSocketTlsPriorities(credentials == nullptr), nullptr);
    // The session stores only a pointer to the credentials, so the caller must keep them alive
    // until the connection's layer is gone.
    if (result == 0 && credentials)
        result = gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, credentials->Handle());
    else if (result == 0)
        result = gnutls_credentials_set(session, GNUTLS_CRD_ANON, AnonymousServerCredentials());
    if (result != 0) {
        // No layer owns the session yet, so it has to be freed here.
        gnutls_deinit(session);
        error = gnutls_strerror(result);
        return false;
    }
    // Clients are not asked for a certificate, so TLS alone does not tell the server who they are.
    gnutls_certificate_server_set_request(session, GNUTLS_CERT_IGNORE);
    return StartLayer(socket, session, deadline, error);
}

// The fingerprint is changed only after a successful handshake. It is then empty for an anonymous
// session, or when no certificate could be hashed.
bool VSocketTlsStartClient(VSocket& socket, bool anonymous, Deadline deadline, std::string& fingerprint,
                           std::string& error) {
    gnutls_session_t session = nullptr;
    if (gnutls_init(&session, GNUTLS_CLIENT) != 0) {
        error = "cannot start a TLS session";
        return false;
    }
    int result = gnutls_priority_set_direct(session, VSocketTlsPriorities(anonymous), nullptr);
    if (result == 0)
        result = anonymous ? gnutls_credentials_set(session, GNUTLS_CRD_ANON, AnonymousClientCredentials())
                           : gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, ClientCertificateCredentials());
    if (result != 0) {
        gnutls_deinit(session);
        error = gnutls_strerror(result);
        return false;
    }
    // StartLayer is not used here because the peer's certificate must be read from the session
    // before the layer moves into the socket.
    auto layer = std::make_unique<TlsLayer>(session, socket.Handle());
    if (!layer->Handshake(deadline, error)) return false;
    fingerprint.clear();
    unsigned count = 0;
    const gnutls_datum_t* chain = anonymous ? nullptr : gnutls_certificate_get_peers(session, &count);
    // The first entry is the server's own certificate, the same one Load hashes, so both sides get
    // the same text to compare.
    if (chain && count > 0) fingerprint = FingerprintOf(chain[0]);
    socket.SetLayer(std::move(layer));
    return true;
}
