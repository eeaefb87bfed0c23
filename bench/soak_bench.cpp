// A full house for a long time: quirn shares an Xvfb screen with 127 viewers
// (every client slot) and what it holds per viewer, and whether it gives
// everything back, is printed from /proc.
//
//   memory   127 viewers in 8 bits per pixel (true colour BGR233, and a
//            colour map), each given one full-screen update, then gone
//   soak     127 viewers in mixed formats (32-bit either byte order, 16-bit,
//            8-bit true colour and colour map) and encodings (Raw, RRE,
//            CoRRE, Hextile, ZRLE), each asking for the next update as soon
//            as one arrives; 8 of them are slow readers on a 4 KB receive
//            buffer that drain a few KB at a time. Meanwhile the screen
//            changes ten times a second (and a large area every 5 s) and,
//            half a second after the last newcomer got its first screen,
//            a decoding viewer leaves and a new one with other settings
//            takes its slot.
//
// Printed before, during (every 10 s) and after each phase: the server's
// resident memory, threads and open descriptors, and the connected viewers.
// Once every viewer has left, threads and descriptors must return to where
// they were after a first viewer had come and gone; the program fails, and
// names what was left behind, when they do not.
//
//   QUIRN_BIN_DIR=$PWD/build/bin build/bin/soak_bench [seconds] [width height]
//
// MALLOC_ARENA_MAX, MALLOC_MMAP_THRESHOLD_ and MALLOC_TRIM_THRESHOLD_ are
// passed on to the server.
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/procstat.h"
#include "tests/support/quirnprocess.h"
#include "tests/support/xvfb.h"
#include "tests/viewer/testviewer.h"
// Last: Xlib defines None and Bool as macros.
#include "bench/benchscreen.h"
#include <X11/Xlib.h>

namespace {

using Clock = std::chrono::steady_clock;
using testsupport::DescriptorCount;
using testsupport::RssMb;
using testsupport::ThreadCount;

constexpr int Viewers = 127;
constexpr int SlowReaders = 8;

struct Format {
    const char* name;
    viewer::PixelFormat format;
};

viewer::PixelFormat MakeFormat(uint8_t bits, uint8_t depth, bool bigEndian, bool trueColour, uint16_t redMax,
                               uint16_t greenMax, uint16_t blueMax, uint8_t redShift, uint8_t greenShift,
                               uint8_t blueShift) {
    viewer::PixelFormat format;
    format.bitsPerPixel = bits;
    format.depth = depth;
    format.bigEndian = bigEndian;
    format.trueColour = trueColour;
    format.redMax = redMax, format.greenMax = greenMax, format.blueMax = blueMax;
    format.redShift = redShift, format.greenShift = greenShift, format.blueShift = blueShift;
    return format;
}

const Format Formats[] = {
    {"32-bit LE", MakeFormat(32, 24, false, true, 255, 255, 255, 16, 8, 0)},
    {"32-bit BE", MakeFormat(32, 24, true, true, 255, 255, 255, 0, 8, 16)},
    {"16-bit 565", MakeFormat(16, 16, false, true, 31, 63, 31, 11, 5, 0)},
    {"8-bit BGR233", MakeFormat(8, 8, false, true, 7, 7, 3, 0, 3, 6)},
    {"8-bit colour map", MakeFormat(8, 8, false, false, 0, 0, 0, 0, 0, 0)},
};
const int32_t Encodings[] = {viewer::EncodingRaw, viewer::EncodingRRE, viewer::EncodingCoRRE,
                             viewer::EncodingHextile, viewer::EncodingZRLE};

struct Sample {
    double rss = 0;
    size_t threads = 0, descriptors = 0;
    std::multiset<std::string> names;  // thread names and what each descriptor is
};

std::string ReadLink(const std::string& path) {
    char target[256];
    const ssize_t length = readlink(path.c_str(), target, sizeof target - 1);
    if (length <= 0) return "?";
    target[length] = 0;
    // Socket and pipe inode numbers differ between runs; the kind is enough.
    std::string text(target);
    const size_t bracket = text.find(':');
    return bracket == std::string::npos ? text : text.substr(0, bracket);
}

Sample Take(pid_t pid) {
    Sample sample{RssMb(pid), ThreadCount(pid), DescriptorCount(pid), {}};
    const std::string root = "/proc/" + std::to_string(pid);
    if (DIR* tasks = opendir((root + "/task").c_str())) {
        while (const dirent* entry = readdir(tasks)) {
            if (entry->d_name[0] == '.') continue;
            std::ifstream comm(root + "/task/" + entry->d_name + "/comm");
            std::string name;
            std::getline(comm, name);
            sample.names.insert("thread " + name);
        }
        closedir(tasks);
    }
    if (DIR* descriptors = opendir((root + "/fd").c_str())) {
        while (const dirent* entry = readdir(descriptors))
            if (entry->d_name[0] != '.') sample.names.insert("fd " + ReadLink(root + "/fd/" + entry->d_name));
        closedir(descriptors);
    }
    return sample;
}

// What one sample holds that the other does not.
std::string Extra(const Sample& now, const Sample& before) {
    std::vector<std::string> extra;
    std::set_difference(now.names.begin(), now.names.end(), before.names.begin(), before.names.end(),
                        std::back_inserter(extra));
    std::string text;
    for (const std::string& name : extra) text += (text.empty() ? "" : ", ") + name;
    return text;
}

void PrintRow(const char* when, double seconds, int viewers, const Sample& sample, const char* note = "") {
    std::printf("| %s | %.0f | %d | %.1f | %zu | %zu | %s |\n", when, seconds, viewers, sample.rss, sample.threads,
                sample.descriptors, note);
    std::fflush(stdout);
}

// A decoding viewer with its format and encoding; on its own thread it asks
// for the next update as soon as one arrives.
class Watcher {
public:
    Watcher(const Format& format, int32_t encoding) : m_format(format), m_encoding(encoding) {}
    ~Watcher() { Stop(); }

