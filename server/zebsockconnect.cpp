#include "server/zebsockconnect.h"

#include "platform/zeblog.h"
#include "server/zebserver.h"

zebSockConnect::~zebSockConnect() {
    // A thread blocked in accept() returns as soon as the socket is shut down.
    m_socket.Shutdown();
    if (m_thread) {
        m_thread->Stop();
        m_thread->join(nullptr);
        m_thread = nullptr;
    }
    m_socket.Close();
}

bool zebSockConnect::Init(zebServer* server, int port) {
    m_port = port;
    if (!m_socket.Create()) return false;
    if (!m_socket.Bind(port, server->LoopbackOnly())) return false;
    if (!m_socket.Listen()) return false;
    // Port 0 lets the system choose one that is free at this very moment.
    if (port == 0) m_port = m_socket.GetSockPort();
    m_thread = new zebSockConnectThread;
    return m_thread->Init(&m_socket, server);
}

bool zebSockConnectThread::Init(VSocket* socket, zebServer* server) {
    m_socket = socket;
    m_server = server;
    m_stop = false;
    start_undetached();
    return true;
}

void* zebSockConnectThread::run_undetached(void*) {
    theLog.Print(0, "zebsockconnect : started socket connection thread\n");
    while (!m_stop) {
        VSocket* connection = m_socket->Accept();
        if (!connection) break;
        theLog.Print(1, "zebsockconnect : accepted connection from %s\n", connection->GetPeerName());
        m_server->AddClient(connection, false, false);
    }
    theLog.Print(0, "zebsockconnect : quitting socket connection thread\n");
    return nullptr;
}
