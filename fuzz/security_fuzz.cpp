// The security part of the 3.7 and 3.8 handshakes: the viewer's version,
// its choice from the list, the TLS sub-negotiation, and what follows it,
// under the settings the first byte picks. The input after the first byte is
// sent as it stands, unless the harness runs TLS itself: then it chooses TLS,
// agrees on the sub-negotiation, picks the sub-type the next byte names from
// the list, makes the TLS handshake, and sends the rest of the input inside
// TLS (where the challenge, ClientInit and the messages follow).
//
// First byte:  bit 0   a password ("secret") is set and required
//              bit 1   unencrypted viewers are refused
//              bit 2   a certificate, so the X.509 sub-types are offered
//              bit 3   the server announces 3.3
//              bit 4   the harness runs TLS (after a 12-byte version)
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/fuzzserver.h"
#include "platform/vsocket_tls.h"
#include "server/zebpasswd.h"
#include "server/zebsecurity.h"
#include "tests/support/tlscredentials.h"
#include "tests/viewer/viewertls.h"

namespace {

constexpr char Password[] = "secret";

// The test kit's self-signed certificate: without it no TLS input can run.
std::shared_ptr<const VSocketTlsCredentials> Credentials() {
    const std::shared_ptr<const VSocketTlsCredentials> credentials = testsupport::TestTlsCredentials();
    if (!credentials) fuzzkit::Fail("no certificate");
    return credentials;
}

void Configure(zebServer& server, uint8_t flags) {
    uint8_t stored[8];
    zebPasswd::FromClear((flags & 1) ? Password : "", stored);
    server.SetPassword(stored);
    server.SetAuthRequired(flags & 1);
    zebSecuritySettings settings;
    settings.refuseUnencrypted = flags & 2;
    if (flags & 4) settings.credentials = Credentials();
    settings.announceOldVersion = flags & 8;
    server.SetSecurity(settings);
}

// Bytes from the server, or an empty vector when it has closed.
std::vector<uint8_t> Take(testsupport::Viewer& viewer, size_t length) {
    std::vector<uint8_t> bytes = viewer.Read(length);
    if (bytes.size() != length) bytes.clear();
    return bytes;
}

// Runs the sub-negotiation and the TLS handshake; null where the server
// turned it down (which is a finding only if it then fails to close).
std::unique_ptr<viewer::ViewerTls> EnterTls(testsupport::Viewer& viewer, uint8_t pick) {
    const std::vector<uint8_t> count = Take(viewer, 1);
    if (count.empty() || count[0] == 0) return nullptr;
    const std::vector<uint8_t> types = Take(viewer, count[0]);
    bool tls = false;
    for (const uint8_t type : types) tls = tls || type == zebsecurity::Tls;
    const uint8_t choice = zebsecurity::Tls;
    if (!tls || !viewer.Send(&choice, 1)) return nullptr;
    const std::vector<uint8_t> version = Take(viewer, 2);
    if (version.empty() || !viewer.Send(version.data(), 2) || Take(viewer, 1) != std::vector<uint8_t>{0})
        return nullptr;
    const std::vector<uint8_t> subtypeCount = Take(viewer, 1);
    if (subtypeCount.empty() || subtypeCount[0] == 0) return nullptr;
    const std::vector<uint8_t> subtypes = Take(viewer, size_t(subtypeCount[0]) * 4);
    if (subtypes.empty()) return nullptr;
    const size_t index = pick % subtypeCount[0];
    const uint32_t subtype = testsupport::Get32(&subtypes[index * 4]);
    if (!viewer.Send(&subtypes[index * 4], 4) || Take(viewer, 1) != std::vector<uint8_t>{1}) return nullptr;
    const bool anonymous = zebsecurity::IsAnonymous(subtype);
    std::string error;
    return viewer::ViewerTls::Start(viewer.Handle(), anonymous, viewer::ViewerTls::DefaultPriorities(anonymous),
                                    fuzzkit::ViewerTimeoutMs, error);
}

// Sends the rest inside TLS, throwing away whatever the server sends
// meanwhile so that neither side blocks the other, then waits for the end.
void SendInsideAndDrain(testsupport::Viewer& viewer, viewer::ViewerTls& tls, const uint8_t* data, size_t size) {
    char sink[1 << 16];
    for (size_t sent = 0; sent < size;) {
        while (recv(viewer.Handle(), sink, sizeof sink, MSG_DONTWAIT) > 0) {
        }
        const size_t piece = std::min<size_t>(size - sent, 256);
        if (tls.Send(data + sent, piece) <= 0) break;
        sent += piece;
    }
    shutdown(viewer.Handle(), SHUT_WR);
    if (!viewer.DrainUntilClosed()) fuzzkit::Stalled("the server did not end the TLS session at the end of its input");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    fuzzkit::FuzzServer& server = fuzzkit::FuzzServer::Instance(false);
    const uint8_t flags = data[0];
    ++data;
    --size;
    Configure(server.Server(), flags);
    const fuzzkit::FuzzServer::Mark mark = server.Begin();
    {
        std::unique_ptr<testsupport::Viewer> viewer = server.Connect();
        if ((flags & 16) && size >= 13) {
            if (viewer->Read(12).size() == 12 && viewer->Send(data, 12)) {
                std::unique_ptr<viewer::ViewerTls> tls = EnterTls(*viewer, data[12]);
                if (tls) SendInsideAndDrain(*viewer, *tls, data + 13, size - 13);
            }
            shutdown(viewer->Handle(), SHUT_WR);
            if (!viewer->DrainUntilClosed()) fuzzkit::Stalled("the server did not end the session");
        } else {
            fuzzkit::SendAllAndDrain(*viewer, data, size);
        }
    }
    server.End(mark);
    return 0;
}