    // Retries for a while: a slot a viewer has just left is given back a
    // moment after its connection closes.
    bool Join(int port) {
        for (int attempt = 0; attempt < 100; ++attempt) {
            m_viewer.Close();
            if (m_viewer.Connect("127.0.0.1", port) && m_viewer.Handshake(viewer::TestViewer::Options()) &&
                m_viewer.SetPixelFormat(m_format.format) &&
                m_viewer.SetEncodings({m_encoding, viewer::EncodingCopyRect}) && m_viewer.RequestFullUpdate(false) &&
                m_viewer.WaitForUpdate(60000))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        std::fprintf(stderr, "a viewer (%s) could not join: %s\n", m_format.name, m_viewer.Error().c_str());
        return false;
    }
    void Start() {
        m_thread = std::thread([this] { Run(); });
    }
    // Leaving takes up to one wait for an update; many leave at once.
    void RequestStop() { m_stop = true; }
    void Stop() {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
        m_viewer.Close();
    }
    uint64_t Updates() const { return m_updates; }

private:
    void Run() {
        if (!m_viewer.RequestFullUpdate(true)) return;
        while (!m_stop) {
            if (!m_viewer.WaitForUpdate(200)) {
                if (!m_viewer.Connected()) return;
                continue;
            }
            ++m_updates;
            if (!m_viewer.RequestFullUpdate(true)) return;
        }
    }

    Format m_format;
    int32_t m_encoding;
    viewer::TestViewer m_viewer;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<uint64_t> m_updates{0};
};

// A viewer on a slow link: a 4 KB receive buffer and a few KB taken every
// 50 ms, asking for whole Raw screens so that the server's sends block.
class SlowReader {
public:
    ~SlowReader() { Stop(); }
    bool Join(int port, int width, int height) {
        m_width = width, m_height = height;
        m_socket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int small = 4096;
        setsockopt(m_socket, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        timeval timeout{30, 0};
        setsockopt(m_socket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(uint16_t(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(m_socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return false;
        // Version, security type 1 (none), shared, ServerInit and its name.
        uint8_t buffer[64];
        if (!Read(buffer, 12) || !Send("RFB 003.003\n", 12) || !Read(buffer, 4) || buffer[3] != 1 ||
            !Send("\1", 1) || !Read(buffer, 24))
            return false;
        const uint32_t nameLength = uint32_t(buffer[20]) << 24 | buffer[21] << 16 | buffer[22] << 8 | buffer[23];
        std::vector<uint8_t> name(nameLength);
        if (nameLength && !Read(name.data(), nameLength)) return false;
        const uint8_t raw[] = {2, 0, 0, 1, 0, 0, 0, 0};
        if (!Send(raw, sizeof raw)) return false;
        m_thread = std::thread([this] { Run(); });
        return true;
    }
    void Stop() {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
        if (m_socket >= 0) close(m_socket);
        m_socket = -1;
    }

private:
    bool Send(const void* data, size_t length) {
        return send(m_socket, data, length, MSG_NOSIGNAL) == ssize_t(length);
    }
    bool Read(void* data, size_t length) {
        auto* bytes = static_cast<uint8_t*>(data);
        while (length > 0) {
            const ssize_t got = recv(m_socket, bytes, length, 0);
            if (got <= 0) return false;
            bytes += got;
            length -= size_t(got);
        }
        return true;
    }
    // What arrives is not decoded: a full Raw screen is asked for every
    // second whatever has been read, so requests pile up behind the sends.
    void Run() {
        const uint8_t request[] = {3, 0, 0, 0, 0, 0, uint8_t(m_width >> 8), uint8_t(m_width),
                                   uint8_t(m_height >> 8), uint8_t(m_height)};
        auto nextRequest = Clock::now();
        while (!m_stop) {
            if (Clock::now() >= nextRequest) {
                if (!Send(request, sizeof request)) return;
                nextRequest = Clock::now() + std::chrono::seconds(1);
            }
            uint8_t sink[4096];
            pollfd ready{m_socket, POLLIN, 0};
            if (poll(&ready, 1, 50) > 0 && recv(m_socket, sink, sizeof sink, MSG_DONTWAIT) == 0) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    int m_socket = -1;
    int m_width = 0, m_height = 0;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
};

class ChangingScreen : public BenchScreen {
public:
    // A few small rectangles, as windows being drawn; with `large`, a
    // quarter of the screen as well, as a window opening.
    void Change(bool large) {
        for (int i = 0; i < 4; ++i) Fill(int(m_random() % 240) + 16, int(m_random() % 160) + 16);
        if (large) Fill(m_width / 2, m_height / 2);
        XSync(m_display, False);
    }

private:
    void Fill(int width, int height) {
        XSetForeground(m_display, m_gc, m_random() & 0xFFFFFF);
        XFillRectangle(m_display, DefaultRootWindow(m_display), m_gc, int(m_random() % unsigned(m_width - width)),
                       int(m_random() % unsigned(m_height - height)), unsigned(width), unsigned(height));
    }

    std::minstd_rand m_random{1};
};

// Polls until the server's threads and descriptors are back to the
// baseline (or 30 s have passed) and prints the row.
bool BackToBaseline(pid_t pid, const Sample& baseline, double seconds) {
    const auto end = Clock::now() + std::chrono::seconds(30);
    Sample now = Take(pid);
    while (Clock::now() < end && (now.threads > baseline.threads || now.descriptors > baseline.descriptors)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        now = Take(pid);
    }
    const bool settled = now.threads <= baseline.threads && now.descriptors <= baseline.descriptors;
    const std::string note = settled ? "threads and descriptors back to the baseline"
                                     : "**left behind: " + Extra(now, baseline) + "**";
    PrintRow("after", seconds, 0, now, note.c_str());
    return settled;
}

// 127 viewers in 8 bits, encodings in turn; RSS with 1 and with 127.
bool MemoryPhase(QuirnProcess& quirn, int port, ChangingScreen& screen, const Sample& baseline) {
    std::printf("\n### 127 viewers in 8 bits per pixel\n\n");
    std::printf("| when | s | viewers | RSS MB | threads | descriptors | |\n|---|---|---|---|---|---|---|\n");
    PrintRow("before", 0, 0, baseline);
    const auto start = Clock::now();
    const auto elapsed = [&] { return std::chrono::duration<double>(Clock::now() - start).count(); };
    std::vector<std::unique_ptr<Watcher>> viewers;
    double oneViewer = 0;
    for (int i = 0; i < Viewers; ++i) {
        const Format& format = Formats[3 + i % 2];
        viewers.push_back(std::make_unique<Watcher>(format, Encodings[i % 5]));
        if (!viewers.back()->Join(port)) return false;
        if (i == 0) {
            const Sample sample = Take(quirn.Pid());
            oneViewer = sample.rss;
            PrintRow("1 viewer", elapsed(), 1, sample);
        }
    }
    screen.Change(true);
    const Sample full = Take(quirn.Pid());
    char note[120];
    std::snprintf(note, sizeof note, "%.2f MB per viewer beyond the first; %.2f MB per viewer over the idle server",
                  (full.rss - oneViewer) / (Viewers - 1), (full.rss - baseline.rss) / Viewers);
    PrintRow("127 viewers", elapsed(), Viewers, full, note);
    viewers.clear();
    return BackToBaseline(quirn.Pid(), baseline, elapsed());
}

struct Member {
    std::unique_ptr<Watcher> watcher;
    std::unique_ptr<SlowReader> slow;
};

std::unique_ptr<Watcher> NewWatcher(std::minstd_rand& random) {
    return std::make_unique<Watcher>(Formats[random() % std::size(Formats)], Encodings[random() % std::size(Encodings)]);
}

bool SoakPhase(QuirnProcess& quirn, int port, ChangingScreen& screen, const Sample& baseline, double seconds, int width,
               int height) {
    std::printf("\n### Soak: 127 viewers, mixed formats and encodings, 8 slow readers, churn\n\n");
    std::printf("| when | s | viewers | RSS MB | threads | descriptors | |\n|---|---|---|---|---|---|---|\n");
    PrintRow("before", 0, 0, baseline);
    std::minstd_rand random(7);
    std::vector<Member> members(Viewers);
    const auto start = Clock::now();
    const auto elapsed = [&] { return std::chrono::duration<double>(Clock::now() - start).count(); };
    for (int i = 0; i < Viewers; ++i) {
        if (i < SlowReaders) {
            members[i].slow = std::make_unique<SlowReader>();
            if (!members[i].slow->Join(port, width, height)) {
                std::fprintf(stderr, "a slow reader could not join\n");
                return false;
            }
            continue;
        }
        members[i].watcher = NewWatcher(random);
        if (!members[i].watcher->Join(port)) return false;
        members[i].watcher->Start();
    }
    PrintRow("all joined", elapsed(), Viewers, Take(quirn.Pid()));

    uint64_t churned = 0, updatesBefore = 0;
    Sample peak;
    const auto soakStart = Clock::now();
    const auto end = soakStart + std::chrono::duration<double>(seconds);
    auto nextRow = soakStart + std::chrono::seconds(10);
    auto nextChurn = soakStart + std::chrono::milliseconds(500);
    int tick = 0;
    while (Clock::now() < end) {
        const auto next = Clock::now() + std::chrono::milliseconds(100);
        screen.Change(++tick % 50 == 0);
        if (Clock::now() >= nextChurn) {
            Member& member = members[SlowReaders + random() % (Viewers - SlowReaders)];
            updatesBefore += member.watcher->Updates();
            member.watcher->Stop();
            member.watcher = NewWatcher(random);
            if (!member.watcher->Join(port)) return false;
            member.watcher->Start();
            ++churned;
            nextChurn = Clock::now() + std::chrono::milliseconds(500);
        }
        const Sample sample = Take(quirn.Pid());
        if (sample.rss > peak.rss) peak.rss = sample.rss;
        peak.threads = std::max(peak.threads, sample.threads);
        peak.descriptors = std::max(peak.descriptors, sample.descriptors);
        if (Clock::now() >= nextRow) {
            uint64_t updates = updatesBefore;
            for (const Member& m : members)
                if (m.watcher) updates += m.watcher->Updates();
            char note[96];
            std::snprintf(note, sizeof note, "%llu updates decoded, %llu viewers replaced",
                          static_cast<unsigned long long>(updates), static_cast<unsigned long long>(churned));
            PrintRow("during", elapsed(), Viewers, sample, note);
            nextRow += std::chrono::seconds(10);
        }
        std::this_thread::sleep_until(next);
    }
    char note[96];
    std::snprintf(note, sizeof note, "%.2f MB per viewer over the idle server", (peak.rss - baseline.rss) / Viewers);
    PrintRow("peak", elapsed(), Viewers, peak, note);
    for (Member& member : members)
        if (member.watcher) member.watcher->RequestStop();
    members.clear();
    return BackToBaseline(quirn.Pid(), baseline, elapsed());
}

}  // namespace

int main(int argc, char** argv) {
    const BenchArguments arguments(argc, argv, 60.0);
    const double seconds = arguments.seconds;
    const int width = arguments.width, height = arguments.height;
    ChangingScreen screen;
    if (!StartScreen(screen, arguments)) return 1;
    QuirnProcess quirn(screen.Name());
    // The allocator's tunables reach the server, to see what it keeps.
    std::vector<std::string> environment;
    for (const char* name : {"MALLOC_ARENA_MAX", "MALLOC_MMAP_THRESHOLD_", "MALLOC_TRIM_THRESHOLD_"})
        if (const char* value = std::getenv(name)) environment.push_back(std::string(name) + "=" + value);
    const int port = StartBenchQuirn(quirn, environment);
    if (port == 0) return 1;
    std::printf("screen %dx%dx24, soak %.0f s\n", width, height, seconds);
    // The first viewer starts what the server keeps for its lifetime (the
    // clipboard watcher and its X connection); the baseline every phase
    // must return to is the server after one viewer has come and gone.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const Sample idle = Take(quirn.Pid());
    {
        Watcher first(Formats[0], viewer::EncodingRaw);
        if (!first.Join(port)) return 1;
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const Sample baseline = Take(quirn.Pid());
    std::printf("never used: RSS %.1f MB, %zu threads, %zu descriptors; after one viewer: RSS %.1f MB, %zu threads, "
                "%zu descriptors (kept: %s)\n",
                idle.rss, idle.threads, idle.descriptors, baseline.rss, baseline.threads, baseline.descriptors,
                Extra(baseline, idle).c_str());
    bool settled = MemoryPhase(quirn, port, screen, baseline);
    settled = SoakPhase(quirn, port, screen, baseline, seconds, width, height) && settled;
    quirn.Stop(20000);
    return settled ? 0 : 1;
}
