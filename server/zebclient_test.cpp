// The RFB 3.3 session over real loopback sockets: the handshake and its
// admission checks, the client messages, and what bad input does.
#include "server/zebclient.h"

#include <gtest/gtest.h>

#include <atomic>

#include "platform/vsocket.h"
#include "tests/support/zebclient_testsupport.h"

using namespace testsupport;

namespace {

// Reason texts are compared whole with what the viewer received, so a change of one character in
// the server's wording fails the rows that name them.
constexpr char RejectedText[] = "Your connection has been rejected.";
// The two spaces after "enabled." belong to the expected text and must match what the server
// sends.
constexpr char NoPasswordText[] =
    "This server does not have a valid password enabled.  Until a password is set, incoming "
    "connections cannot be accepted.";
constexpr char LoopbackText[] = "Local loop-back connections are disabled.";

class SessionTest : public ServerFixture {};

// ------------------------------------------------------------ handshake

struct HandshakeCase {
    // Becomes part of the test name once punctuation and spaces are replaced, so two names that
    // differ only in those characters would collide.
    const char* name;
    const char* password;        // stored on the server
    const char* viewerPassword;  // what the viewer answers with
    bool authRequired;
    bool allowLoopback;
    const char* authHosts;  // nullptr: no filter
    // In the table, 2 follows the filter and asks only where a "?" term matches, 4 asks even
    // without a filter, and 0 admits a "?" match without asking.
    int querySetting;
    bool acceptQuery;  // the local user's answer, when asked
    const char* viewerVersion;
    // A wrong password still gives 2 here, because the challenge was sent; the refusal then shows
    // in authResult.
    int securityType;  // 0 refused, 1 none, 2 challenge
    const char* reason;
    // Is 0 in the refused rows that never reach a challenge as well, so it proves admission only
    // together with a non-zero securityType.
    uint32_t authResult;
    const char* logLine;
};

const HandshakeCase HandshakeCases[] = {
    {"no password, not required", "", "", false, true, nullptr, 2, false, "RFB 003.003\n", 1, "", 0, nullptr},
    {"right password", "secret", "secret", true, true, nullptr, 2, false, "RFB 003.003\n", 2, "", 0, nullptr},
    {"wrong password", "secret", "guess", true, true, nullptr, 2, false, "RFB 003.003\n", 2, "", 1,
     "zebclient : authentication failed\n"},
    {"nine characters count as eight", "password", "password9", true, true, nullptr, 2, false,
     "RFB 003.003\n", 2, "", 0, nullptr},
    {"empty password while required", "", "", true, true, nullptr, 2, false, "RFB 003.003\n", 0,
     NoPasswordText, 0, "zebclient : no password specified for server - client rejected\n"},
    {"loop-back refused", "", "", false, false, nullptr, 2, false, "RFB 003.003\n", 0, LoopbackText, 0,
     "zebclient : loopback connection attempted - client rejected\n"},
    {"filter rejects everybody", "", "", false, true, "-", 2, false, "RFB 003.003\n", 0, RejectedText, 0,
     nullptr},
    {"filter rejects all but our network", "", "", false, true, "-:+127.0.0", 2, false, "RFB 003.003\n",
     1, "", 0, nullptr},
    {"filter prefix stops at a dot only", "", "", false, true, "-:+127.0.0.", 2, false, "RFB 003.003\n",
     0, RejectedText, 0, nullptr},
    {"malformed term skipped", "", "", false, true, "*127.0.0.1:-", 2, false, "RFB 003.003\n", 0,
     RejectedText, 0, "zebserver : verify host - malformed AuthHosts string\n"},
    {"query without a dialog rejects", "", "", false, true, "?127.0.0.1", 2, false, "RFB 003.003\n", 0,
     RejectedText, 0, nullptr},
    {"query accepted by the user", "", "", false, true, "?127.0.0.1", 2, true, "RFB 003.003\n", 1, "", 0,
     nullptr},
    {"query setting 4 asks for everybody", "", "", false, true, nullptr, 4, false, "RFB 003.003\n", 0,
     RejectedText, 0, nullptr},
    {"query setting 0 accepts a query", "", "", false, true, "?127.0.0.1", 0, false, "RFB 003.003\n", 1,
     "", 0, nullptr},
    {"viewer 3.5 is served 3.3", "", "", false, true, nullptr, 2, false, "RFB 003.005\n", 1, "", 0, nullptr},
};

// Answers at once and ignores who is asking. It is installed only for rows with acceptQuery set;
// the others leave the server without a callback, which is how the row without a dialog gets its
// refusal.
bool AcceptEverybody(const char*, int, const std::function<bool()>&) {
    return true;
}

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of the
// struct. Without it a failing row would be printed as raw bytes.
void PrintTo(const HandshakeCase& c, std::ostream* out) {
    *out << c.name;
}

class HandshakeTest : public ServerFixture, public ::testing::WithParamInterface<HandshakeCase> {};

TEST_P(HandshakeTest, ServesTheExpectedSecurityAndResult) {
    const HandshakeCase& c = GetParam();
    // All settings are made before Listen, so the viewer cannot be judged by a half-configured
    // server.
    SetPassword(c.password);
    m_server->SetAuthRequired(c.authRequired);
    m_server->SetAllowLoopback(c.allowLoopback);
    m_server->SetAuthHosts(c.authHosts);
    m_server->SetQuerySetting(c.querySetting);
    if (c.acceptQuery) m_server->SetAcceptQuery(AcceptEverybody);
    Listen();

    Viewer viewer(m_port);
    ASSERT_TRUE(viewer.ExchangeVersion(c.viewerVersion));
    EXPECT_EQ(viewer.Authenticate(c.viewerPassword), c.securityType);
    EXPECT_EQ(viewer.Reason(), c.reason);
    EXPECT_EQ(viewer.AuthResult(), c.authResult);
    // Both halves are needed: a wrong password gives type 2 with result 1, and a refusal before
    // the challenge gives type 0 with result 0. Neither is an admission.
    const bool admitted = c.securityType != 0 && c.authResult == 0;
    if (admitted) {
        // The fixed part is 2 bytes of width, 2 of height, 16 of pixel format and 4 of name
        // length, 24 in all. This has to stop the test on failure, since the next lines index into
        // the bytes.
        ASSERT_EQ(viewer.ServerInit().size(), 24u);
        EXPECT_EQ(Get16(&viewer.ServerInit()[0]), ScreenWidth);
        EXPECT_EQ(Get16(&viewer.ServerInit()[2]), ScreenHeight);
        // The first count is of admitted clients, the second of those still in the handshake.
        // Waiting is necessary because the server updates them on its own threads.
        EXPECT_TRUE(WaitForCounts(1, 0));
    } else {
        EXPECT_TRUE(viewer.ClosedByServer());
        EXPECT_TRUE(WaitForCounts(0, 0));
    }
    if (c.logLine) {
        EXPECT_TRUE(m_log.WaitFor(c.logLine)) << c.logLine;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, HandshakeTest, ::testing::ValuesIn(HandshakeCases),
                         [](const ::testing::TestParamInfo<HandshakeCase>& info) {
                             // GoogleTest accepts only letters, digits and underscores here:
                             // "viewer 3.8 is served 3.3" becomes "viewer_3_8_is_served_3_3".
                             std::string name = info.param.name;
                             // The cast in the loop matters because isalnum is undefined for a
                             // negative char.
                             for (char& c : name)
                                 if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                             return name;
                         });

TEST_F(SessionTest, ServerInitCarriesFormatNameAndZeroPadding) {
    Listen();
    Viewer viewer(m_port);
    ASSERT_TRUE(viewer.Handshake());
    // The pixel format starts at offset 4, after width and height, and the name length at offset
    // 20. Byte 6, the byte-order flag, is not checked.
    const std::vector<uint8_t>& init = viewer.ServerInit();
    EXPECT_EQ(init[4], 32);                  // bits per pixel
    EXPECT_EQ(init[5], 24);                  // depth
    EXPECT_EQ(init[7], 1);                   // true colour
    EXPECT_EQ(Get16(&init[8]), 255);         // red maximum, network order
    EXPECT_EQ(init[14], 16);                 // red shift
    // The OR is zero only if all three bytes are zero, so one stray byte of uninitialised padding
    // is enough to fail.
    EXPECT_EQ(init[17] | init[18] | init[19], 0);  // padding
    EXPECT_EQ(Get32(&init[20]), viewer.Name().size());
    EXPECT_FALSE(viewer.Name().empty());
    // npos means that no capital letter was found: the desktop name is expected in lower case.
    EXPECT_EQ(viewer.Name().find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ"), std::string::npos);
}

TEST_F(SessionTest, JunkInsteadOfVersionEndsTheConnection) {
    Listen();
    Viewer viewer(m_port);
    // The server speaks first, so its 12-byte greeting is taken off the stream before the junk
    // goes out.
    ASSERT_EQ(viewer.Read(12).size(), 12u);
    // The junk is 18 bytes, more than the 12 of a version message, so the server has a whole
    // message to reject and is not left waiting for the rest.
    ASSERT_TRUE(viewer.Send("GET / HTTP/1.0\r\n\r\n"));
    EXPECT_TRUE(viewer.ClosedByServer());
    EXPECT_TRUE(WaitForCounts(0, 0));
}

TEST_F(SessionTest, JunkInsteadOfResponseFailsAuthentication) {
    SetPassword("secret");
    Listen();
    Viewer viewer(m_port);
    ASSERT_TRUE(viewer.ExchangeVersion());
    uint32_t type;
    ASSERT_TRUE(viewer.ReadU32(type));
    ASSERT_EQ(type, 2u);
    // The challenge has to be read off the stream, or its first four bytes would be taken for the
    // authentication result below.
    ASSERT_EQ(viewer.Read(16).size(), 16u);
    // Sixteen bytes is the full length of a response, so this is a complete but wrong answer
    // rather than a truncated one.
    ASSERT_TRUE(viewer.Send(std::string(16, 'x')));
    uint32_t result;
    ASSERT_TRUE(viewer.ReadU32(result));
    EXPECT_EQ(result, 1u);
    EXPECT_TRUE(viewer.ClosedByServer());
    EXPECT_TRUE(m_log.WaitFor("zebclient : authentication failed\n"));
}

// Cutting the connection after every byte of the viewer's side of the
// handshake leaves the server consistent and still serving.
TEST_F(SessionTest, ConnectionCutAtEveryHandshakeByte) {
    SetPassword("secret");
    Listen();
    const std::string version = "RFB 003.003\n";
    // The viewer sends 12 version bytes and 16 response bytes, and cut runs from 0 to 27, so at
    // least one byte is missing every time. A cut of 5 stops inside the version, 12 sends the
    // version and no response, and 27 leaves out the last response byte.
    for (size_t cut = 0; cut < 12 + 16; ++cut) {
        Viewer viewer(m_port);
        ASSERT_EQ(viewer.Read(12).size(), 12u);
        ASSERT_TRUE(viewer.Send(version.substr(0, std::min(cut, version.size()))));
        if (cut >= 12) {
            ASSERT_EQ(viewer.Read(4 + 16).size(), 20u);  // security type 2, challenge
            ASSERT_TRUE(viewer.Send(std::vector<uint8_t>(cut - 12, 0)));
        }
        viewer.Close();
        // The session must be gone before the next round starts, or a leftover from one cut would
        // be blamed on another.
        ASSERT_TRUE(WaitForCounts(0, 0)) << "cut after " << cut << " bytes";
        // Unfinished attempts would soon block the address; that is tested elsewhere.
        m_server->ClearConnectAttempts("127.0.0.1");
    }
    Viewer last(m_port);
    EXPECT_TRUE(last.Handshake("secret"));
}

TEST_F(SessionTest, StalledHandshakeIsClosedByTheTimeout) {
    // Set before Listen so that it covers both viewers from their first byte.
    m_server->SetHandshakeTimeout(400);
    Listen();
    Viewer silent(m_port);
    Viewer dripping(m_port);
    ASSERT_EQ(silent.Read(12).size(), 12u);
    ASSERT_EQ(dripping.Read(12).size(), 12u);
    // One byte every 200 ms never lets a per-read time-out of 400 ms fire: the
    // version would be read whole and the security type sent. Only a deadline
    // for the whole handshake ends the session before the version is complete,
    // and then nothing but the end of the stream follows the greeting.
    const std::string version = "RFB 003.003\n";
    // Twelve bytes at 200 ms each take about 2.4 s, six times the limit, so a deadline for the
    // whole handshake falls near the third byte. A failed send just ends the loop: it is one way
    // for the closed connection to show.
    for (char c : version) {
        if (!dripping.Send(&c, 1)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    uint8_t securityType[4];
    EXPECT_FALSE(dripping.Read(securityType, sizeof securityType))
        << "the version was read whole: the handshake has a per-read time-out only";
    EXPECT_TRUE(silent.ClosedByServer());
    EXPECT_TRUE(WaitForCounts(0, 0));
}

// ----------------------------------------------------- the local user's answer

std::atomic<int> answerDelayMs{0};
// Set from inside the server's callback while the test thread polls it, hence atomic. It outlives
// a single test, so a test that relies on it clears it first.
std::atomic<bool> answerSawHangUp{false};

// A person who answers "accept" after a while, unless the viewer leaves first.
bool LateAcceptance(const char*, int, const std::function<bool()>& peerGone) {
    // The end is fixed when the question is asked, on the steady clock, so a change of the system
    // time cannot stretch or shorten the wait.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(answerDelayMs.load());
    while (std::chrono::steady_clock::now() < end) {
        // Checked before each 10 ms sleep, so a departure is noticed long before a long delay runs
        // out, and the answer is then a refusal.
        if (peerGone()) {
            answerSawHangUp = true;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

TEST_F(SessionTest, LateAnswerIsNotCutShortByTheHandshakeDeadline) {
    m_server->SetHandshakeTimeout(300);
    m_server->SetQuerySetting(4);  // asks about every viewer
    m_server->SetAcceptQuery(LateAcceptance);
    // The answer comes 500 ms after the 300 ms deadline would have expired. Admission therefore
    // shows that time spent waiting for the user does not count against the viewer.
    answerDelayMs = 800;
    Listen();
    Viewer viewer(m_port);
    ASSERT_TRUE(viewer.ExchangeVersion());
    EXPECT_EQ(viewer.Authenticate(), 1);
    EXPECT_EQ(viewer.ServerInit().size(), 24u);
    EXPECT_TRUE(WaitForCounts(1, 0));
}

TEST_F(SessionTest, ViewerLeavingWithdrawsTheQuestion) {
    m_server->SetQuerySetting(4);
    m_server->SetAcceptQuery(LateAcceptance);
    // A minute is far longer than the test should take, so the callback is expected to end through
    // the viewer's departure and not through an acceptance.
    answerDelayMs = 60000;
    answerSawHangUp = false;
    Listen();
    {
        // The inner block is what makes the viewer leave: the test relies on its end to close the
        // connection.
        Viewer viewer(m_port);
        ASSERT_TRUE(viewer.ExchangeVersion());
        // One client in the handshake and none admitted is the state while the question is open.
        // Leaving before this point could end the session before anybody was asked.
        ASSERT_TRUE(WaitForCounts(0, 1));
    }
    EXPECT_TRUE(WaitFor([] { return answerSawHangUp.load(); }));
    EXPECT_TRUE(WaitForCounts(0, 0));
}

// ----------------------------------------------------- connect priority

struct PriorityCase {
    // As the table below has it: 0 drops the first viewer for the second, 1 keeps both, and 2
    // refuses the second. -1 is expected to act like 2.
    int priority;
    bool firstSurvives;
    bool secondAdmitted;
};

void PrintTo(const PriorityCase& c, std::ostream* out) {
    *out << "priority " << c.priority;
}

class PriorityTest : public ServerFixture, public ::testing::WithParamInterface<PriorityCase> {};

TEST_P(PriorityTest, NonSharedViewerFollowsTheConnectPriority) {
    const PriorityCase& c = GetParam();
    m_server->SetConnectPriority(c.priority);
    Listen();
    Viewer first(m_port);
    // The first viewer asks for a shared session and the second does not, since it is the
    // non-shared newcomer that brings the priority into play.
    ASSERT_TRUE(first.Handshake("", 1));
    ASSERT_TRUE(WaitForCounts(1, 0));

    Viewer second(m_port);
    ASSERT_TRUE(second.ExchangeVersion());
    const int type = second.Authenticate("", 0);
    EXPECT_EQ(type == 1, c.secondAdmitted);
    if (!c.secondAdmitted) {
        EXPECT_TRUE(second.ClosedByServer());
    }
    if (!c.firstSurvives) {
        EXPECT_TRUE(first.ClosedByServer());
    }
    // Each flag adds one client: priority 1 leaves 1 + 1 = 2, while 0, 2 and -1 leave 1.
    EXPECT_TRUE(WaitForCounts(int(c.firstSurvives) + int(c.secondAdmitted), 0));
    if (c.firstSurvives) {
        // An unchanged count would not show that the survivor still works, so it asks for a small
        // full update and must get the 4-byte header.
        ASSERT_TRUE(first.RequestUpdate(false, 0, 0, 4, 4));
        EXPECT_EQ(first.Read(4).size(), 4u);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, PriorityTest,
                         ::testing::Values(PriorityCase{0, false, true}, PriorityCase{1, true, true},
                                           PriorityCase{2, true, false}, PriorityCase{-1, true, false}));

TEST_F(SessionTest, OutgoingConnectionSkipsPasswordButNotTheEmptyPasswordRule) {
    Listen();
    for (bool withPassword : {true, false}) {
        // The password changes while the server is running, which is why each round ends by
        // waiting until no client is left.
        SetPassword(withPassword ? "secret" : "");
        m_server->SetAuthRequired(true);
        // A viewer in listen mode, reached by an outgoing connection.
        VSocket listener;
        // Port 0 lets the system choose a free port, so the number can be asked for only after
        // Bind.
        ASSERT_TRUE(listener.Create() && listener.Bind(0, true) && listener.Listen());
        const int port = listener.GetSockPort();
        Viewer viewer(port);  // stands for our connect: the server side is accepted below
        // The viewer has already connected and is waiting in the listen queue, so this does not
        // deadlock although one thread plays both ends.
        VSocket* accepted = listener.Accept();
        ASSERT_NE(accepted, nullptr);
        ASSERT_GT(m_server->AddClient(accepted, true, true), 0);
        ASSERT_TRUE(viewer.ExchangeVersion());
        if (withPassword) {
            // A password is set and required, yet the viewer is offered type 1: no challenge is
            // made on an outgoing connection.
            EXPECT_EQ(viewer.Authenticate("", 0), 1);
        } else {
            EXPECT_EQ(viewer.Authenticate("", 0), 0);
            EXPECT_EQ(viewer.Reason(), NoPasswordText);
        }
        viewer.Close();
        ASSERT_TRUE(WaitForCounts(0, 0));
    }
}

// ------------------------------------------------------ malformed input

std::vector<uint8_t> Format(uint8_t bits, uint8_t depth, uint8_t trueColour, uint16_t max, uint8_t redShift) {
    // Builds the 16 bytes of an RFB pixel format: four single bytes with the byte-order flag 0,
    // three 16-bit maxima, three shifts and three bytes of padding. All colours share one maximum,
    // and only the red shift can be chosen.
    std::vector<uint8_t> format{bits, depth, 0, trueColour};
    Put16(format, max);
    Put16(format, max);
    Put16(format, max);
    format.insert(format.end(), {redShift, 0, 0, 0, 0, 0});
    return format;
}

std::vector<uint8_t> SetPixelFormatMessage(const std::vector<uint8_t>& format) {
    // Message type 0 and three bytes of padding; with the format appended the message is 20 bytes
    // long.
    std::vector<uint8_t> message{0, 0, 0, 0};
    message.insert(message.end(), format.begin(), format.end());
    return message;
}

// Taking int lets a row mix character literals and values such as 0xff without narrowing errors;
// each is cut to a byte.
std::vector<uint8_t> Bytes(std::initializer_list<int> values) {
    std::vector<uint8_t> bytes;
    for (int value : values) bytes.push_back(uint8_t(value));
    return bytes;
}

struct MalformedCase {
    const char* name;
    std::vector<uint8_t> message;
    // Set for messages that are merely incomplete: the server has to wait for the rest, and only
    // the end of the stream tells it that none will come. Where it is false, the server must close
    // by itself.
    bool viewerCloses;  // the viewer hangs up after sending
    const char* logLine;
};

void PrintTo(const MalformedCase& c, std::ostream* out) {
    *out << c.name;
}

class MalformedTest : public ServerFixture, public ::testing::WithParamInterface<MalformedCase> {};

TEST_P(MalformedTest, EndsOnlyThatConnection) {
    const MalformedCase& c = GetParam();
    Listen();
    // This viewer is connected throughout and asks for its picture at the end, which shows that
    // the other's bad input did not harm its session.
    Viewer bystander(m_port);
    ASSERT_TRUE(bystander.Handshake());
    Viewer culprit(m_port);
    ASSERT_TRUE(culprit.Handshake());
    ASSERT_TRUE(WaitForCounts(2, 0));

    ASSERT_TRUE(culprit.Send(c.message));
    if (c.viewerCloses)
        culprit.Close();
    else
        EXPECT_TRUE(culprit.ClosedByServer());
    EXPECT_TRUE(WaitForCounts(1, 0));
    if (c.logLine) {
        EXPECT_TRUE(m_log.WaitFor(c.logLine)) << c.logLine;
    }

    ExpectPicture(bystander);
}

// The first vector is taken by value, so the caller's copy stays as it was.
std::vector<uint8_t> Join(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const char* const InvalidFormat = "zebclient : remote pixel format invalid\n";
const char* const Unknown = "zebclient : msg: Unknown message, so fail!\n";

INSTANTIATE_TEST_SUITE_P(
    Table, MalformedTest,
    ::testing::Values(
        MalformedCase{"UnknownType", Bytes({7}), false, Unknown},
        MalformedCase{"FixColourMapEntries", Bytes({1, 0, 0, 0, 0, 0}), false, Unknown},
        MalformedCase{"EmptyUpdateRequest", Bytes({3, 0, 0, 0, 0, 0, 0, 0, 0, 10}), false,
                      "zebclient : FATAL! client update region is empty!\n"},
        MalformedCase{"TwentyFourBits", SetPixelFormatMessage(Format(24, 24, 1, 255, 16)), false, InvalidFormat},
        MalformedCase{"SixteenBitColourMap", SetPixelFormatMessage(Format(16, 16, 0, 0, 0)), false,
                      InvalidFormat},
        MalformedCase{"ZeroMaximum", SetPixelFormatMessage(Format(32, 24, 1, 0, 16)), false, InvalidFormat},
        MalformedCase{"ShiftBeyondPixel", SetPixelFormatMessage(Format(16, 16, 1, 31, 40)), false, InvalidFormat},
        MalformedCase{"FieldPastPixel", SetPixelFormatMessage(Format(8, 8, 1, 255, 4)), false, InvalidFormat},
        MalformedCase{"EncodingsAnnouncedNotSent", Bytes({2, 0, 0xff, 0xff, 0, 0, 0, 5}), true, nullptr},
        MalformedCase{"CutTextOfFourGigabytes", Bytes({6, 0, 0, 0, 0xff, 0xff, 0xff, 0xff, 'a', 'b'}), true,
                      nullptr},
        MalformedCase{"StopsMidMessage", Bytes({3, 0, 0, 0}), true, nullptr},
        MalformedCase{"PointerEventCut", Bytes({5, 1, 0}), true, nullptr},
        MalformedCase{"KeyEventCut", Bytes({4, 1, 0, 0, 0}), true, nullptr},
        // A desktop size only from a viewer that listed the extended size.
        MalformedCase{"DesktopSizeNotListed", Bytes({251, 0, 0, 32, 0, 32, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 32, 0, 32,
                                                     0, 0, 0, 0}),
                      false, Unknown},
        MalformedCase{"DesktopSizeCutInItsScreens",
                      Join(Bytes({2, 0, 0, 1, 0xff, 0xff, 0xfe, 0xcc}), Bytes({251, 0, 0, 32, 0, 32, 3, 0, 0, 0})),
                      true, nullptr}),
    [](const ::testing::TestParamInfo<MalformedCase>& info) { return std::string(info.param.name); });

// A format the server refuses, arriving while an update request waits
// behind a send that blocks, must end the session before that request is
// encoded: the refused format never reaches an encoder.
struct RefusedFormatCase {
    const char* name;
    int32_t encoding;
    uint8_t bitsPerPixel;
};

void PrintTo(const RefusedFormatCase& c, std::ostream* out) {
    *out << c.name;
}

class RefusedFormatTest : public ServerFixture, public ::testing::WithParamInterface<RefusedFormatCase> {};

TEST_P(RefusedFormatTest, WithARequestPendingEndsTheSessionBeforeEncoding) {
    const RefusedFormatCase& c = GetParam();
    constexpr int Width = 2048, Height = 1536;  // 12 MB of raw pixels: more than the socket buffers hold
    theDesktopLog.width = Width;
    theDesktopLog.height = Height;
    // Noise hardly compresses, so the encodings that pack their data cannot shrink the update
    // until it fits the socket buffers and goes out without blocking.
    theDesktopLog.noise = true;
    std::atomic<int> pixelsTaken{0};
    theDesktopLog.onPixelsTaken = [&](zebBuffer&) { ++pixelsTaken; };
    Listen();
    Viewer bystander(m_port);
    ASSERT_TRUE(bystander.Handshake());
    Viewer culprit(m_port, 20000, 4096);
    ASSERT_TRUE(culprit.Handshake());
    ASSERT_TRUE(WaitForCounts(2, 0));

    ASSERT_TRUE(culprit.SetEncodings({c.encoding}));
    ASSERT_TRUE(culprit.RequestUpdate(false, 0, 0, Width, Height));
    // The update has begun, and the culprit reads nothing: the update
    // thread is in the middle of an update it cannot finish.
    ASSERT_TRUE(WaitFor([&] { return pixelsTaken > 0; }));
    // The same line is logged at every pause of a running update thread, so only a rise above this
    // count shows that the new format caused one.
    const size_t disabledBefore = m_log.Count("zebclient : disable update thread\n");
    // A full update request of 10 bytes and a format message of 20 go out in one send. The request
    // comes first, so it is already waiting when the format is refused.
    std::vector<uint8_t> burst{3, 0, 0, 0, 0, 0};
    Put16(burst, Width);
    Put16(burst, Height);
    const std::vector<uint8_t> format = SetPixelFormatMessage(Format(c.bitsPerPixel, 24, 1, 255, 16));
    burst.insert(burst.end(), format.begin(), format.end());
    ASSERT_TRUE(culprit.Send(burst));
    // The client thread has read the request and the format and holds the
    // update thread back until the update in hand is out; only then does
    // the culprit read again.
    ASSERT_TRUE(WaitFor([&] { return m_log.Count("zebclient : disable update thread\n") > disabledBefore; }));

    // Draining lets the blocked send finish. The update thread then returns to its wait and marks
    // the pause, which is what the client thread is waiting for. Being disabled, it leaves the
    // second request alone.
    EXPECT_TRUE(culprit.DrainUntilClosed());
    EXPECT_TRUE(WaitForCounts(1, 0));
    EXPECT_TRUE(m_log.WaitFor(InvalidFormat));
    // Only the first update went out; the second request was never served.
    EXPECT_TRUE(m_log.WaitFor("client sent 1 updates\n"));
    ExpectPicture(bystander, Rect(0, 0, 16, 16), NoisePixel);
}

// 64 and 211 are above RFB's largest pixel size of 32 bits, while 24 lies in range but is not one
// of 8, 16 or 32. The number after the name is the encoding asked for.
INSTANTIATE_TEST_SUITE_P(
    Table, RefusedFormatTest,
    ::testing::Values(RefusedFormatCase{"Raw211", 0, 211}, RefusedFormatCase{"Raw64", 0, 64},
                      RefusedFormatCase{"Raw24", 0, 24}, RefusedFormatCase{"RRE24", 2, 24},
                      RefusedFormatCase{"RRE64", 2, 64}, RefusedFormatCase{"CoRRE24", 4, 24},
                      RefusedFormatCase{"CoRRE211", 4, 211}, RefusedFormatCase{"Hextile211", 5, 211},
                      RefusedFormatCase{"Hextile64", 5, 64}, RefusedFormatCase{"Hextile24", 5, 24},
                      RefusedFormatCase{"ZRLE211", 16, 211}, RefusedFormatCase{"ZRLE64", 16, 64},
                      RefusedFormatCase{"ZRLE24", 16, 24}),
    [](const ::testing::TestParamInfo<RefusedFormatCase>& info) { return std::string(info.param.name); });

TEST_F(SessionTest, LongCutTextIsConsumedAndDroppedAndTheStreamStaysInStep) {
    Listen();
    Viewer viewer(m_port);
    ASSERT_TRUE(viewer.Handshake());
    ASSERT_TRUE(WaitForCounts(1, 0));
    // One byte more than 1 MiB.
    const uint32_t length = 1024 * 1024 + 1;
    std::vector<uint8_t> message{6, 0, 0, 0};
    Put32(message, length);
    message.resize(message.size() + length, 'x');
    std::vector<uint8_t> shortText{6, 0, 0, 0, 0, 0, 0, 2, 'o', 'k'};
    // A length of zero is a valid message and must arrive as an empty string, not be lost.
    std::vector<uint8_t> empty{6, 0, 0, 0, 0, 0, 0, 0};
    std::thread sender([&] { viewer.Send(Join(Join(message, shortText), empty)); });
    sender.join();
    // Two entries from three messages means that the long text was dropped. Had its bytes been
    // left in the stream, the next 'x' would have been read as an unknown message type and ended
    // the session.
    ASSERT_TRUE(WaitFor([] { return theDesktopLog.Clipboard().size() == 2; }));
    EXPECT_EQ(theDesktopLog.Clipboard(), (std::vector<std::string>{"ok", ""}));
    ASSERT_TRUE(viewer.RequestUpdate(false, 0, 0, 8, 8));
    EXPECT_EQ(viewer.Read(4).size(), 4u);
}

// ----------------------------------------------------------- client input

struct PointerCase {
    const char* name;
    bool swapped;
    std::vector<std::tuple<uint8_t, int, int>> events;  // mask, x, y
    // Flags, x and y of each call in order; y is counted from the bottom, so a viewer's y of 5 is
    // expected as H - 5.
    std::vector<MouseCall> expected;
};

void PrintTo(const PointerCase& c, std::ostream* out) {
    *out << c.name;
}

class PointerTest : public ServerFixture, public ::testing::WithParamInterface<PointerCase> {};

TEST_P(PointerTest, InjectsOneCallPerTransition) {
    const PointerCase& c = GetParam();
    m_input.m_swapped = c.swapped;
    Listen();
    Viewer viewer(m_port);
    ASSERT_TRUE(viewer.Handshake());
    for (auto [mask, x, y] : c.events) ASSERT_TRUE(viewer.PointerEvent(mask, x, y));
    // Waits for at least the expected number, so that a surplus call shows up as a difference in
    // the comparison and not as a time-out.
    ASSERT_TRUE(WaitFor([&] { return m_input.Mouse().size() >= c.expected.size(); }));
    EXPECT_EQ(m_input.Mouse(), c.expected);
    // The desktop is woken just after the injection, not before it.
    EXPECT_TRUE(WaitFor([] { return theDesktopLog.wakeUps.load() > 0; }));
}

const int H = ScreenHeight;
// The flag 1 appears only when the position changed; the pointer starts at 0, 0. Going from mask 2
// to mask 4 releases the middle button (64) and presses the right (8), two calls from one event.
// Mask 5 at a new place gives 1 | 2 for the left button, then 8 alone, since the move is already
// done. In the last row 0x50 gives 0x200 and 0x2000, and the change to 0x80 gives 0x400, 0x4000
// and 0x8000.
INSTANTIATE_TEST_SUITE_P(
    Table, PointerTest,
    ::testing::Values(
        PointerCase{"MoveOnly", false, {{0, 10, 5}}, {{1, 10, H - 5}}},
        PointerCase{"SamePlaceSameButtons", false, {{0, 0, 0}}, {{0, 0, H}}},
        PointerCase{"LeftPressAndRelease", false, {{1, 3, 4}, {0, 3, 4}}, {{1 | 2, 3, H - 4}, {4, 3, H - 4}}},
        PointerCase{"MiddleAndRight", false, {{2, 0, 0}, {4, 0, 0}}, {{32, 0, H}, {64, 0, H}, {8, 0, H}}},
        PointerCase{"LeftSwapped", true, {{1, 0, 0}, {0, 0, 0}}, {{8, 0, H}, {16, 0, H}}},
        PointerCase{"RightSwapped", true, {{4, 0, 0}}, {{2, 0, H}}},
        PointerCase{"TwoButtonsAtOnce", false, {{5, 7, 7}, {0, 7, 7}},
                    {{1 | 2, 7, H - 7}, {8, 7, H - 7}, {4, 7, H - 7}, {16, 7, H - 7}}},
        // Wheel and back button: each transition once, in mask-bit order; a
        // held wheel bit does not repeat; swapping leaves them alone.
        PointerCase{"WheelAndBackButton", true, {{0x08, 0, 0}, {0x08, 0, 0}, {0, 0, 0}, {0x50, 0, 0}, {0x80, 0, 0}},
                    {{0x80, 0, H}, {0, 0, H}, {0x100, 0, H}, {0x200, 0, H}, {0x2000, 0, H}, {0x400, 0, H},
                     {0x4000, 0, H}, {0x8000, 0, H}}}),
    [](const ::testing::TestParamInfo<PointerCase>& info) { return std::string(info.param.name); });

TEST_F(SessionTest, KeyEventsReachTheKeyboardOnlyWhileEnabled) {
    Listen();
    Viewer viewer(m_port);
    ASSERT_TRUE(viewer.Handshake());
    ASSERT_TRUE(WaitForCounts(1, 0));
    const zebClientId id = m_server->AuthClientList().front();
    // Type 4, down flag 1, two bytes of padding, then the keysym in four bytes with the highest
    // first: 0x61.
    ASSERT_TRUE(viewer.Send(Bytes({4, 1, 0, 0, 0, 0, 0, 0x61})));
    ASSERT_TRUE(WaitFor([&] { return m_input.Keys().size() == 1; }));
    EXPECT_TRUE(m_server->AnyRemoteInput());
    // Asking clears the mark, so the second call is false until more input arrives. The last check
    // of this test depends on that.
    EXPECT_FALSE(m_server->AnyRemoteInput());

    m_server->SetClientKeyboard(id, false);
    m_server->SetClientPointer(id, false);
    EXPECT_FALSE(m_server->ClientKeyboard(id));
    ASSERT_TRUE(viewer.Send(Bytes({4, 0, 0, 0, 0, 0, 0, 0x62})));
    ASSERT_TRUE(viewer.PointerEvent(1, 1, 1));
    // A full update request afterwards proves both events were read.
    ASSERT_TRUE(viewer.RequestUpdate(false, 0, 0, 1, 1));
    ASSERT_EQ(viewer.Read(4).size(), 4u);
    // Still only the first key press: the release of 0x62 was read from the stream but not passed
    // on.
    EXPECT_EQ(m_input.Keys(), (std::vector<std::pair<uint32_t, bool>>{{0x61, true}}));
    EXPECT_TRUE(m_input.Mouse().empty());
    EXPECT_FALSE(m_server->AnyRemoteInput());
}

TEST_F(SessionTest, InputsDisabledOnTheServerAppliesToNewClients) {
    // Has to come before the viewer connects, because what is tested is the state a client starts
    // with.
    m_server->SetInputsEnabled(false);
    Listen();
    Viewer viewer(m_port);
    ASSERT_TRUE(viewer.Handshake());
    ASSERT_TRUE(WaitForCounts(1, 0));
    const zebClientId id = m_server->AuthClientList().front();
    EXPECT_FALSE(m_server->ClientKeyboard(id));
    EXPECT_FALSE(m_server->ClientPointer(id));
}

}  // namespace
