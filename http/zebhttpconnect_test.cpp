// The HTTP server over real loopback sockets: every answer as a table of
// requests and the exact bytes that must come back, the files byte for byte
// against the built viewer, time-outs, the WebSocket hand-off, and hostile
// clients that must end only their own connection.
#include "http/zebhttpconnect.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "http/websocket.h"
#include "http/zebhttpfiles.h"
#include "tests/support/logcapture.h"
#include "tests/support/xvfb.h"

namespace {

// FakeHost reports these values and MainPage builds the expected page from them, so both sides
// change together.
constexpr int ScreenWidth = 800;
constexpr int ScreenHeight = 600;
constexpr int RfbPort = 5907;

// The expected answers are spelled out here instead of being taken from the server's constants, so
// a changed byte in the server's texts fails the tests.
const char NotFound[] =
    "HTTP/1.0 404 Not found\r\n\r\n<HEAD><TITLE>File Not Found</TITLE></HEAD>\n"
    "<BODY><H1>The requested file could not be found</H1></BODY>\n";
const char Success[] = "HTTP/1.0 200 OK\r\n\r\n";
const char ConnectionsOff[] =
    "HTTP/1.0 200 OK\r\n\r\n<HTML><TITLE>ZEB desktop</TITLE>\n"
    "<BODY>The requested desktop is not configured to accept incoming connections.</BODY>\n"
    "</HTML>\n";

class FakeHost : public zebHTTPHost {
public:
    bool SocketConnectEnabled() override { return m_listening; }
    bool LoopbackOnly() override { return m_loopbackOnly; }
    std::string ListenAddress() override { return m_listenAddress; }
    void GetScreenInfo(int& width, int& height, int& bitsPerPixel) override {
        width = ScreenWidth;
        height = ScreenHeight;
        bitsPerPixel = 32;
    }
    int PortNumber() override { return RfbPort; }
    int AddClient(VSocket* socket, bool, bool) override {
        delete socket;
        return -1;
    }
    std::atomic<bool> m_listening{true};
    bool m_loopbackOnly = true;
    std::string m_listenAddress;
};

// The title depends on the machine the test runs on, so the page is built at run time. The name
// goes through zebHTTPDesktopName, whose own rules are checked in HostNameRules. The applet height
// is the screen height plus 32, here 632.
std::string MainPage() {
    char hostName[129] = {};
    gethostname(hostName, 128);
    return std::string(Success) + "<HTML><TITLE>ZEB desktop [" + zebHTTPDesktopName(hostName) +
           "]</TITLE>\n<APPLET CODE=zebviewer.class ARCHIVE=zebviewer.jar WIDTH=" + std::to_string(ScreenWidth) +
           " HEIGHT=" + std::to_string(ScreenHeight + 32) + ">\n<param name=PORT value=" + std::to_string(RfbPort) +
           "></APPLET></HTML>\n";
}

// A started HTTP server on a loopback port of the system's choosing.
std::unique_ptr<zebHTTPConnect> StartServer(zebHTTPHost& host, unsigned timeoutMs,
                                            zebHTTPUpgradeHandler handler = nullptr) {
    // The handler has to be set before Init, which copies it into the thread. Port 0 keeps tests
    // that run side by side from colliding; a null result means that the server did not start, and
    // callers assert on it.
    auto http = std::make_unique<zebHTTPConnect>(timeoutMs);
    http->SetUpgradeHandler(handler);
    if (!http->Init(&host, 0) || http->Port() == 0) return nullptr;
    return http;
}

struct ClientOptions {
    const char* from = nullptr;  // a loopback address to connect from; all of 127/8 reaches us
    const char* to = "127.0.0.1";  // or "::1" (from is then not used)
    int timeoutSeconds = 30;
    int receiveBuffer = 0;  // bytes; 0 leaves the system's
};

// A plain blocking client socket; every wait is bounded by its time-out.
class Client {
public:
    explicit Client(int port, ClientOptions options = {}) {
        m_fd = socket(AF_INET, SOCK_STREAM, 0);
        timeval timeout{options.timeoutSeconds, 0};
        setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        setsockopt(m_fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
        if (options.receiveBuffer)
            setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &options.receiveBuffer, sizeof options.receiveBuffer);
        if (strchr(options.to, ':')) {
            close(m_fd);
            m_fd = socket(AF_INET6, SOCK_STREAM, 0);
            setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
            setsockopt(m_fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
            sockaddr_in6 address{};
            address.sin6_family = AF_INET6;
            address.sin6_port = htons(uint16_t(port));
            inet_pton(AF_INET6, options.to, &address.sin6_addr);
            m_connected = connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
            return;
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        if (options.from) {
            inet_pton(AF_INET, options.from, &address.sin_addr);
            if (bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
        }
        address.sin_port = htons(uint16_t(port));
        inet_pton(AF_INET, options.to, &address.sin_addr);
        m_connected = connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~Client() { close(m_fd); }
    bool Connected() const { return m_connected; }
    bool Send(const std::string& bytes) {
        size_t sent = 0;
        while (sent < bytes.size()) {
            ssize_t result = send(m_fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (result <= 0) return false;
            sent += size_t(result);
        }
        return true;
    }
    // Everything until the server closes; closedByServer tells an end of
    // stream (or reset) from our own time-out.
    std::string ReadToEnd(bool* closedByServer = nullptr) {
        std::string received;
        char buffer[65536];
        for (;;) {
            ssize_t got = recv(m_fd, buffer, sizeof buffer, 0);
            if (got > 0) {
                received.append(buffer, size_t(got));
                continue;
            }
            if (closedByServer) *closedByServer = got == 0 || errno == ECONNRESET;
            return received;
        }
    }

private:
    int m_fd = -1;
    bool m_connected = false;
};

std::string Exchange(int port, const std::string& request, ClientOptions options = {}) {
    Client client(port, options);
    if (!client.Connected() || !client.Send(request)) return "<no connection>";
    bool closed = false;
    std::string answer = client.ReadToEnd(&closed);
    return closed ? answer : "<not closed>";
}

// The first `count` of `clients` were closed to make room, unanswered.
void ExpectClosedUnanswered(const std::vector<std::unique_ptr<Client>>& clients, int count) {
    for (int i = 0; i < count; ++i) {
        bool closed = false;
        EXPECT_EQ(clients[size_t(i)]->ReadToEnd(&closed), "") << "client " << i;
        EXPECT_TRUE(closed) << "client " << i;
    }
}

// A client half-way through its request was kept: it ends the request and
// gets the page.
void ExpectAnsweredOnceComplete(Client& client) {
    ASSERT_TRUE(client.Send("\r\n"));
    bool closed = false;
    EXPECT_EQ(client.ReadToEnd(&closed), MainPage());
    EXPECT_TRUE(closed);
}

#ifdef QUIRN_ZEBVIEWER_CLASSES
std::string BuiltFile(const std::string& name) {
    return ReadWholeFile(name == "zebviewer.jar" ? QUIRN_ZEBVIEWER_JAR : std::string(QUIRN_ZEBVIEWER_CLASSES) + "/" + name);
}
#endif

class HTTPServerTest : public ::testing::Test {
protected:
    // A fatal failure in SetUp keeps the test body from running, so Port can rely on m_http being
    // set.
    void SetUp() override {
        m_http = StartServer(m_host, 5000);
        ASSERT_NE(m_http, nullptr);
    }
    int Port() const { return m_http->Port(); }

    // Declared before m_http so that it is destroyed after it: the server's destructor joins the
    // HTTP thread, which calls the host until then.
    FakeHost m_host;
    std::unique_ptr<zebHTTPConnect> m_http;
};

// ------------------------------------------------------------- the answers

struct RequestCase {
    const char* name;
    std::string request;
    std::string expected;  // "page": the main page
};

// The fixture is set up anew for each table row, so every request meets a freshly started server.
class HTTPRequestTest : public HTTPServerTest, public ::testing::WithParamInterface<RequestCase> {};

TEST_P(HTTPRequestTest, AnswersExactly) {
    const RequestCase& c = GetParam();
    // The word "page" is replaced here because the real page contains the host name, which the
    // table cannot spell out.
    const std::string expected = c.expected == "page" ? MainPage() : c.expected;
    EXPECT_EQ(Exchange(Port(), c.request), expected) << c.name;
}

// An empty expected answer stands for a request line that yields no path, which is closed
// unanswered. In LongLineServedFromItsStart the line has 15 + 1985 = 2000 characters before its
// line end: 1023 are read as the request line, the other 977 pass as one header line, and the
// blank line after it ends the headers. LongPath is cut the same way, leaving a path of 1019
// characters that matches no file. The names become part of the test names, so they must be unique
// and free of spaces.
INSTANTIATE_TEST_SUITE_P(
    Table, HTTPRequestTest,
    ::testing::Values(
        RequestCase{"MainPage", "GET / HTTP/1.0\r\n\r\n", "page"},
        RequestCase{"MainPageWithHeaders", "GET / HTTP/1.0\r\nHost: x\r\nUser-Agent: test\r\n\r\n", "page"},
        RequestCase{"LineFeedsOnly", "GET / HTTP/1.0\n\n", "page"},
        RequestCase{"NoVersion", "GET /\r\n\r\n", "page"},
        // A header line of control and high bytes only counts as blank.
        RequestCase{"ControlBytesLineIsBlank", "GET / HTTP/1.0\r\n\x01\x02\xff\x80\r\n", "page"},
        RequestCase{"Query", "GET /zebviewer.jar?x=1 HTTP/1.0\r\n\r\n", NotFound},
        RequestCase{"WrongCase", "GET /ZEBVIEWER.JAR HTTP/1.0\r\n\r\n", NotFound},
        RequestCase{"NoLeadingSlash", "GET zebviewer.jar HTTP/1.0\r\n\r\n", NotFound},
        RequestCase{"Unknown", "GET /index.html HTTP/1.0\r\n\r\n", NotFound},
        RequestCase{"Post", "POST / HTTP/1.0\r\n\r\n", ""},
        RequestCase{"LowerCaseGet", "get / HTTP/1.0\r\n\r\n", ""},
        RequestCase{"GetWithoutPath", "GET\r\n\r\n", ""},
        RequestCase{"Empty", "\r\n\r\n", ""},
        RequestCase{"Traversal", "GET /../../etc/passwd HTTP/1.0\r\n\r\n", NotFound},
        RequestCase{"EncodedTraversal", "GET /%2e%2e/%2e%2e/etc/passwd HTTP/1.0\r\n\r\n", NotFound},
        RequestCase{"DotSegment", "GET /./zebviewer.jar HTTP/1.0\r\n\r\n", NotFound},
        RequestCase{"DoubleSlash", "GET //zebviewer.jar HTTP/1.0\r\n\r\n", NotFound},
        RequestCase{"AbsolutePathOnDisk", "GET /etc/passwd HTTP/1.0\r\n\r\n", NotFound},
        // Without an upgrade handler the WebSocket path is just unknown.
        RequestCase{"WebSocketWithoutHandler", "GET /websockify HTTP/1.1\r\nUpgrade: websocket\r\n\r\n", NotFound},
        // The line is cut after 1023 characters; the rest is read as headers.
        RequestCase{"LongLineServedFromItsStart",
                    "GET / HTTP/1.0 " + std::string(1985, 'a') + "\r\n\r\n", "page"},
        RequestCase{"LongPath", "GET /" + std::string(1995, 'a') + "\r\n\r\n", NotFound}),
    [](const auto& info) { return info.param.name; });

TEST_F(HTTPServerTest, NoLeadingSlashIsLoggedAsAnError) {
    // The server prints this message at level 0, unlike its others at 1 and 9, so a capture at
    // level 0 is enough. It is printed before the answer is sent and is therefore there once
    // Exchange returns.
    const LogCapture log(0);
    EXPECT_EQ(Exchange(Port(), "GET zebviewer.jar HTTP/1.0\r\n\r\n"), NotFound);
    EXPECT_TRUE(log.Contains("zebhttpconnect : filename didn't begin with '/'\n"));
}

TEST_F(HTTPServerTest, ConnectionsOffPage) {
    // The host is asked again for each main page, so the change takes effect on a server that is
    // already running. The status stays 200; only the body differs.
    m_host.m_listening = false;
    EXPECT_EQ(Exchange(Port(), "GET / HTTP/1.0\r\n\r\n"), ConnectionsOff);
}

TEST(HTTPDesktopName, HostNameRules) {
    EXPECT_EQ(zebHTTPDesktopName(nullptr), "QUIRN");
    EXPECT_EQ(zebHTTPDesktopName("localhost"), "QUIRN");
    // Only the exact lower-case spelling is replaced by the default name; other spellings are
    // merely lowered.
    EXPECT_EQ(zebHTTPDesktopName("LOCALHOST"), "localhost");
    EXPECT_EQ(zebHTTPDesktopName("Build-Box.Example.ORG"), "build-box.example.org");
}

// ------------------------------------------------------------- the files

TEST_F(HTTPServerTest, ServesEveryViewerFileByteForByte) {
#ifndef QUIRN_ZEBVIEWER_CLASSES
    GTEST_SKIP() << "built without a JDK: the Java viewer is not served";
#else
    // The order matters: each name is compared with the table entry at the same index, so a
    // reordered table fails even if all files are served.
    const char* names[] = {"zebviewer.jar",        "authenticationPanel.class", "clipboardFrame.class",
                           "DesCipher.class",      "optionsFrame.class",        "rfbProto.class",
                           "zebCanvas.class",      "zebviewer.class",           "animatedMemoryImageSource.class"};
    // Fatal, because the loop below indexes the first nine entries; the table may hold more.
    ASSERT_GE(zebHTTPFileCount, 9u);
    for (size_t i = 0; i < 9; ++i) {
        const std::string built = BuiltFile(names[i]);
        // An empty result would make the comparisons below meaningless, so the test stops here.
        ASSERT_FALSE(built.empty()) << names[i];
        EXPECT_EQ(zebHTTPFiles[i].path, "/" + std::string(names[i]));
        EXPECT_EQ(zebHTTPFiles[i].size, built.size()) << names[i];
        const std::string answer = Exchange(Port(), "GET /" + std::string(names[i]) + " HTTP/1.0\r\n\r\n");
        // EXPECT_TRUE with a size keeps a mismatch from printing whole binary files. Success
        // carries no Content-Type, so the match also requires that these entries have none.
        EXPECT_TRUE(answer == Success + built) << names[i] << ": " << answer.size() << " bytes";
    }
#endif
}

// SendFile sends nothing when a resource is smaller than the table says, and would cut a larger
// one short, so the two sizes have to be equal.
TEST(HTTPFiles, TableAgreesWithTheResources) {
    for (size_t i = 0; i < zebHTTPFileCount; ++i) {
        zebHTTPResource resource;
        ASSERT_TRUE(zebLoadHTTPResource(zebHTTPFiles[i].resourceType, zebHTTPFiles[i].resourceId, resource))
            << zebHTTPFiles[i].path;
        EXPECT_EQ(resource.size, zebHTTPFiles[i].size) << zebHTTPFiles[i].path;
    }
    zebHTTPResource none;
    EXPECT_FALSE(zebLoadHTTPResource(301, 999, none));
}

// ---------------------------------------------------------- time-outs, end

TEST(HTTPTimeout, HeadersNeverEndedIsClosedWithoutAnswer) {
    FakeHost host;
    auto http = StartServer(host, 300);
    ASSERT_NE(http, nullptr);
    Client silent(http->Port());
    // The last line feed begins a new line, but the blank line that would end the headers never
    // comes. The server waits until its 300 ms are over.
    ASSERT_TRUE(silent.Send("GET / HTTP/1.0\r\nHost: x\r\n"));
    bool closed = false;
    EXPECT_EQ(silent.ReadToEnd(&closed), "");
    EXPECT_TRUE(closed);
    // A second request proves that the single HTTP thread went back to accepting.
    EXPECT_EQ(Exchange(http->Port(), "GET / HTTP/1.0\r\n\r\n"), MainPage());
}

// A byte every 50 ms never lets a single read time out; the request as a
// whole must still end at the time-out, and the next browser be served.
TEST(HTTPTimeout, TricklingClientIsCutOffAtTheDeadline) {
    FakeHost host;
    auto http = StartServer(host, 500);
    ASSERT_NE(http, nullptr);
    Client slow(http->Port());
    std::atomic<bool> stop{false};
    std::thread trickle([&] {
        // These 1024 bytes at 50 ms each would take about 51 seconds. By the 500 ms deadline about
        // ten have been sent, so not even the request line is complete.
        const std::string request = "GET / HTTP/1.0\r\nX-Long: " + std::string(1000, 'a');
        for (char byte : request) {
            if (stop || !slow.Send(std::string(1, byte))) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    bool closed = false;
    EXPECT_EQ(slow.ReadToEnd(&closed), "");
    EXPECT_TRUE(closed);
    // Set before the join so that the sender stops at its next byte; the thread uses the client
    // and the flag by reference and must end before they go.
    stop = true;
    trickle.join();
    EXPECT_EQ(Exchange(http->Port(), "GET / HTTP/1.0\r\n\r\n"), MainPage());
}

TEST(HTTPLifecycle, DestructionEndsTheThreadPromptly) {
    // Both thread messages are printed at level 9, so the capture has to include that level.
    const LogCapture log(9);
    FakeHost host;
    auto http = StartServer(host, zebHTTPConnect::DefaultTimeoutMs);
    ASSERT_NE(http, nullptr);
    const int port = http->Port();
    // Waiting for this message makes sure the destructor meets a running thread, not one that has
    // yet to start.
    ASSERT_TRUE(WaitFor([&] { return log.Contains("zebhttpconnect : started HTTP server thread\n"); }, 5000));
    const auto start = std::chrono::steady_clock::now();
    // The destructor joins the thread, so the quitting message must already be logged when this
    // returns.
    http.reset();
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(log.Contains("zebhttpconnect : quitting HTTP server thread\n"));
    // Well under the request time-out: nobody was connected.
    EXPECT_LT(took, std::chrono::milliseconds(zebHTTPConnect::DefaultTimeoutMs));
    // The port is free again.
    Client after(port);
    EXPECT_FALSE(after.Connected());
}

TEST(HTTPLifecycle, PortInUseFailsInit) {
    FakeHost host;
    auto first = StartServer(host, 1000);
    ASSERT_NE(first, nullptr);
    zebHTTPConnect second;
    // Init fails before it creates a thread, so this also runs the destructor with nothing to
    // join.
    EXPECT_FALSE(second.Init(&host, first->Port()));
}

// ------------------------------------------------------ WebSocket hand-off

TEST(HTTPUpgrade, HandlerReceivesTheConnectionAndItsHeaders) {
    FakeHost host;
    // The handler fills these on the HTTP thread before it answers, and the test reads them after
    // the answer has arrived. They are declared before the server so that they outlive its thread.
    std::string seenHeaders, seenPath;
    auto handler = [&](VSocket* connection, zebHTTPHost* from, const std::string& path, const std::string& headers) {
        seenPath = path;
        seenHeaders = headers;
        EXPECT_EQ(from, &host);
        connection->SendExact("taken", 5);
        // Returning true tells the server to leave the connection alone, so the handler has to
        // dispose of it.
        delete connection;
        return true;
    };
    auto http = StartServer(host, 2000, handler);
    ASSERT_NE(http, nullptr);
    const std::string headers = "Host: a\r\nUpgrade: WebSocket\r\nConnection: Upgrade\r\n\r\n";
    // The comparison below shows that the handler gets the headers without the request line but
    // with the closing blank line. The mixed case of "WebSocket" must not matter.
    EXPECT_EQ(Exchange(http->Port(), "GET /websockify HTTP/1.1\r\n" + headers), "taken");
    EXPECT_EQ(seenPath, "/websockify");
    EXPECT_EQ(seenHeaders, headers);
    // Without the upgrade header, and on other paths, the handler is not asked.
    seenPath.clear();
    EXPECT_EQ(Exchange(http->Port(), "GET /websockify HTTP/1.1\r\nHost: a\r\n\r\n"), NotFound);
    EXPECT_EQ(Exchange(http->Port(), "GET / HTTP/1.1\r\nUpgrade: websocket\r\n\r\n"), MainPage());
    EXPECT_EQ(seenPath, "");
    // Kept headers are bounded.
    EXPECT_EQ(Exchange(http->Port(), "GET /websockify HTTP/1.1\r\nX: " + std::string(20000, 'a') + "\r\n\r\n"), "");
    // The header is longer than the 16384 bytes that are kept, so the request is dropped before
    // the upgrade check.
    EXPECT_EQ(seenPath, "");
}

TEST(HTTPUpgrade, DeclinedUpgradeIsClosed) {
    FakeHost host;
    // A refusal is not turned into a "not found" answer: ServeRequest passes the handler's false
    // straight back and the loop closes the connection.
    auto http = StartServer(host, 2000, [](VSocket*, zebHTTPHost*, const std::string&, const std::string&) {
        return false;
    });
    ASSERT_NE(http, nullptr);
    EXPECT_EQ(Exchange(http->Port(), "GET /websockify HTTP/1.1\r\nUpgrade: websocket\r\n\r\n"), "");
    EXPECT_EQ(Exchange(http->Port(), "GET / HTTP/1.0\r\n\r\n"), MainPage());
}

// ---------------------------------------------------------- hostile input

TEST(HTTPHostile, MegabyteHeaderEndsOnlyItsConnection) {
    FakeHost host;
    auto http = StartServer(host, zebHTTPConnect::DefaultTimeoutMs);
    ASSERT_NE(http, nullptr);
    const std::string answer =
        Exchange(http->Port(), "GET / HTTP/1.0\r\nX-Big: " + std::string(1 << 20, 'a') + "\r\n\r\n");
    // Read whole within the time-out it is answered; on a machine too busy
    // for that it is closed unanswered. Either way the next browser is served.
    EXPECT_TRUE(answer == MainPage() || answer.empty()) << answer.substr(0, 200);
    EXPECT_EQ(Exchange(http->Port(), "GET / HTTP/1.0\r\n\r\n"), MainPage());
}

TEST(HTTPHostile, TwoHundredClientsAtOnceAreAllServed) {
    FakeHost host;
    auto http = StartServer(host, zebHTTPConnect::DefaultTimeoutMs);
    ASSERT_NE(http, nullptr);
    // Fewer than the listen backlog of 256, so all clients can queue while the single thread
    // serves them in turn.
    constexpr int Count = 200;
    // Sized in advance and never grown, so each thread can write its own element without a lock.
    std::vector<std::string> answers(Count);
    std::vector<std::thread> clients;
    for (int i = 0; i < Count; ++i) {
        // The index is captured by value because the loop changes it while the threads run.
        clients.emplace_back([&, i] {
            // Every fourth one sends garbage and goes away.
            answers[i] = Exchange(http->Port(), i % 4 == 3 ? "\x16\x03\x01 garbage\r\n\r\n" : "GET / HTTP/1.0\r\n\r\n");
        });
    }
    for (auto& client : clients) client.join();
    // The joins above make every answer final before it is read. Indexes 3, 7, 11 and so on sent
    // garbage, which gives 50 empty answers and 150 pages.
    for (int i = 0; i < Count; ++i) EXPECT_EQ(answers[i], i % 4 == 3 ? "" : MainPage()) << "client " << i;
}

// ------------------------------------------------------------ many at once

// What a request for a served file must bring back.
std::string FileAnswer(const zebHTTPFile& file) {
    zebHTTPResource resource;
    if (!zebLoadHTTPResource(file.resourceType, file.resourceId, resource)) return "<no resource>";
    const bool typed = file.contentType && *file.contentType;
    const std::string status =
        typed ? "HTTP/1.0 200 OK\r\nContent-Type: " + std::string(file.contentType) + "\r\n\r\n" : Success;
    return status + std::string(reinterpret_cast<const char*>(resource.data), file.size);
}

const zebHTTPFile* FindFile(const std::string& path) {
    for (size_t i = 0; i < zebHTTPFileCount; ++i)
        if (path == zebHTTPFiles[i].path) return &zebHTTPFiles[i];
    return nullptr;
}

const zebHTTPFile& LargestFile() {
    const zebHTTPFile* largest = &zebHTTPFiles[0];
    for (size_t i = 1; i < zebHTTPFileCount; ++i)
        if (zebHTTPFiles[i].size > largest->size) largest = &zebHTTPFiles[i];
    return *largest;
}

// Two hundred connections that never send a byte, from four addresses, and
// one that asks for the largest file and reads none of it until the end:
// each of them may cost only its own slot, so every other request is
// answered at once, even one from a flooding address (it displaces that
// address's oldest idler). Our files are small enough for the kernel's
// buffers to take whole, so the slow reader shows that an answer sent in
// pieces arrives exact rather than that it could block the others.
TEST(HTTPConcurrency, IdleFloodAndSlowReaderHoldOnlyTheirOwnSlots) {
    FakeHost host;
    auto http = StartServer(host, zebHTTPConnect::DefaultTimeoutMs, zebWebSocketUpgrade);
    ASSERT_NE(http, nullptr);
    const int port = http->Port();
    const zebHTTPFile& largest = LargestFile();
    Client slowReader(port, {.from = "127.0.0.8", .receiveBuffer = 2048});
    ASSERT_TRUE(slowReader.Send("GET " + std::string(largest.path) + " HTTP/1.0\r\n\r\n"));
    const char* flooders[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"};
    std::vector<std::unique_ptr<Client>> idle;
    for (int i = 0; i < 200; ++i) {
        idle.push_back(std::make_unique<Client>(port, ClientOptions{.from = flooders[i % 4]}));
        ASSERT_TRUE(idle.back()->Connected()) << "idle client " << i;
    }

    struct Case {
        const char* name;
        const char* from;
        std::string request;
        std::string expected;
    };
    std::vector<Case> cases = {
        {"browser page", "127.0.0.9", "GET /viewer.html HTTP/1.0\r\n\r\n", FileAnswer(*FindFile("/viewer.html"))},
        {"largest file", "127.0.0.9", "GET " + std::string(largest.path) + " HTTP/1.0\r\n\r\n", FileAnswer(largest)},
        {"upgrade", "127.0.0.9",
         "GET /websockify HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
             "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
             "Sec-WebSocket-Version: 13\r\n\r\n",
         "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n"},
        {"from a flooding address", "127.0.0.3", "GET / HTTP/1.0\r\n\r\n", MainPage()},
    };
    if (const zebHTTPFile* jar = FindFile("/zebviewer.jar"))
        cases.push_back({"archive", "127.0.0.9", "GET /zebviewer.jar HTTP/1.0\r\n\r\n", FileAnswer(*jar)});
    for (const Case& c : cases) {
        const auto start = std::chrono::steady_clock::now();
        // Served one connection after another, each idler would hold the
        // server for its whole time-out.
        const std::string answer = Exchange(port, c.request, {.from = c.from, .timeoutSeconds = 5});
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_TRUE(answer == c.expected) << c.name << ": " << answer.substr(0, 80);
        EXPECT_LT(took, std::chrono::seconds(2)) << c.name;
    }
    // The slow reader was never cut off: its file comes whole once it reads.
    bool closed = false;
    EXPECT_TRUE(slowReader.ReadToEnd(&closed) == FileAnswer(largest));
    EXPECT_TRUE(closed);
}

// Past the limits newcomers displace whoever has waited longest of the most
// crowded address; a client of a quiet address keeps its slot throughout.
TEST(HTTPConcurrency, NewcomersDisplaceTheMostCrowdedAddressesIdlers) {
    FakeHost host;
    auto http = std::make_unique<zebHTTPConnect>(zebHTTPConnect::DefaultTimeoutMs,
                                                 zebHTTPLimits{.perAddress = 4, .total = 8, .patienceMs = 0, .hardTotal = 8});
    ASSERT_TRUE(http->Init(&host, 0));
    const int port = http->Port();
    // The oldest connection of all, half-way through its request.
    Client quiet(port, {.from = "127.0.0.6", .timeoutSeconds = 5});
    ASSERT_TRUE(quiet.Send("GET / HTTP/1.0\r\n"));
    std::vector<std::unique_ptr<Client>> crowd, others;
    for (int i = 0; i < 10; ++i) crowd.push_back(std::make_unique<Client>(port, ClientOptions{.from = "127.0.0.2", .timeoutSeconds = 5}));
    for (int i = 0; i < 4; ++i) others.push_back(std::make_unique<Client>(port, ClientOptions{.from = "127.0.0.3", .timeoutSeconds = 5}));
    // The crowd's six oldest made room for its own six newest, and its
    // seventh for the other address's fourth, the ninth connection in all.
    ExpectClosedUnanswered(crowd, 7);
    ExpectAnsweredOnceComplete(quiet);
}

// The HTTP server listens where the RFB listener does: 127.0.0.1 and ::1
// for this machine only, one dual-stack socket for every address, or the
// one address set; a browser at [::1] is served like one at 127.0.0.1.
TEST(HTTPIPv6, ServesBothFamiliesWhereItListens) {
    struct Case {
        bool loopbackOnly;
        const char* listenAddress;
        bool ipv4;
        bool ipv6;
    };
    const Case cases[] = {{true, "", true, true}, {false, "", true, true}, {false, "::1", false, true},
                          {false, "127.0.0.1", true, false}, {true, "::1", false, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("LoopbackOnly=") + (c.loopbackOnly ? "1" : "0") + " ListenAddress=" + c.listenAddress);
        FakeHost host;
        host.m_loopbackOnly = c.loopbackOnly;
        host.m_listenAddress = c.listenAddress;
        auto http = StartServer(host, 5000);
        ASSERT_NE(http, nullptr);
        const std::string refused = "<no connection>";
        EXPECT_EQ(Exchange(http->Port(), "GET / HTTP/1.0\r\n\r\n", {.to = "127.0.0.1"}), c.ipv4 ? MainPage() : refused);
        EXPECT_EQ(Exchange(http->Port(), "GET / HTTP/1.0\r\n\r\n", {.to = "::1"}), c.ipv6 ? MainPage() : refused);
    }
}

// An IPv6 address is one address to the per-address limits: idlers at ::1
// beyond its share make room among themselves, never at 127.0.0.1's cost.
TEST(HTTPIPv6, AnIPv6AddressHasOneShare) {
    FakeHost host;
    auto http = std::make_unique<zebHTTPConnect>(zebHTTPConnect::DefaultTimeoutMs,
                                                 zebHTTPLimits{.perAddress = 3, .total = 8, .patienceMs = 0, .hardTotal = 8});
    ASSERT_TRUE(http->Init(&host, 0));
    const int port = http->Port();
    Client quiet(port, {.timeoutSeconds = 5});
    ASSERT_TRUE(quiet.Send("GET / HTTP/1.0\r\n"));
    std::vector<std::unique_ptr<Client>> crowd;
    for (int i = 0; i < 5; ++i)
        crowd.push_back(std::make_unique<Client>(port, ClientOptions{.to = "::1", .timeoutSeconds = 5}));
    ExpectClosedUnanswered(crowd, 2);
    ExpectAnsweredOnceComplete(quiet);
    EXPECT_EQ(Exchange(port, "GET / HTTP/1.0\r\n\r\n", {.to = "::1", .timeoutSeconds = 5}), MainPage());
}

// A small fixture for running out of descriptors: the log goes to a file
// that stays open for reading, since nothing new can be opened meanwhile.
class PreopenedLog {
public:
    PreopenedLog() {
        char path[] = "/tmp/quirn-log-XXXXXX";
        m_fd = mkstemp(path);
        m_path = path;
        theLog.SetFile(m_path.c_str(), true);
        theLog.SetMode(ZEBLog::ToFile);
        theLog.SetLevel(0);
    }
    ~PreopenedLog() {
        theLog.SetMode(0);
        theLog.SetFile(nullptr, false);
        close(m_fd);
        unlink(m_path.c_str());
    }
    bool Contains(const std::string& text) const {
        char buffer[4096];
        const ssize_t got = pread(m_fd, buffer, sizeof buffer, 0);
        return got > 0 && std::string(buffer, size_t(got)).find(text) != std::string::npos;
    }

private:
    int m_fd = -1;
    std::string m_path;
};

// With the descriptor table full every accept fails; the server must keep
// listening and take the waiting connection once a descriptor is free.
TEST(HTTPAcceptFailure, RunningOutOfDescriptorsOnlyPausesTheListener) {
    const PreopenedLog log;
    FakeHost host;
    auto http = StartServer(host, 5000);
    ASSERT_NE(http, nullptr);
    const int client = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(client, 0);
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    low.rlim_cur = rlim_t(client + 1);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> fillers;  // every free descriptor below the limit
    for (int fd; (fd = dup(client)) >= 0;) fillers.push_back(fd);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(http->Port()));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected = connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    const bool refused = WaitFor([&] { return log.Contains("zebhttpconnect : accept failed, error 24"); }, 10000);
    setrlimit(RLIMIT_NOFILE, &saved);
    for (int fd : fillers) close(fd);
    ASSERT_TRUE(connected);
    EXPECT_TRUE(refused);
    const std::string request = "GET / HTTP/1.0\r\n\r\n";
    ASSERT_EQ(send(client, request.data(), request.size(), MSG_NOSIGNAL), ssize_t(request.size()));
    timeval timeout{10, 0};
    setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    std::string answer;
    char buffer[4096];
    for (ssize_t got; (got = recv(client, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, size_t(got));
    close(client);
    EXPECT_EQ(answer, MainPage());
    EXPECT_EQ(Exchange(http->Port(), request), MainPage());
}

}  // namespace
