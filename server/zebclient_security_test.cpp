// The 3.7 and 3.8 handshakes and the TLS security types over real loopback
// sockets, with the test viewer's own TLS client: every type in both
// versions, wrong passwords, the reasons a 3.8 viewer is told, the order
// and filtering of what is offered, and bad input during the TLS handshake.
#include "server/zebclient.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/vsocket.h"
#include "platform/vsocket_tls.h"
#include "server/zebsecurity.h"
#include "tests/support/tlscredentials.h"
#include "tests/support/zebclient_testsupport.h"
#include "tests/viewer/testviewer.h"

using namespace testsupport;

namespace {

constexpr char Password[] = "secret";
// The texts a viewer reads are spelled out again because the server keeps its own copies in an
// unnamed namespace, out of reach here. A changed wording in the server therefore fails these
// tests.
constexpr char RejectedText[] = "Your connection has been rejected.";
constexpr char NoPasswordText[] =
    "This server does not have a valid password enabled.  Until a password is set, incoming "
    "connections cannot be accepted.";
constexpr char LoopbackText[] = "Local loop-back connections are disabled.";
// Twelve bytes go on the wire; the raw tests pass 12 as the length to leave out the terminating
// null.
constexpr char V37[] = "RFB 003.007\n";
constexpr char V38[] = "RFB 003.008\n";

// Runs a server that has TLS credentials and otherwise default security settings. Tests alter the
// settings, the password or the admission rules first and let a viewer in afterwards.
class SecurityTest : public ServerFixture {
protected:
    void SetUp() override {
        ServerFixture::SetUp();
        // A fatal failure during set-up keeps the test body from running, so no test goes on
        // without credentials.
        ASSERT_TRUE(testsupport::TestTlsCredentials());
        zebSecuritySettings settings;
        settings.credentials = testsupport::TestTlsCredentials();
        m_server->SetSecurity(settings);
    }
    // Reads the settings, changes them and writes them back, so the credentials from SetUp survive
    // a change to another field. Call it before a viewer connects: Authenticate works on a copy
    // taken when it starts.
    void Configure(const std::function<void(zebSecuritySettings&)>& change) {
        zebSecuritySettings settings = m_server->Security();
        change(settings);
        m_server->SetSecurity(settings);
    }
    bool Connect(viewer::TestViewer& viewer) {
        viewer.SetReadTimeout(10000);
        return viewer.Connect("127.0.0.1", m_port);
    }
    // Asks for the whole screen and checks every pixel against the picture.
    static void ExpectPicture(viewer::TestViewer& viewer, int32_t encoding) {
        // A failed ASSERT leaves only this function, so a caller that loops goes on with its next
        // round. In the pixel loop it also means that the first wrong pixel is reported and not
        // thousands.
        ASSERT_TRUE(viewer.SetEncodings({encoding}));
        ASSERT_TRUE(viewer.RequestFullUpdate(false));
        ASSERT_TRUE(viewer.WaitForUpdate(10000)) << viewer.Error();
        for (int y = 0; y < ScreenHeight; ++y)
            for (int x = 0; x < ScreenWidth; ++x)
                ASSERT_EQ(viewer.Decoder().Rgb(x, y), PicturePixel(x, y)) << x << "," << y;
    }
};

// ------------------------------------------------------------ every type

struct TypeCase {
    // Becomes the test's name, and a name containing "tls12" also makes TypeTest limit the viewer
    // to TLS 1.2.
    const char* name;
    const char* version;
    uint8_t type;
    // Zero for the plain types; TypeTest then judges the need for a password by the type instead.
    uint32_t subtype;
    const char* tlsVersion;  // what the default priorities of a viewer reach
};

// Each type and sub-type appears under both versions. The anonymous rows end at TLS 1.2 because
// TLS 1.3 has no anonymous key exchange.
const TypeCase TypeCases[] = {
    {"none_37", V37, 1, 0, ""},
    {"challenge_37", V37, 2, 0, ""},
    {"anonymous_none_37", V37, 19, 257, "TLS1.2"},
    {"anonymous_challenge_37", V37, 19, 258, "TLS1.2"},
    {"certificate_none_37", V37, 19, 260, "TLS1.3"},
    {"certificate_challenge_37", V37, 19, 261, "TLS1.3"},
    {"none_38", V38, 1, 0, ""},
    {"challenge_38", V38, 2, 0, ""},
    {"anonymous_none_38", V38, 19, 257, "TLS1.2"},
    {"anonymous_challenge_38", V38, 19, 258, "TLS1.2"},
    {"certificate_none_38", V38, 19, 260, "TLS1.3"},
    {"certificate_challenge_38", V38, 19, 261, "TLS1.3"},
    // A viewer limited to TLS 1.2 still gets the certificate kinds.
    {"certificate_over_tls12_38", V38, 19, 261, "TLS1.2"},
};

// SecurityTest already brings the gtest Test base, so only the parameter interface is added;
// TestWithParam would bring that base a second time.
class TypeTest : public SecurityTest, public ::testing::WithParamInterface<TypeCase> {};

TEST_P(TypeTest, AdmitsTheViewerAndDeliversThePictureExactly) {
    const TypeCase& c = GetParam();
    // NeedsPassword takes plain types and sub-types alike: a row with 19 and 258 asks about 258, a
    // row with 2 and 0 asks about 2.
    const bool challenge = zebsecurity::NeedsPassword(c.subtype != 0 ? c.subtype : c.type);
    // The password decides what is offered: the challenge kinds with one, the None kinds without.
    // Set the wrong way round, the row's type would not be in the list and the handshake would
    // fail.
    SetPassword(challenge ? Password : "");
    Listen();
    viewer::TestViewer viewer;
    ASSERT_TRUE(Connect(viewer)) << viewer.Error();
    viewer::TestViewer::Options options;
    options.version = c.version;
    // Given in the None rows too, where it goes unused because FinishSecurity sends no challenge.
    options.password = Password;
    options.securityType = c.type;
    options.tlsSubtype = c.subtype;
    if (std::string(c.name).find("tls12") != std::string::npos)
        options.tlsPriorities = "NORMAL:-VERS-ALL:+VERS-TLS1.2";
    ASSERT_TRUE(viewer.Handshake(options)) << viewer.Error() << m_log.Text();
    const auto& result = viewer.Result();
    // The server announces its version before it reads the viewer's, so the 3.7 rows see 3.8 here
    // as well.
    EXPECT_EQ(result.serverVersion, "RFB 003.008\n");
    EXPECT_EQ(viewer.Encrypted(), c.type == 19);
    EXPECT_EQ(result.tlsVersion, c.tlsVersion);
    // For an anonymous sub-type the server starts TLS without its credentials, so the viewer has
    // no certificate to take a fingerprint from.
    const bool certificate = c.subtype == 260 || c.subtype == 261;
    EXPECT_EQ(result.tlsFingerprint, certificate ? testsupport::TestTlsCredentials()->Fingerprint() : "");
    EXPECT_TRUE(WaitForCounts(1, 0));
    ExpectPicture(viewer, viewer::EncodingZRLE);
}

// The row names become parts of test names, so they must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Table, TypeTest, ::testing::ValuesIn(TypeCases),
                         [](const ::testing::TestParamInfo<TypeCase>& info) { return std::string(info.param.name); });

