// The running copy's control socket: signal-mode starts deliver their
// WM_COMMAND messages through it. Only peers of the same user are served,
// and only WM_COMMAND for the published window is accepted.
#pragma once

#include <atomic>
#include <string>
#include <thread>

#include "platform/pmwin.h"

class ControlServer {
public:
    ControlServer() = default;
    ~ControlServer();
    ControlServer(const ControlServer&) = delete;
    ControlServer& operator=(const ControlServer&) = delete;

    // Listens in the runtime folder and posts what arrives to the window.
    bool Start(pm::HWND window);
    void Stop();

private:
    void Serve();
    void HandleOne(int connection);

    int m_socket = -1;
    pm::HWND m_window = 0;
    std::string m_path;
    std::thread m_thread;
};

// Posts the message to the running copy's window; false when it cannot be delivered.
bool ControlPost(pm::HWND window, pm::ULONG msg, uint32_t mp1, uint32_t mp2);

// The socket path inside the runtime folder (empty when there is none).
std::string ControlSocketPath();
