// The desktop clipboard on X11: the CLIPBOARD selection. A service thread with
// its own connection owns the selection when this process set the text (and
// PRIMARY with it, so a middle click pastes it too, as X users expect),
// answers other clients' requests for it and watches ownership changes of
// both selections with XFixes, which become WM_DRAWCLIPBOARD for the viewer
// window (the first parameter telling which selection changed). Reading text
// another client owns happens on a short-lived connection of the caller, so a
// slow owner never stalls the service thread.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/clipboard.h"
#include "platform/x11clipboard.h"
#include "platform/x11errors.h"

namespace pm {
namespace cliptext {

std::string Latin1ToUtf8(std::string_view latin1) {
    std::string result;
    result.reserve(latin1.size() * 2);
    for (const char byte : latin1) {
        const auto code = static_cast<unsigned char>(byte);
        if (code < 0x80) {
            result += byte;
        } else {
            result += static_cast<char>(0xC0 | (code >> 6));
            result += static_cast<char>(0x80 | (code & 0x3F));
        }
    }
    return result;
}

namespace {

// Length of the sequence a lead byte starts, 0 for a byte that cannot lead.
int SequenceLength(unsigned char lead) {
    if (lead < 0x80) return 1;
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    return 0;
}

// The character of the well-formed sequence at index (its byte count in
// length), or -1: overlong forms, surrogates and codes past U+10FFFF are as
// broken as a missing continuation, since a decoder that took them would let
// a hidden NUL or line end through.
int32_t DecodeAt(std::string_view utf8, size_t index, int& length) {
    const auto lead = static_cast<unsigned char>(utf8[index]);
    length = SequenceLength(lead);
    if (length == 0 || index + length > utf8.size()) return -1;
    uint32_t code = length == 1 ? lead : lead & (0x7F >> length);
    for (int part = 1; part < length; ++part) {
        const auto next = static_cast<unsigned char>(utf8[index + part]);
        if ((next & 0xC0) != 0x80) return -1;
        code = (code << 6) | (next & 0x3F);
    }
    constexpr uint32_t Smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < Smallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return -1;
    return int32_t(code);
}

}  // namespace

std::string Utf8ToLatin1(std::string_view utf8) {
    std::string result;
    result.reserve(utf8.size());
    size_t index = 0;
    while (index < utf8.size()) {
        int length = 0;
        const int32_t code = DecodeAt(utf8, index, length);
        if (code < 0) {
            result += '?';
            ++index;
            continue;
        }
        result += code <= 0xFF ? static_cast<char>(code) : '?';
        index += length;
    }
    return result;
}

std::string ValidUtf8(std::string_view utf8) {
    std::string result;
    result.reserve(utf8.size());
    size_t index = 0;
    while (index < utf8.size()) {
        int length = 0;
        if (DecodeAt(utf8, index, length) < 0) {
            result += "\xEF\xBF\xBD";
            ++index;
            continue;
        }
        result.append(utf8.substr(index, length));
        index += length;
    }
    return result;
}

std::string CrLfToLf(std::string_view text) {
    std::string result;
    result.reserve(text.size());
    for (size_t index = 0; index < text.size(); ++index) {
        if (text[index] == '\r' && index + 1 < text.size() && text[index + 1] == '\n') continue;
        result += text[index];
    }
    return result;
}

std::string LfToCrLf(std::string_view text) {
    std::string result;
    result.reserve(text.size() * 2);
    for (const char character : text) {
        if (character == '\n') result += '\r';
        result += character;
    }
    return result;
}

}  // namespace cliptext

namespace {

constexpr int kConvertTimeoutMs = 1000;

struct Atoms {
    Atom clipboard = None;
    Atom targets = None;
    Atom utf8 = None;
    Atom text = None;
    Atom timestamp = None;
    Atom incr = None;
    Atom property = None;

