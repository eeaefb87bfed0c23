// The handshake: the viewer's version, its answer to the security type and
// its ClientInit, under the admission settings the first byte picks, and
// whatever messages follow. The input after the first byte is sent as it
// stands, except that the harness may answer a challenge correctly itself,
// so that the fuzzer gets past a password it could never guess.
//
// First byte:  bit 0   a password ("secret") is set
//              bit 1   a password is required
//              bit 2   answer a challenge right (replaces 16 input bytes)
//              bit 3   loop-back connections are refused
//              bit 4-5 host filter: none, "-", "+127.0.0.1", "?127.0.0.1"
//              bit 6-7 connection priority 0, 1, 2 (3 reads as 2)
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzzserver.h"
#include "server/zebpasswd.h"
#include "tests/viewer/viewerdes.h"

namespace {

constexpr char Password[] = "secret";

void Configure(zebServer& server, uint8_t flags) {
    uint8_t stored[8];
    zebPasswd::FromClear((flags & 1) ? Password : "", stored);
    server.SetPassword(stored);
    server.SetAuthRequired(flags & 2);
    server.SetAllowLoopback(!(flags & 8));
    static const char* const filters[] = {nullptr, "-", "+127.0.0.1", "?127.0.0.1"};
    server.SetAuthHosts(filters[(flags >> 4) & 3]);
    server.SetConnectPriority(std::min((flags >> 6) & 3, 2));
}

// Sends the version, and when the server asks for a challenge answers it
// with the password; returns how much of the input was used.
size_t AnswerChallenge(testsupport::Viewer& viewer, const uint8_t* data, size_t size) {
    const size_t version = std::min<size_t>(size, 12);
    if (viewer.Read(12).size() != 12 || !viewer.Send(data, version)) return version;
    uint32_t type;
    if (version < 12 || !viewer.ReadU32(type) || type != 2) return version;
    uint8_t challenge[16];
    if (!viewer.Read(challenge, sizeof challenge)) return version;
    uint8_t response[16];
    viewer::ChallengeResponse(challenge, Password, response);
    viewer.Send(response, sizeof response);
    return std::min(size, version + 16);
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
        const size_t used = (flags & 4) ? AnswerChallenge(*viewer, data, size) : 0;
        fuzzkit::SendAllAndDrain(*viewer, data + used, size - used);
    }
    server.End(mark);
    return 0;
}
