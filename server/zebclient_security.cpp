// The handshake's version and security parts. A viewer that answers 3.3 (or
// an unknown version below 3.7) is given the security type the server
// chooses, as it always was; one of 3.7 or 3.8 chooses from the types the
// settings offer, among them TLS with its sub-types, and is told a reason
// when it is turned away (3.8). The admission checks come first in every
// version and keep their texts.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "encoding/rfbbytes.h"
#include "platform/vsocket.h"
#include "platform/vsocket_tls.h"
#include "platform/zeblog.h"
#include "server/zebclient.h"
#include "server/zebpasswd.h"
#include "server/zebsecurity.h"

namespace {

constexpr char Unavailable[] = "<unavailable>";
constexpr char RejectedText[] = "Your connection has been rejected.";
constexpr char NoPasswordText[] =
    "This server does not have a valid password enabled.  Until a password is set, incoming "
    "connections cannot be accepted.";
constexpr char LoopbackText[] = "Local loop-back connections are disabled.";
constexpr char EncryptedOnlyText[] = "This server accepts encrypted connections only.";
constexpr char NoTypeText[] = "This server offers no security type for this connection.";
constexpr char NotOfferedText[] = "The security type chosen was not offered.";
constexpr char WrongPasswordText[] = "Authentication failed.";

constexpr uint32_t SecurityRefused = 0;
constexpr uint32_t AuthAccepted = 0;
constexpr uint32_t AuthRefused = 1;
constexpr uint8_t TlsMajor = 0;
constexpr uint8_t TlsMinor = 2;

using rfbbytes::Get32;
using rfbbytes::Put32;

bool SendU32(VSocket* socket, uint32_t value) {
    uint8_t bytes[4];
    Put32(bytes, value);
    return socket->SendExact(bytes, sizeof bytes);
}

void PutText(std::vector<uint8_t>& message, const char* text) {
    const uint32_t length = uint32_t(strlen(text));
    const size_t start = message.size();
    message.resize(start + 4 + length);
    Put32(message.data() + start, length);
    memcpy(message.data() + start + 4, text, length);
}

}  // namespace

bool zebClientThread::NegotiateVersion() {
    const bool oldVersion = m_server->Security().announceOldVersion;
    char version[13] = {};
    snprintf(version, sizeof version, "RFB %03d.%03d\n", 3, oldVersion ? 3 : 8);
    if (!m_socket->SendExact(version, 12)) return false;
    char reply[13] = {};
    if (!HandshakeRead(reply, 12)) return false;
    int major = 0;
    int minor = 0;
    if (sscanf(reply, "RFB %03d.%03d\n", &major, &minor) != 2 || major != 3) return false;
    // Unknown versions below 3.7 are 3.3; those above 3.8 are served 3.8.
    // A viewer told 3.3 that answers higher is still served 3.3.
    m_minor = oldVersion || minor < 7 ? 3 : minor == 7 ? 7 : 8;
    theLog.Print(1, "zebclient : viewer %s speaks RFB 3.%d\n", m_client->GetPeer(), m_minor);
    return true;
}

bool zebClientThread::Authenticate() {
    const zebSecuritySettings settings = m_server->Security();
    uint8_t stored[zebPasswd::Size];
    m_server->GetPassword(stored);
    // Wiped and freed on every way out of this function.
    const zebPasswd::ClearText password = zebPasswd::ToText(stored);
    memset(stored, 0, sizeof stored);

    if (const char* reason = AdmissionRefusal(password, settings)) return RefuseViewer(reason);
    const bool passwordNeeded = !m_authenticated && !password.empty();
    bool secured;
    if (m_minor != 3) {
        secured = NegotiateSecurityList(settings, passwordNeeded, password.c_str());
    } else if (passwordNeeded) {
        secured = SendU32(m_socket, zebsecurity::Challenge) && FinishSecurity(true, password.c_str());
    } else {
        secured = SendU32(m_socket, zebsecurity::None);
    }
    if (!secured) return false;
    theLog.Print(0, "zebclient : viewer %s authenticated\n", m_client->GetPeer());
    return ApplySharing() && m_server->Authenticated(m_client->GetId());
}