// Every encoding over one TLS session, changing between them, so that
// nothing of any encoder's output is lost or reordered by the records.
TEST_F(SecurityTest, EveryEncodingIsExactThroughTls) {
    SetPassword(Password);
    Listen();
    viewer::TestViewer viewer;
    ASSERT_TRUE(Connect(viewer));
    viewer::TestViewer::Options options;
    options.version = V38;
    options.password = Password;
    ASSERT_TRUE(viewer.Handshake(options)) << viewer.Error();
    // The options name no type, so the viewer's own choice is checked here. With a password and a
    // certificate 261 is the first sub-type offered.
    ASSERT_EQ(viewer.Result().tlsSubtype, zebsecurity::CertificateChallenge);
    for (const int32_t encoding : {viewer::EncodingRaw, viewer::EncodingRRE, viewer::EncodingCoRRE,
                                   viewer::EncodingHextile, viewer::EncodingZRLE}) {
        SCOPED_TRACE(encoding);
        ExpectPicture(viewer, encoding);
    }
}

// ------------------------------------------------------------ wrong password

struct WrongPasswordCase {
    const char* name;
    const char* version;
    uint8_t type;
    uint32_t subtype;
};

// In the 3.3 row the server names type 2 itself, because a password is set, and sends no list. The
// None kinds are absent since they have no response that could be wrong.
const WrongPasswordCase WrongPasswordCases[] = {
    {"challenge_33", "RFB 003.003\n", 2, 0},
    {"challenge_37", V37, 2, 0},          {"challenge_38", V38, 2, 0},
    {"anonymous_37", V37, 19, 258},       {"anonymous_38", V38, 19, 258},
    {"certificate_37", V37, 19, 261},     {"certificate_38", V38, 19, 261},
};

