#include "tests/viewer/viewertls.h"

#include <gnutls/gnutls.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cstdio>

namespace viewer {

namespace {

gnutls_session_t SessionOf(void* session) {
    return static_cast<gnutls_session_t>(session);
}

}  // namespace

const char* ViewerTls::DefaultPriorities(bool anonymous) {
    return anonymous ? "NORMAL:-VERS-ALL:+VERS-TLS1.2:+ANON-ECDH:+ANON-DH" : "NORMAL:-VERS-TLS1.0:-VERS-TLS1.1";
}

ViewerTls::~ViewerTls() {
    if (m_session) gnutls_deinit(SessionOf(m_session));
    if (m_credentials && m_anonymous)
        gnutls_anon_free_client_credentials(static_cast<gnutls_anon_client_credentials_t>(m_credentials));
    if (m_credentials && !m_anonymous)
        gnutls_certificate_free_credentials(static_cast<gnutls_certificate_credentials_t>(m_credentials));
}

std::unique_ptr<ViewerTls> ViewerTls::Start(int socket, bool anonymous, const std::string& priorities, int timeoutMs,
                                            std::string& error) {
    std::unique_ptr<ViewerTls> tls(new ViewerTls);
    tls->m_anonymous = anonymous;
    gnutls_session_t session = nullptr;
    int result = gnutls_init(&session, GNUTLS_CLIENT);
    if (result != 0) {
        error = gnutls_strerror(result);
        return nullptr;
    }
    tls->m_session = session;
    if (anonymous) {
        gnutls_anon_client_credentials_t credentials = nullptr;
        result = gnutls_anon_allocate_client_credentials(&credentials);
        tls->m_credentials = credentials;
        if (result == 0) result = gnutls_credentials_set(session, GNUTLS_CRD_ANON, credentials);
    } else {
        gnutls_certificate_credentials_t credentials = nullptr;
        result = gnutls_certificate_allocate_credentials(&credentials);
        tls->m_credentials = credentials;
        if (result == 0) result = gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, credentials);
    }
    const char* where = nullptr;
    if (result == 0) result = gnutls_priority_set_direct(session, priorities.c_str(), &where);
    if (result != 0) {
        error = std::string(gnutls_strerror(result)) + (where ? std::string(" at ") + where : "");
        return nullptr;
    }
    gnutls_transport_set_int(session, socket);
    // The socket's receive time-out bounds every wait, in the handshake
    // and in a record that arrives in pieces.
    timeval timeout{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    do {
        result = gnutls_handshake(session);
    } while (result < 0 && result == GNUTLS_E_INTERRUPTED);
    if (result < 0) {
        error = std::string("TLS handshake: ") + gnutls_strerror(result);
        return nullptr;
    }
    tls->m_version = gnutls_protocol_get_name(gnutls_protocol_get_version(session));
    unsigned count = 0;
    const gnutls_datum_t* chain = anonymous ? nullptr : gnutls_certificate_get_peers(session, &count);
    if (chain && count > 0) {
        unsigned char digest[32];
        size_t size = sizeof digest;
        if (gnutls_fingerprint(GNUTLS_DIG_SHA256, &chain[0], digest, &size) == 0) {
            char pair[4];
            for (size_t i = 0; i < size; ++i) {
                snprintf(pair, sizeof pair, i == 0 ? "%02X" : ":%02X", digest[i]);
                tls->m_fingerprint += pair;
            }
        }
    }
    return tls;
}

ssize_t ViewerTls::Send(const void* bytes, size_t length) {
    ssize_t result;
    do {
        result = gnutls_record_send(SessionOf(m_session), bytes, length);
    } while (result == GNUTLS_E_INTERRUPTED);
    return result < 0 ? -1 : result;
}

ssize_t ViewerTls::Recv(void* bytes, size_t length) {
    for (;;) {
        const ssize_t result = gnutls_record_recv(SessionOf(m_session), bytes, length);
        if (result >= 0) return result;
        if (result == GNUTLS_E_INTERRUPTED) continue;
        if (result == GNUTLS_E_AGAIN) return -1;  // the receive time-out ran out
        // A session cut off without its closing alert ends like a close.
        if (result == GNUTLS_E_PREMATURE_TERMINATION) return 0;
        if (gnutls_error_is_fatal(int(result))) return -1;
    }
}

bool ViewerTls::Renegotiate() {
    int result;
    do {
        result = gnutls_handshake(SessionOf(m_session));
    } while (result == GNUTLS_E_INTERRUPTED);
    return result == 0;
}

size_t ViewerTls::Pending() const {
    return gnutls_record_check_pending(SessionOf(m_session));
}

}  // namespace viewer
