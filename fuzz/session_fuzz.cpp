// The viewer's message stream after ServerInit, against a real server and
// its client and update threads over loopback: the input is what the viewer
// sends (format and encoding changes, update requests, key, pointer and cut
// text, requests for a desktop size, in any order and any state of
// repair), sent in one go so that the update thread races the client thread
// for every request. The viewer lists the extended clipboard first, so that
// cut text with a negative length is read as its messages; an input may take
// that back with SetEncodings.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzzserver.h"
#include "tests/viewer/clipboardext.h"

constexpr int32_t ExtendedClipboard = viewer::EncodingExtendedClipboard;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzkit::FuzzServer& server = fuzzkit::FuzzServer::Instance(true);
    const fuzzkit::FuzzServer::Mark mark = server.Begin();
    {
        std::unique_ptr<testsupport::Viewer> viewer = server.Connect();
        if (!viewer->Handshake()) fuzzkit::Fail("a plain handshake was refused");
        if (!viewer->SetEncodings({ExtendedClipboard})) fuzzkit::Fail("SetEncodings not sent");
        fuzzkit::SendAllAndDrain(*viewer, data, size);
    }
    server.End(mark);
    return 0;
}