    explicit Atoms(Display* display)
        : clipboard(XInternAtom(display, "CLIPBOARD", False)),
          targets(XInternAtom(display, "TARGETS", False)),
          utf8(XInternAtom(display, "UTF8_STRING", False)),
          text(XInternAtom(display, "TEXT", False)),
          timestamp(XInternAtom(display, "TIMESTAMP", False)),
          incr(XInternAtom(display, "INCR", False)),
          property(XInternAtom(display, "QUIRN_SELECTION", False)) {}
};

Window CreateHelperWindow(Display* display) {
    XSetWindowAttributes attributes{};
    attributes.event_mask = PropertyChangeMask;
    return XCreateWindow(display, DefaultRootWindow(display), -10, -10, 1, 1, 0, 0, InputOnly, CopyFromParent,
                         CWEventMask, &attributes);
}

// Waits up to the deadline for an event that matches; false on time-out.
bool WaitForEvent(Display* display, XEvent& event, const std::function<bool(const XEvent&)>& matches,
                  int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        while (XPending(display)) {
            XNextEvent(display, &event);
            if (matches(event)) return true;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd descriptor{ConnectionNumber(display), POLLIN, 0};
        poll(&descriptor, 1, static_cast<int>(left.count()));
    }
}

// Reads and deletes a property; false when it is missing.
bool TakeProperty(Display* display, Window window, Atom property, Atom& type, std::string& data) {
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* bytes = nullptr;
    if (XGetWindowProperty(display, window, property, 0, LONG_MAX / 4, True, AnyPropertyType, &type, &format,
                           &count, &after, &bytes) != Success) {
        return false;
    }
    if (type == None) {
        if (bytes) XFree(bytes);
        return false;
    }
    data.assign(reinterpret_cast<char*>(bytes), format == 8 ? count : count * (format / 8));
    XFree(bytes);
    return true;
}

// Follows an incremental transfer after its INCR property was deleted.
bool ReadIncremental(Display* display, Window window, Atom property, Atom& type, std::string& data) {
    data.clear();
    for (;;) {
        XEvent event;
        const bool arrived = WaitForEvent(
            display, event,
            [&](const XEvent& candidate) {
                return candidate.type == PropertyNotify && candidate.xproperty.window == window &&
                       candidate.xproperty.atom == property && candidate.xproperty.state == PropertyNewValue;
            },
            kConvertTimeoutMs);
        if (!arrived) return false;
        std::string chunk;
        if (!TakeProperty(display, window, property, type, chunk)) return false;
        if (chunk.empty()) return true;
        data += chunk;
    }
}

// Asks the selection owner for one target; nullopt when it refuses.
std::optional<std::string> ConvertSelection(Display* display, Window window, const Atoms& atoms, Atom selection,
                                            Atom target) {
    XDeleteProperty(display, window, atoms.property);
    XConvertSelection(display, selection, target, atoms.property, window, CurrentTime);
    XEvent event;
    const bool answered = WaitForEvent(
        display, event,
        [&](const XEvent& candidate) {
            return candidate.type == SelectionNotify && candidate.xselection.requestor == window &&
                   candidate.xselection.selection == selection;
        },
        kConvertTimeoutMs);
    if (!answered || event.xselection.property == None) return std::nullopt;
    Atom type = None;
    std::string data;
    if (!TakeProperty(display, window, atoms.property, type, data)) return std::nullopt;
    if (type == atoms.incr && !ReadIncremental(display, window, atoms.property, type, data)) return std::nullopt;
    if (type == atoms.utf8) return data;
    if (type == XA_STRING || type == atoms.text) return cliptext::Latin1ToUtf8(data);
    return std::nullopt;
}

// Text of a selection owned by another client, in X form (LF), as UTF-8.
std::optional<std::string> FetchForeignText(bool primary) {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return std::nullopt;
    X11IgnoreErrors(display);
    // A server that goes away mid-transfer only ends this transfer.
    std::atomic<bool> broken{false};
    XSetIOErrorExitHandler(
        display, [](Display*, void* flag) { static_cast<std::atomic<bool>*>(flag)->store(true); }, &broken);
    std::optional<std::string> text;
    const Atoms atoms(display);
    const Atom selection = primary ? XA_PRIMARY : atoms.clipboard;
    if (XGetSelectionOwner(display, selection) != None) {
        const Window window = CreateHelperWindow(display);
        text = ConvertSelection(display, window, atoms, selection, atoms.utf8);
        if (!text) text = ConvertSelection(display, window, atoms, selection, XA_STRING);
        XDestroyWindow(display, window);
    }
    const bool lost = broken;
    X11CloseDisplay(display, lost);
    return lost ? std::nullopt : text;
}

class ClipboardService {
public:
    static ClipboardService& Instance() {
        static ClipboardService service;
        return service;
    }