class WrongPasswordTest : public SecurityTest, public ::testing::WithParamInterface<WrongPasswordCase> {};

// The type itself is acceptable in each row, and in the TLS rows the TLS handshake completes
// first. All rows thus fail at the same place, the response check in FinishSecurity.
TEST_P(WrongPasswordTest, FailsWithTheResultAndOnlyIn38AReason) {
    const WrongPasswordCase& c = GetParam();
    SetPassword(Password);
    Listen();
    viewer::TestViewer viewer;
    ASSERT_TRUE(Connect(viewer));
    viewer::TestViewer::Options options;
    options.version = c.version;
    options.password = "guess";
    options.securityType = c.type;
    options.tlsSubtype = c.subtype;
    EXPECT_FALSE(viewer.Handshake(options));
    EXPECT_EQ(viewer.Result().authResult, 1) << viewer.Error();
    // SendSecurityResult appends the text only for 3.8; a 3.7 or 3.3 viewer gets the four-byte
    // result and then the close.
    const bool reason = std::string(c.version) == V38;
    EXPECT_EQ(viewer.Result().refusalReason, reason ? "Authentication failed." : "");
    EXPECT_TRUE(viewer.WaitForClose(10000));
    EXPECT_TRUE(m_log.WaitFor("refused: wrong password\n"));
    EXPECT_TRUE(WaitForCounts(0, 0));
}

INSTANTIATE_TEST_SUITE_P(Table, WrongPasswordTest, ::testing::ValuesIn(WrongPasswordCases),
                         [](const ::testing::TestParamInfo<WrongPasswordCase>& info) {
                             return std::string(info.param.name);
                         });

// ------------------------------------------------------------ refusals

struct RefusalCase {
    const char* name;
    // Applied to the server before it listens. A plain function pointer is enough because the
    // lambdas capture nothing.
    void (*setup)(zebServer& server);
    const char* reason;
};

const RefusalCase RefusalCases[] = {
    {"host_filter", [](zebServer& server) { server.SetAuthHosts("-"); }, RejectedText},
    {"query_rejected", [](zebServer& server) { server.SetAuthHosts("?127.0.0.1"); }, RejectedText},
    {"no_password", [](zebServer& server) { server.SetAuthRequired(true); }, NoPasswordText},
    {"loopback", [](zebServer& server) { server.SetAllowLoopback(false); }, LoopbackText},
    {"nothing_to_offer",
     [](zebServer& server) {
         zebSecuritySettings settings = server.Security();
         // The only type allowed needs a certificate, and the next line takes the credentials
         // away. The offer comes out empty although the admission checks pass.
         settings.order = {zebsecurity::CertificateNone};
         settings.credentials = nullptr;
         server.SetSecurity(settings);
     },
     "This server offers no security type for this connection."},
};

class RefusalTest : public SecurityTest, public ::testing::WithParamInterface<RefusalCase> {};

