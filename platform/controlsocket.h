// The running copy's control socket: signal-mode starts deliver their
// WM_COMMAND messages through it. Only peers of the same user are served,
// and only WM_COMMAND for the published window is accepted, besides two
// requests whose outcome the sender must learn: connecting out to a
// listening viewer, and taking up a newly stored password.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "platform/pmwin.h"

class ControlServer {
public:
    ControlServer() = default;
    ~ControlServer();
    ControlServer(const ControlServer&) = delete;
    ControlServer& operator=(const ControlServer&) = delete;

    // The program's answers to the two requests, set before Start; they run
    // on the control thread and say whether they succeeded.
    using ConnectHandler = std::function<bool(const std::string& host, int port)>;
    using ReloadHandler = std::function<bool()>;
    void SetConnectHandler(ConnectHandler handler) { m_connect = std::move(handler); }
    void SetReloadPasswordHandler(ReloadHandler handler) { m_reloadPassword = std::move(handler); }

    // Listens in the runtime folder and posts what arrives to the window.
    bool Start(pm::HWND window);
    void Stop();

private:
    char Answer(int connection, uint32_t request, uint32_t mp1, uint32_t mp2);

    void Serve();
    void HandleOne(int connection);

    int m_socket = -1;
    pm::HWND m_window = 0;
    std::string m_path;
    std::thread m_thread;
    ConnectHandler m_connect;
    ReloadHandler m_reloadPassword;
};

// Posts the message to the running copy's window; false when it cannot be delivered.
bool ControlPost(pm::HWND window, pm::ULONG msg, uint32_t mp1, uint32_t mp2);

// The socket path inside the runtime folder (empty when there is none).
std::string ControlSocketPath();

// What a request came to: no running copy answered, or it answered that the
// request failed or was done.
enum class ControlOutcome { Unreachable, Failed, Done };

// Has the running copy connect to a viewer listening at host:port and waits
// for the connection's outcome (a host that does not answer can take minutes).
ControlOutcome ControlConnectOut(pm::HWND window, const std::string& host, int port);

// Has the running copy read the stored password again.
ControlOutcome ControlReloadPassword(pm::HWND window);