    ~ClipboardService() { Stop(); }

    // Connects once; after the X server went away, connects anew (a new
    // server has no owner from before, so nothing is carried over).
    bool Start() {
        std::lock_guard held(m_startMutex);
        if (m_display && !m_broken) return true;
        if (m_display) Stop();
        m_display = XOpenDisplay(nullptr);
        if (!m_display) return false;
        X11IgnoreErrors(m_display);
        XSetIOErrorExitHandler(m_display, ConnectionBroken, this);
        m_broken = false;
        m_stopping = false;
        m_atoms.emplace(m_display);
        m_window = CreateHelperWindow(m_display);
        int error = 0;
        if (XFixesQueryExtension(m_display, &m_fixesEvent, &error)) {
            for (const Atom selection : {m_atoms->clipboard, Atom(XA_PRIMARY)})
                XFixesSelectSelectionInput(m_display, m_window, selection,
                                           XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                               XFixesSelectionClientCloseNotifyMask);
        } else {
            m_fixesEvent = -1;
        }
        XFlush(m_display);
        m_wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        {
            std::lock_guard state(m_stateMutex);
            m_owned = false;
            m_primaryOwned = false;
            m_text.clear();
            m_running = true;
        }
        m_thread = std::thread([this] { Run(); });
        return true;
    }

    void SetViewer(HWND window) {
        std::lock_guard held(m_stateMutex);
        m_viewer = window;
    }

    // Makes this process the owner with the given text (X form), or gives the
    // selection up when there is none; returns once the server has it.
    bool Publish(std::optional<std::string> text) {
        if (!Start()) return false;
        auto done = std::make_shared<std::promise<bool>>();
        std::future<bool> result = done->get_future();
        Submit([this, text = std::move(text), done](bool usable) mutable {
            done->set_value(usable && Own(std::move(text)));
        });
        return result.get();
    }

    // The text while this process owns the selection (CLIPBOARD or PRIMARY).
    bool OwnedText(std::string& text, bool primary = false) {
        std::lock_guard held(m_stateMutex);
        if (!(primary ? m_primaryOwned : m_owned)) return false;
        text = m_text;
        return true;
    }

private:
    ClipboardService() = default;

    using Command = std::function<void(bool usable)>;

    static void ConnectionBroken(Display*, void* data) { static_cast<ClipboardService*>(data)->m_broken = true; }

    // Runs the command on the service thread, or at once with usable false
    // when that thread has ended.
    void Submit(Command command) {
        {
            std::lock_guard held(m_stateMutex);
            if (m_running) {
                m_commands.push_back(std::move(command));
                command = nullptr;
            }
        }
        if (command) {
            command(false);
            return;
        }
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t written = write(m_wakeFd, &one, sizeof one);
    }

    void Stop() {
        if (!m_thread.joinable()) return;
        Submit([this](bool) { m_stopping = true; });
        m_thread.join();
        X11CloseDisplay(m_display, m_broken);
        close(m_wakeFd);
        m_display = nullptr;
    }

    void Run() {
        while (!m_stopping && !m_broken) {
            RunCommands();
            while (!m_stopping && !m_broken && XPending(m_display)) {
                XEvent event;
                XNextEvent(m_display, &event);
                HandleEvent(event);
            }
            XFlush(m_display);
            if (m_stopping || m_broken) break;
            pollfd descriptors[2] = {{ConnectionNumber(m_display), POLLIN, 0}, {m_wakeFd, POLLIN, 0}};
            poll(descriptors, 2, -1);
            uint64_t count = 0;
            [[maybe_unused]] ssize_t got = read(m_wakeFd, &count, sizeof count);
        }
        std::deque<Command> left;
        {
            std::lock_guard held(m_stateMutex);
            m_running = false;
            left.swap(m_commands);
        }
        for (Command& command : left) command(false);
    }

    void RunCommands() {
        for (;;) {
            Command command;
            {
                std::lock_guard held(m_stateMutex);
                if (m_commands.empty()) return;
                command = std::move(m_commands.front());
                m_commands.pop_front();
            }
            command(!m_broken);
        }
    }