// The checks before any security type: the host filter and its query, the
// missing password, loop-back, and a viewer that cannot encrypt when only
// encrypted ones are let in. The text to refuse with, or null.
const char* zebClientThread::AdmissionRefusal(const zebPasswd::ClearText& password,
                                              const zebSecuritySettings& settings) {
    const char* peer = m_client->GetName();
    bool blocked = false;
    int verdict = m_authenticated ? 0 : m_server->VerifyHost(peer, &blocked);
    const char* why = blocked ? "blocked address" : "host filter";
    if (verdict == 1) {
        why = "query rejected by the local user";
        // Only the local user can turn a query into an accept.
        zebAcceptQuery query = m_server->AcceptQuery();
        m_server->SetHandshakeStage(m_client->GetId(), zebHandshakeStage::AwaitingAcceptance);
        verdict = query && query(peer, m_server->QueryTimeout(), [this] { return m_socket->PeerClosed(); }) ? 0 : 2;
        // The person took their time; the rest of the handshake gets the
        // whole allowance again instead of what the question left over.
        RestartHandshakeDeadline();
    }
    if (verdict != 0) {
        LogRefusal(why);
        return RejectedText;
    }
    if (password.empty() && m_server->AuthRequired()) {
        theLog.Print(0, "zebclient : no password specified for server - client rejected\n");
        LogRefusal("no password set");
        return NoPasswordText;
    }
    if (!m_server->AllowLoopback()) {
        const std::string local = m_socket->GetSockName();
        const std::string remote = m_socket->GetPeerName();
        if (local != Unavailable && remote != Unavailable && local == remote) {
            theLog.Print(0, "zebclient : loopback connection attempted - client rejected\n");
            LogRefusal("loopback not allowed");
            return LoopbackText;
        }
    }
    // A stream that is already encrypted below the handshake (a browser on
    // wss://) is not refused for its version.
    if (m_minor == 3 && settings.refuseUnencrypted && !m_socket->HasLayer()) {
        LogRefusal("the viewer cannot encrypt");
        return EncryptedOnlyText;
    }
    return nullptr;
}

// 3.3 names type 0 and the reason; 3.7 and 3.8 an empty list and the
// reason. Always false: the connection ends.
bool zebClientThread::RefuseViewer(const char* reason) {
    std::vector<uint8_t> message;
    if (m_minor == 3) {
        message.resize(4);
        Put32(message.data(), SecurityRefused);
    } else {
        message.push_back(0);
    }
    PutText(message, reason);
    m_socket->SendExact(message.data(), message.size());
    return false;
}

bool zebClientThread::NegotiateSecurityList(const zebSecuritySettings& settings, bool passwordNeeded,
                                            const char* password) {
    const zebSecurityOffer offer =
        zebMakeSecurityOffer(settings.order, passwordNeeded, settings.credentials != nullptr,
                             settings.refuseUnencrypted && !m_socket->HasLayer());
    if (offer.types.empty()) {
        LogRefusal("no security type allowed");
        return RefuseViewer(NoTypeText);
    }
    std::vector<uint8_t> list(1 + offer.types.size());
    list[0] = uint8_t(offer.types.size());
    std::copy(offer.types.begin(), offer.types.end(), list.begin() + 1);
    if (!m_socket->SendExact(list.data(), list.size())) return false;
    uint8_t chosen = 0;
    if (!HandshakeRead(&chosen, 1)) return false;
    if (std::find(offer.types.begin(), offer.types.end(), chosen) == offer.types.end()) {
        LogRefusal(("security type " + std::to_string(chosen) + " not offered").c_str());
        SendSecurityResult(false, NotOfferedText);
        return false;
    }
    theLog.Print(1, "zebclient : viewer %s chose security type %u\n", m_client->GetPeer(), unsigned(chosen));
    if (chosen == zebsecurity::Tls) return NegotiateTlsSubtype(settings, offer, password);
    return FinishSecurity(chosen == zebsecurity::Challenge, password);
}

