// zebHTTPConnection: one browser's connection while the HTTP thread serves
// it, first its request as read so far, then its answer as sent so far. It
// never waits: the thread calls Serve when poll() says the socket is ready
// and the connection takes or sends what it can. Each step that moves on
// pushes the time-out back, as a blocking socket's time-out did, except that
// the whole request must be read within one time-out of the accept, so that
// a client trickling bytes cannot keep its slot.
//
//   zebHTTPConnection connection(std::move(socket), host, "/websockify", timeoutMs, NowMs());
//   poll for connection.Events() until connection.Deadline(), then
//   if (connection.Serve(NowMs()) == zebHTTPConnection::Upgrade) handler(connection.Release(), ...);
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "http/httprequest.h"
#include "platform/vsocket.h"

class zebHTTPHost;

// The answer to a request for the path: head, then body (a served file
// stays where it is). An empty head means no answer at all.
struct zebHTTPAnswer {
    std::string head;
    const unsigned char* body = nullptr;
    size_t bodySize = 0;
    const char* sentMessage = nullptr;  // logged once all is sent
};
zebHTTPAnswer zebHTTPPrepareAnswer(zebHTTPHost* host, const std::string& path);
// Whether the header text holds "Upgrade: websocket".
bool zebHTTPAsksForWebSocket(const std::string& headers);

class zebHTTPConnection {
public:
    // Secure: the first byte begins a TLS handshake (Release the socket to
    // the HTTPS side).
    enum Step { Working, Finished, Upgrade, Secure };

    // upgradePath: the path whose request may be handed on (nullptr: none).
    zebHTTPConnection(std::unique_ptr<VSocket> socket, zebHTTPHost* host, const char* upgradePath,
                      unsigned timeoutMs, int64_t nowMs);
    zebHTTPConnection(const zebHTTPConnection&) = delete;
    zebHTTPConnection& operator=(const zebHTTPConnection&) = delete;

    int Handle() const { return m_socket ? m_socket->Handle() : -1; }
    // The peer's address as text: the key of the per-address limits.
    const std::string& Address() const { return m_address; }
    // Still waiting for its request: an idle or trickling client.
    bool Reading() const { return !m_answering; }
    int64_t AcceptedAt() const { return m_acceptedMs; }
    int64_t Deadline() const { return m_deadline; }
    // What to poll for.
    short Events() const;

    // Reads or sends what the socket allows now. Finished: close it.
    // Upgrade: the request asks for the upgrade path with "Upgrade: websocket".
    Step Serve(int64_t nowMs);

    // For an upgrade: the connection, its path and its header text.
    std::unique_ptr<VSocket> Release() { return std::move(m_socket); }
    const std::string& Path() const { return m_reader.Path(); }
    const std::string& HeaderText() const { return m_reader.HeaderText(); }

private:
    Step Read(int64_t nowMs);
    Step Answer();
    Step Send(int64_t nowMs);
    void MovedOn(int64_t nowMs);

    std::unique_ptr<VSocket> m_socket;
    zebHTTPHost* m_host;
    std::string m_address;
    unsigned m_timeoutMs;
    zebHTTPRequestReader m_reader;
    int64_t m_acceptedMs;
    int64_t m_lastActivity;
    int64_t m_deadline;

    bool m_secureChecked = false;
    bool m_answering = false;
    zebHTTPAnswer m_answer;
    size_t m_sent = 0;
};