// The same texts a 3.3 viewer reads after type 0, as an empty list's reason
// in 3.7 and 3.8.
TEST_P(RefusalTest, TellsTheReasonInBothVersions) {
    const RefusalCase& c = GetParam();
    c.setup(*m_server);
    Listen();
    // Both viewers use the same server, so the second also shows that a refusal does not stop it
    // from answering the next connection.
    for (const char* version : {V37, V38}) {
        SCOPED_TRACE(version);
        viewer::TestViewer viewer;
        ASSERT_TRUE(Connect(viewer));
        viewer::TestViewer::Options options;
        options.version = version;
        EXPECT_FALSE(viewer.Handshake(options));
        // Zero stands for the empty list. Unlike the reason after a failed result, this one is
        // sent to 3.7 too, because RefuseViewer adds it in every version.
        EXPECT_EQ(viewer.Result().securityType, 0) << viewer.Error();
        EXPECT_EQ(viewer.Result().refusalReason, c.reason);
        EXPECT_TRUE(viewer.WaitForClose(10000));
    }
    EXPECT_TRUE(WaitForCounts(0, 0));
}

INSTANTIATE_TEST_SUITE_P(Table, RefusalTest, ::testing::ValuesIn(RefusalCases),
                         [](const ::testing::TestParamInfo<RefusalCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(SecurityTest, ATypeNotOfferedIsRefusedWithAReasonIn38) {
    SetPassword(Password);
    Listen();
    // With a password set the list is 19 and 2. Type 1 is a real type that is offered only without
    // a password; 16 and 255 are in neither list.
    for (const uint8_t type : {uint8_t(1), uint8_t(16), uint8_t(255)}) {
        SCOPED_TRACE(int(type));
        viewer::TestViewer viewer;
        ASSERT_TRUE(Connect(viewer));
        viewer::TestViewer::Options options;
        options.version = V38;
        options.securityType = type;
        EXPECT_FALSE(viewer.Handshake(options));
        EXPECT_EQ(viewer.Result().authResult, 1) << viewer.Error();
        EXPECT_EQ(viewer.Result().refusalReason, "The security type chosen was not offered.");
        EXPECT_TRUE(viewer.WaitForClose(10000));
    }
    // A sub-type outside the list, and a sub-negotiation version we do not
    // speak, are refused with their one byte.
    viewer::TestViewer viewer;
    ASSERT_TRUE(Connect(viewer));
    // The handshake is driven step by step so that the test can pick a sub-type of its own after
    // choosing 19.
    ASSERT_TRUE(viewer.ReadServerVersion() && viewer.SendVersion(V38) && viewer.ReadSecurityTypes());
    ASSERT_TRUE(viewer.ChooseSecurityType(19));
    // With a password the sub-types are 261 and 258, so this one is answered with 0 and the
    // connection ends before any TLS handshake.
    EXPECT_FALSE(viewer.NegotiateTlsSubtype(zebsecurity::AnonymousNone));
    EXPECT_EQ(viewer.Error(), "TLS sub-type refused");
    EXPECT_TRUE(viewer.WaitForClose(10000));
    Viewer raw(m_port);
    ASSERT_EQ(raw.Read(12).size(), 12u);
    ASSERT_TRUE(raw.Send(V38, 12));
    // The count, then the types: two of them, 19 and 2.
    EXPECT_EQ(raw.Read(3), (std::vector<uint8_t>{2, 19, 2}));
    ASSERT_TRUE(raw.Send(std::vector<uint8_t>{19}));
    EXPECT_EQ(raw.Read(2), (std::vector<uint8_t>{0, 2}));
    // The major number matches and the minor does not; both must match for NegotiateTlsSubtype to
    // go on.
    ASSERT_TRUE(raw.Send(std::vector<uint8_t>{0, 1}));
    // The two answers have opposite senses: for the version 0 accepts and 1 refuses, for the
    // sub-type 1 accepts and 0 refuses. After this byte no sub-type list follows.
    EXPECT_EQ(raw.Read(1), std::vector<uint8_t>{1});
    EXPECT_TRUE(raw.ClosedByServer());
    EXPECT_TRUE(WaitForCounts(0, 0));
}

// ------------------------------------------------------------ the offer

TEST(SecurityOfferTest, FollowsTheOrderAndWhatTheConnectionAllows) {
    using namespace zebsecurity;
    // Taken from the default settings, so a change to the default order shows up in the expected
    // lists below.
    const std::vector<uint32_t> order = zebSecuritySettings().order;
    struct Case {
        // The three inputs of the offer. In the first case password and certificate leave 261, 258
        // and 2; both sub-types are gathered under a single 19, giving types 19 and 2. Without the
        // certificate 261 drops out, and refusing unencrypted viewers removes the plain 2.
        bool password, certificate, refuseUnencrypted;
        std::vector<uint8_t> types;
        std::vector<uint32_t> subtypes;
    } cases[] = {
        {true, true, false, {19, 2}, {261, 258}},
        {false, true, false, {19, 1}, {260, 257}},
        {true, false, false, {19, 2}, {258}},
        {true, true, true, {19}, {261, 258}},
    };
    for (const Case& c : cases) {
        const zebSecurityOffer offer = zebMakeSecurityOffer(order, c.password, c.certificate, c.refuseUnencrypted);
        EXPECT_EQ(offer.types, c.types);
        EXPECT_EQ(offer.tlsSubtypes, c.subtypes);
    }
    // Plain types first when the order says so; repeats count once.
    const zebSecurityOffer plainFirst = zebMakeSecurityOffer({2, 258, 2, 261, 258}, true, true, false);
    // From 2, 258, 2, 261, 258 the first 2 leads, 258 brings in 19, and 261 joins under that same
    // 19. The sub-types keep the order in which they first appear.
    EXPECT_EQ(plainFirst.types, (std::vector<uint8_t>{2, 19}));
    EXPECT_EQ(plainFirst.tlsSubtypes, (std::vector<uint32_t>{258, 261}));

    std::vector<uint32_t> parsed;
    std::string error;
    // Commas and blanks both separate entries.
    EXPECT_TRUE(zebParseSecurityOrder("258, 2 1", parsed, error));
    EXPECT_EQ(parsed, (std::vector<uint32_t>{258, 2, 1}));
    EXPECT_FALSE(zebParseSecurityOrder("258,256", parsed, error));  // plain user and password: not spoken
    EXPECT_EQ(error, "256");
    EXPECT_FALSE(zebParseSecurityOrder("19", parsed, error));       // the sub-types are named, not 19
    EXPECT_TRUE(zebParseSecurityOrder("", parsed, error));
    EXPECT_EQ(parsed, order);
}

TEST_F(SecurityTest, RefusingUnencryptedViewersLeavesOnlyTls) {
    SetPassword(Password);
    Configure([](zebSecuritySettings& settings) { settings.refuseUnencrypted = true; });
    Listen();
    viewer::TestViewer old;
    ASSERT_TRUE(Connect(old));
    viewer::TestViewer::Options options;
    options.password = Password;
    // The options still hold the viewer's default version. The text expected below is given only
    // to viewers served 3.3, so this also relies on that default being an old one.
    EXPECT_FALSE(old.Handshake(options));
    EXPECT_EQ(old.Result().securityType, 0);
    EXPECT_EQ(old.Result().refusalReason, "This server accepts encrypted connections only.");
    EXPECT_TRUE(m_log.WaitFor("refused: the viewer cannot encrypt\n"));

    viewer::TestViewer current;
    ASSERT_TRUE(Connect(current));
    options.version = V38;
    ASSERT_TRUE(current.Handshake(options)) << current.Error();
    // A password is set, yet type 2 is missing from the list: it would leave the session
    // unencrypted.
    EXPECT_EQ(current.Result().offeredTypes, std::vector<uint8_t>{19});
    EXPECT_TRUE(current.Encrypted());
}

// A connection that arrives with TLS already under it (a browser over
// wss://) is encrypted whatever it then speaks: RefuseUnencrypted lets it in.
TEST_F(SecurityTest, AStreamEncryptedBelowTheHandshakeIsNotRefused) {
    Configure([](zebSecuritySettings& settings) { settings.refuseUnencrypted = true; });
    // The test accepts the connection itself instead of using the server's port, so that TLS can
    // be put on the socket before the server sees it.
    VSocket listener;
    ASSERT_TRUE(listener.Create() && listener.Bind(0, true) && listener.Listen());
    VSocket browser;
    // The system completes the connection from the listen queue, so connecting before Accept does
    // not block this thread for good.
    ASSERT_TRUE(browser.Create() && browser.Connect("127.0.0.1", listener.GetSockPort()));
    std::unique_ptr<VSocket> accepted(listener.Accept());
    ASSERT_TRUE(accepted);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::string serverError, clientError, fingerprint;
    // Each side of a TLS handshake waits for the other, so the two halves need separate threads.
    std::thread server([&] { EXPECT_TRUE(VSocketTlsStartServer(*accepted, nullptr, deadline, serverError)); });
    ASSERT_TRUE(VSocketTlsStartClient(browser, true, deadline, fingerprint, clientError)) << clientError;
    // Must come before the socket is handed over: the thread still uses it, along with the
    // deadline and error text captured by reference.
    server.join();
    browser.SetTimeout(10000);
    // The unique_ptr gives up the socket here, so the test no longer deletes it.
    m_server->AddClient(accepted.release(), false, true);

    char version[12];
    ASSERT_TRUE(browser.ReadExact(version, sizeof version));
    EXPECT_EQ(std::string(version, sizeof version), "RFB 003.008\n");
    // A 3.3 answer is the case refuseUnencrypted normally turns away; only the HasLayer check in
    // AdmissionRefusal lets it pass.
    ASSERT_TRUE(browser.SendExact("RFB 003.003\n", 12));
    uint8_t type[4];
    ASSERT_TRUE(browser.ReadExact(type, sizeof type));
    // A refusal would have put 0 in these four bytes, followed by the reason.
    EXPECT_EQ(Get32(type), zebsecurity::None);
}

// The old announcement: every viewer gets the 3.3 handshake, byte for byte,
// whatever it answers.
TEST_F(SecurityTest, TheOldAnnouncementServesEveryViewer33) {
    Configure([](zebSecuritySettings& settings) { settings.announceOldVersion = true; });
    Listen();
    // Even the 3.8 answer is served 3.3, because NegotiateVersion looks at the old announcement
    // before the minor number.
    for (const char* answer : {"RFB 003.003\n", V38}) {
        Viewer viewer(m_port);
        const std::vector<uint8_t> version = viewer.Read(12);
        EXPECT_EQ(std::string(version.begin(), version.end()), "RFB 003.003\n");
        ASSERT_TRUE(viewer.Send(answer, 12));
        uint32_t type = 0;
        // A four-byte type chosen by the server; a 3.7 or 3.8 handshake would send a count and a
        // list of single bytes here.
        ASSERT_TRUE(viewer.ReadU32(type));
        EXPECT_EQ(type, zebsecurity::None);
    }
}

// In 3.8 even None has its result; 3.7 goes straight on to ClientInit.
TEST_F(SecurityTest, NoneHasAResultOnlyIn38) {
    Listen();
    for (const char* version : {V37, V38}) {
        SCOPED_TRACE(version);
        Viewer viewer(m_port);
        ASSERT_EQ(viewer.Read(12).size(), 12u);
        ASSERT_TRUE(viewer.Send(version, 12));
        EXPECT_EQ(viewer.Read(3), (std::vector<uint8_t>{2, 19, 1}));
        // Both bytes can go at once because the server reads exactly one for the type and leaves
        // the other for the next step.
        ASSERT_TRUE(viewer.Send(std::vector<uint8_t>{1, 1}));  // None, then ClientInit
        // Compares pointers, not text, which works because the loop's list holds the address of
        // V38 itself.
        if (version == V38) {
            EXPECT_EQ(viewer.Read(4), (std::vector<uint8_t>{0, 0, 0, 0}));
        }
        const std::vector<uint8_t> init = viewer.Read(24);
        ASSERT_EQ(init.size(), 24u);
        // Also shows that 3.7 got no result: four stray zero bytes ahead of this message would
        // make the width read as 0.
        EXPECT_EQ(Get16(&init[0]), ScreenWidth);
        EXPECT_EQ(Get16(&init[2]), ScreenHeight);
    }
}

}  // namespace