// The version of the sub-negotiation, the sub-type, then the TLS handshake
// within what is left of the handshake's time; whatever the sub-type has
// after that runs inside TLS.
bool zebClientThread::NegotiateTlsSubtype(const zebSecuritySettings& settings, const zebSecurityOffer& offer,
                                          const char* password) {
    const uint8_t version[2] = {TlsMajor, TlsMinor};
    if (!m_socket->SendExact(version, sizeof version)) return false;
    uint8_t answer[2];
    if (!HandshakeRead(answer, sizeof answer)) return false;
    const bool versionAccepted = answer[0] == TlsMajor && answer[1] == TlsMinor;
    const uint8_t verdict = versionAccepted ? 0 : 1;
    if (!m_socket->SendExact(&verdict, 1)) return false;
    if (!versionAccepted) {
        LogRefusal("unknown TLS sub-negotiation version");
        return false;
    }
    std::vector<uint8_t> list(1 + 4 * offer.tlsSubtypes.size());
    list[0] = uint8_t(offer.tlsSubtypes.size());
    for (size_t i = 0; i < offer.tlsSubtypes.size(); ++i) Put32(list.data() + 1 + 4 * i, offer.tlsSubtypes[i]);
    if (!m_socket->SendExact(list.data(), list.size())) return false;
    uint8_t chosenBytes[4];
    if (!HandshakeRead(chosenBytes, sizeof chosenBytes)) return false;
    const uint32_t chosen = Get32(chosenBytes);
    const bool offered =
        std::find(offer.tlsSubtypes.begin(), offer.tlsSubtypes.end(), chosen) != offer.tlsSubtypes.end();
    const uint8_t accepted = offered ? 1 : 0;
    if (!m_socket->SendExact(&accepted, 1)) return false;
    if (!offered) {
        LogRefusal(("TLS sub-type " + std::to_string(chosen) + " not offered").c_str());
        return false;
    }
    const bool anonymous = zebsecurity::IsAnonymous(chosen);
    std::string error;
    if (!VSocketTlsStartServer(*m_socket, anonymous ? nullptr : settings.credentials.get(), m_handshakeDeadline,
                               error)) {
        LogRefusal(("TLS handshake failed: " + error).c_str());
        return false;
    }
    theLog.Print(1, "zebclient : viewer %s: %s TLS sub-type %u\n", m_client->GetPeer(),
                 anonymous ? "anonymous" : "X.509", unsigned(chosen));
    return FinishSecurity(zebsecurity::NeedsPassword(chosen), password);
}

// 3.7 and 3.3 send the result alone; 3.8 adds the reason to a failure.
bool zebClientThread::SendSecurityResult(bool accepted, const char* reason) {
    std::vector<uint8_t> message(4);
    Put32(message.data(), accepted ? AuthAccepted : AuthRefused);
    if (!accepted && m_minor == 8) PutText(message, reason);
    return m_socket->SendExact(message.data(), message.size());
}

// The challenge and its check when the type has one; then the result, which
// only 3.8 sends after a type without a challenge.
bool zebClientThread::FinishSecurity(bool challenge, const char* password) {
    if (!challenge) return m_minor != 8 || SendSecurityResult(true, "");
    uint8_t challengeBytes[16];
    uint8_t response[16];
    if (!MakeChallenge(challengeBytes) || !m_socket->SendExact(challengeBytes, sizeof challengeBytes)) return false;
    m_server->SetHandshakeStage(m_client->GetId(), zebHandshakeStage::AwaitingResponse);
    if (!HandshakeRead(response, sizeof response)) return false;
    if (!::CheckResponse(challengeBytes, response, password)) {
        theLog.Print(0, "zebclient : authentication failed\n");
        LogRefusal("wrong password");
        SendSecurityResult(false, WrongPasswordText);
        return false;
    }
    return SendSecurityResult(true, "");
}