    // A server time stamp for the ownership request, as the selection rules
    // ask: a zero-length append to our own window comes back with one.
    Time ServerTime() {
        XChangeProperty(m_display, m_window, m_atoms->property, XA_STRING, 8, PropModeAppend, nullptr, 0);
        XEvent event;
        std::deque<XEvent> others;
        const bool found = WaitForEvent(
            m_display, event,
            [&](const XEvent& candidate) {
                if (candidate.type == PropertyNotify && candidate.xproperty.window == m_window) return true;
                others.push_back(candidate);
                return false;
            },
            kConvertTimeoutMs);
        for (XEvent& other : others) HandleEvent(other);
        return found ? event.xproperty.time : CurrentTime;
    }

    bool Own(std::optional<std::string> text) {
        const Time time = ServerTime();
        XSetSelectionOwner(m_display, m_atoms->clipboard, text ? m_window : None, time);
        const bool owned = text && XGetSelectionOwner(m_display, m_atoms->clipboard) == m_window;
        // PRIMARY follows; giving up never takes it from another client.
        bool primaryOwned;
        {
            std::lock_guard held(m_stateMutex);
            primaryOwned = m_primaryOwned;
        }
        if (text || primaryOwned) XSetSelectionOwner(m_display, XA_PRIMARY, text ? m_window : None, time);
        primaryOwned = text && XGetSelectionOwner(m_display, XA_PRIMARY) == m_window;
        std::lock_guard held(m_stateMutex);
        m_owned = owned;
        m_primaryOwned = primaryOwned;
        m_ownTime = time;
        m_text = owned || primaryOwned ? std::move(*text) : std::string();
        return owned || !text;
    }

    void HandleEvent(XEvent& event) {
        if (m_fixesEvent >= 0 && event.type == m_fixesEvent + XFixesSelectionNotify) {
            const auto& notify = reinterpret_cast<const XFixesSelectionNotifyEvent&>(event);
            NotifyViewer(notify.selection == XA_PRIMARY ? ClipbrdPrimary : ClipbrdClipboard);
        } else if (event.type == SelectionClear) {
            // Each selection stays ours until another client takes that one.
            std::lock_guard held(m_stateMutex);
            if (event.xselectionclear.selection == m_atoms->clipboard) m_owned = false;
            if (event.xselectionclear.selection == XA_PRIMARY) m_primaryOwned = false;
            if (!m_owned && !m_primaryOwned) m_text.clear();
        } else if (event.type == SelectionRequest) {
            Answer(event.xselectionrequest);
        }
    }

    void NotifyViewer(MPARAM selection) {
        HWND viewer;
        {
            std::lock_guard held(m_stateMutex);
            viewer = m_viewer;
        }
        if (viewer != 0) WinPostMsg(viewer, WM_DRAWCLIPBOARD, selection, 0);
    }

    // Largest property this connection can write in one request.
    size_t MaxPropertyBytes() const {
        long units = XExtendedMaxRequestSize(m_display);
        if (units == 0) units = XMaxRequestSize(m_display);
        return static_cast<size_t>(units) * 4 - 64;
    }

    bool WriteTarget(const XSelectionRequestEvent& request, Atom property) {
        std::string text;
        Time ownTime;
        {
            std::lock_guard held(m_stateMutex);
            const bool owned = request.selection == XA_PRIMARY ? m_primaryOwned : m_owned;
            if (!owned) return false;
            text = m_text;
            ownTime = m_ownTime;
        }
        if (request.time != CurrentTime && ownTime != CurrentTime && request.time < ownTime) return false;
        const Atoms& atoms = *m_atoms;
        if (request.target == atoms.targets) {
            const Atom targets[] = {atoms.targets, atoms.timestamp, atoms.utf8, XA_STRING, atoms.text};
            XChangeProperty(m_display, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(targets), std::size(targets));
            return true;
        }
        if (request.target == atoms.timestamp) {
            const long stamp = static_cast<long>(ownTime);
            XChangeProperty(m_display, request.requestor, property, XA_INTEGER, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(&stamp), 1);
            return true;
        }
        Atom type;
        if (request.target == atoms.utf8) {
            type = atoms.utf8;
        } else if (request.target == XA_STRING || request.target == atoms.text) {
            text = cliptext::Utf8ToLatin1(text);
            type = XA_STRING;
        } else {
            return false;
        }
        if (text.size() > MaxPropertyBytes()) return false;
        XChangeProperty(m_display, request.requestor, property, type, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
        return true;
    }

    void Answer(const XSelectionRequestEvent& request) {
        // Requestors from before ICCCM name no property: the target stands in.
        const Atom property = request.property != None ? request.property : request.target;
        const bool ours = request.selection == m_atoms->clipboard || request.selection == XA_PRIMARY;
        const bool written = ours && WriteTarget(request, property);
        XEvent reply{};
        reply.xselection.type = SelectionNotify;
        reply.xselection.display = m_display;
        reply.xselection.requestor = request.requestor;
        reply.xselection.selection = request.selection;
        reply.xselection.target = request.target;
        reply.xselection.property = written ? property : None;
        reply.xselection.time = request.time;
        XSendEvent(m_display, request.requestor, False, NoEventMask, &reply);
    }

    std::mutex m_startMutex;
    Display* m_display = nullptr;
    std::optional<Atoms> m_atoms;
    Window m_window = None;
    int m_fixesEvent = -1;
    int m_wakeFd = -1;
    std::thread m_thread;
    bool m_stopping = false;  // service thread only
    std::atomic<bool> m_broken{false};

    std::mutex m_stateMutex;
    std::deque<Command> m_commands;
    bool m_running = false;  // the service thread takes commands
    HWND m_viewer = 0;
    bool m_owned = false;         // CLIPBOARD
    bool m_primaryOwned = false;  // PRIMARY
    Time m_ownTime = CurrentTime;
    std::string m_text;  // X form: LF line ends, UTF-8
};

// The open/close protocol: one thread at a time, changes staged until close.
std::mutex openMutex;
thread_local bool openHere = false;
bool stagedChange = false;
std::optional<std::string> stagedText;

}  // namespace

bool WinSetClipbrdViewer(HWND window) {
    ClipboardService& service = ClipboardService::Instance();
    if (window != 0 && !service.Start()) return false;
    service.SetViewer(window);
    // Becoming the viewer brings one notification at once, as it does for
    // any clipboard viewer; the desktop uses it to skip older contents.
    if (window != 0) WinPostMsg(window, WM_DRAWCLIPBOARD, ClipbrdClipboard, 0);
    return true;
}

bool WinOpenClipbrd() {
    if (openHere) return false;
    if (!ClipboardService::Instance().Start()) return false;
    openMutex.lock();
    openHere = true;
    stagedChange = false;
    stagedText.reset();
    return true;
}

bool WinCloseClipbrd() {
    if (!openHere) return false;
    bool result = true;
    if (stagedChange) result = ClipboardService::Instance().Publish(std::move(stagedText));
    stagedChange = false;
    stagedText.reset();
    openHere = false;
    openMutex.unlock();
    return result;
}

bool WinEmptyClipbrd() {
    if (!openHere) return false;
    stagedChange = true;
    stagedText.reset();
    return true;
}

bool WinSetClipbrdText(const std::string& text) {
    return WinSetClipbrdUtf8Text(cliptext::Latin1ToUtf8(std::string_view(text.c_str())));
}

bool WinSetClipbrdUtf8Text(const std::string& text) {
    if (!openHere) return false;
    stagedChange = true;
    // The contract ends at the terminator; X sees LF line ends.
    stagedText = cliptext::CrLfToLf(std::string_view(text.c_str()));
    return true;
}

bool WinQueryClipbrdText(std::string& text) {
    return WinQuerySelectionText(ClipbrdClipboard, text);
}

bool WinQuerySelectionText(MPARAM selection, std::string& text) {
    std::string utf8;
    if (!WinQuerySelectionUtf8Text(selection, utf8)) return false;
    text = cliptext::Utf8ToLatin1(utf8);
    return true;
}

bool WinQuerySelectionUtf8Text(MPARAM selection, std::string& text) {
    if (!openHere) return false;
    const bool primary = selection == ClipbrdPrimary;
    std::string xText;
    if (!ClipboardService::Instance().OwnedText(xText, primary)) {
        std::optional<std::string> foreign = FetchForeignText(primary);
        if (!foreign) return false;
        xText = std::move(*foreign);
    }
    // A NUL would end the contract's text early; keep what precedes it.
    xText.resize(std::strlen(xText.c_str()));
    text = cliptext::LfToCrLf(cliptext::ValidUtf8(xText));
    return true;
}

}  // namespace pm
