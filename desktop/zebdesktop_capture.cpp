// zebDesktop's capture: start-up and shutdown on the desktop thread, the
// hidden window, the palette, and the rows read from the screen.
#include "desktop/zebdesktop.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "desktop/zebdesktop_internal.h"
#include "platform/x11capture.h"
#include "platform/zeblog.h"

namespace {

const char* const sinkClassName = "QUIRN.desktop.sink";
const char* const drawRectAtomName = "QUIRN.Update.DrawRect";
const char* const mouseAtomName = "QUIRN.Update.Mouse";
constexpr pm::ULONG timerId = 1;
using zebdesktop_detail::timerIntervalMs;

// 1, 4 and 8 bits become 8 (palette), 15 and 16 become 16 (5-6-5), 24 and
// 32 become 32.
int NormalisedBits(int bits) {
    if (bits <= 8) return 8;
    if (bits <= 16) return 16;
    return 32;
}

}  // namespace

// Builds the capture in order of dependence: the screen record needs the connection's format, the
// clipboard and timer need the window, and the priming needs nearly everything. On false, whatever
// was built stays in place and the caller must run Shutdown. Reinitialise runs this again on the
// same object.
bool zebDesktop::Startup() {
    m_queue = pm::WinCreateMsgQueue();
    // If no new queue can be made, the one the thread already has is used.
    if (m_queue == 0) m_queue = pm::WinQueryQueue();
    m_draw_atom = pm::WinAddAtom(drawRectAtomName);
    m_mouse_atom = pm::WinAddAtom(mouseAtomName);
    if (!CreateCapture()) return false;
    // Starting from a fresh record keeps the shifts and maxima of an earlier true-colour screen
    // out of a palette format, for which SetPixShifts writes none.
    m_screen = zebScreenRecord();
    m_screen.width = uint16_t(m_bmrect.width());
    m_screen.height = uint16_t(m_bmrect.height());
    // A 32-bit pixel holds 24 bits of colour; announcing depth 32 would make
    // viewers that keep this format look for colour in the padding byte.
    m_screen.format.bitsPerPixel = uint8_t(m_bit_count);
    m_screen.format.depth = uint8_t(m_bit_count == 32 ? 24 : m_bit_count);
    m_screen.format.bigEndian = 0;
    m_screen.format.trueColour = m_truecolour ? 1 : 0;
    // The bit count is 8, 16 or 32 here, so the division is exact: 1920 pixels at 32 bits take
    // 7680 bytes.
    m_row_bytes = m_bmrect.width() * m_bit_count / 8;
    if (!SetPixShifts()) return false;
    if (!m_source->StartCapture(m_bit_count)) {
        theLog.Print(0, "zebdesktop : failed to create memory bitmap(%x)\n", 0u);
        return false;
    }
    theLog.Print(9, "zebdesktop : created memory bitmap\n");
    if (!SetPalette()) return false;
    if (!m_truecolour) {
        // Registered only once the palette is loaded, because other threads may ask for colours
        // from here on.
        rfbSetColourMapSource(this);
        m_colour_source = true;
    }
    if (!CreateHiddenWindow()) return false;
    // The result is not checked: without clipboard notifications the screen is still shared.
    m_clipboard.Attach(m_sink_window);
    m_server->InstallHooks(m_queue);
    if (pm::WinStartTimer(m_sink_window, timerId, timerIntervalMs)) m_timer_id = timerId;
    m_framebuffer.Attach(this);
    // Polling starts with the top quarter of the screen, rows 0 to 269 of 1080.
    m_poll_band = Rect(0, 0, m_bmrect.width(), m_bmrect.height() / 4);
    PrimeFramebuffer();
    return true;
}

// The first viewer's full update is sent from the back buffer as soon as it
// asks, before any cycle ran: fill it with the screen now. What differed is
// kept for a rebuild to report (at start-up no viewer has a picture yet).
void zebDesktop::PrimeFramebuffer() {
    // During a rebuild Reinitialise already holds this mutex on the same thread, so the lock has
    // to be recursive.
    RecursiveLock held(m_update_mutex);
    const rfb::Region screen(m_bmrect);
    m_framebuffer.CaptureArea(screen);
    // Drawn after the screen pixels, which would otherwise cover it.
    m_framebuffer.CapturePointer();
    m_primed_changes.clear();
    m_framebuffer.CompareArea(m_primed_changes, screen);
}

// The X counterpart of the memory bitmap: a connection of the desktop
// thread's own and a capture image of the screen's size.
bool zebDesktop::CreateCapture() {
    m_source = ScreenSource::Open();
    if (!m_source) {
        theLog.Print(0, "zebdesktop : failed to get display context\n");
        return false;
    }
    const CaptureFormat format = m_source->Format();
    m_bmrect = Rect(0, 0, format.width, format.height);
    theLog.Print(9, "zebdesktop : bitmap dimensions are %d x %d\n", format.width, format.height);
    // The 15-bit workaround captures at 24 bits; colour-map screens have no
    // true-colour form to convert to, so they keep their own depth.
    const int bits = m_server->Colordepth15bit() && format.trueColour ? 24 : format.depth;
    theLog.Print(9, "zebdesktop : system color bitcount %d, using bitcount %d\n", format.depth, bits);
    // Decided on the depth before rounding: 15 is true colour and becomes 16 bits, while 8 and
    // below use the palette.
    m_truecolour = bits > 8;
    if (!m_truecolour)
        theLog.Print(9, "zebdesktop : DBG:bits/planes = %d/%d\n", bits, 1);
    m_bit_count = NormalisedBits(bits);
    return true;
}

// Describes the layout the capture is asked to deliver, not the X server's own masks. Palette
// formats need no shifts and succeed unchanged.
bool zebDesktop::SetPixShifts() {
    uint32_t masks[3];
    if (m_bit_count == 32) {
        masks[0] = 0xFF0000, masks[1] = 0x00FF00, masks[2] = 0x0000FF;
    } else if (m_bit_count == 16) {
        masks[0] = 0xF800, masks[1] = 0x07E0, masks[2] = 0x001F;
    } else if (m_truecolour) {
        theLog.Print(0, "unsupported truecolour pixel format for setpixshifts\n");
        return false;
    } else {
        return true;
    }
    uint16_t* maxima[3] = {&m_screen.format.redMax, &m_screen.format.greenMax, &m_screen.format.blueMax};
    uint8_t* shifts[3] = {&m_screen.format.redShift, &m_screen.format.greenShift, &m_screen.format.blueShift};
    for (int i = 0; i < 3; ++i) {
        // The trailing zeros give the shift and the remaining bits the maximum: 0xF800 gives 11
        // and 31, 0x07E0 gives 5 and 63.
        const int shift = __builtin_ctz(masks[i]);
        *shifts[i] = uint8_t(shift);
        *maxima[i] = uint16_t(masks[i] >> shift);
    }
    return true;
}

bool zebDesktop::SetPalette() {
    if (m_truecolour) {
        theLog.Print(0, "zebdesktop : no palette data for truecolour display\n");
        // Not a failure, as Startup calls this for every kind of screen.
        return true;
    }
    // Cleared first because ColourMapDiffers compares all 256 entries, including those beyond the
    // count.
    uint32_t colours[256] = {};
    const int count = m_source ? m_source->QueryColours(colours, 256) : -1;
    if (count < 0) {
        theLog.Print(0, "zebdesktop : unable to get system palette entries\n");
        return false;
    }
    theLog.Print(9, "zebdesktop : got %u palette entries\n", unsigned(count));
    {
        // Taken after the query, so threads in QueryRealColours do not wait for the X server.
        std::lock_guard held(m_palette_mutex);
        std::memcpy(m_palette, colours, sizeof colours);
        m_palette_count = count;
    }
    theLog.Print(9, "zebdesktop : initialised palette OK\n");
    return true;
}

int32_t zebDesktop::QueryRealColours(uint32_t* colours, int32_t maxCount) {
    std::lock_guard held(m_palette_mutex);
    if (m_palette_count <= 0) return -1;
    // Capped at the table's size. The caller needs room for this many entries even when fewer are
    // valid: with 16 colours and a maxCount of 256, 256 are copied and 16 is returned.
    const int32_t count = std::min(maxCount, int32_t(256));
    std::memcpy(colours, m_palette, size_t(count) * sizeof(uint32_t));
    return std::min(count, m_palette_count);
}

bool zebDesktop::CreateHiddenWindow() {
    static std::once_flag registered;
    static bool registeredOk = false;
    // The class outlives a single desktop object, so it is registered once per process and later
    // objects reuse the stored result.
    std::call_once(registered, [] { registeredOk = pm::WinRegisterClass(sinkClassName, SinkWindowProc, 4); });
    if (!registeredOk) {
        theLog.Print(0, "zebdesktop : failed to register window class\n");
        return false;
    }
    const pm::HWND window = pm::WinCreateWindow(sinkClassName);
    if (window == 0) {
        theLog.Print(0, "zebdesktop : failed to create hook window\n");
        return false;
    }
    // Stored before the handle is published in m_sink_window, so messages posted by other threads
    // find their desktop.
    pm::WinSetWindowPtr(window, 0, reinterpret_cast<uintptr_t>(this));
    m_sink_window = window;
    return true;
}

pm::MRESULT zebDesktop::SinkWindowProc(pm::HWND window, pm::ULONG msg, pm::MPARAM mp1, pm::MPARAM mp2) {
    auto* desktop = reinterpret_cast<zebDesktop*>(pm::WinQueryWindowPtr(window, 0));
    if (desktop && (msg == pm::WM_SYSCOLORCHANGE || msg == pm::WM_REALIZEPALETTE)) {
        if (!desktop->SetPalette()) pm::WinPostMsg(window, pm::WM_QUIT, 0, 0);
        desktop->m_server->NotifyPaletteChanged();
        return 0;
    }
    if (desktop && msg == pm::WM_DRAWCLIPBOARD) return desktop->m_clipboard.OnDrawClipboard(desktop->m_running, mp1);
    return pm::WinDefWindowProc(window, msg, mp1, mp2);
}

// Handles are tested and then cleared, so this works after a Startup that stopped halfway and
// again from the destructor, once the thread has already run it.
bool zebDesktop::Shutdown() {
    const pm::HWND window = m_sink_window;
    if (m_timer_id != 0) {
        pm::WinStopTimer(window, m_timer_id);
        m_timer_id = 0;
    }
    if (window != 0) {
        m_server->RemoveHooks();
        m_clipboard.Detach();
        // Cleared before the window is destroyed, so that RequestCompare on another thread stops
        // posting to it.
        m_sink_window = 0;
        pm::WinDestroyWindow(window);
    }
    if (m_colour_source) {
        rfbSetColourMapSource(nullptr);
        m_colour_source = false;
    }
    // Must come before the source is released: with in-place reads the main buffer is memory that
    // belongs to the source.
    m_framebuffer.KeepMainBuffer();
    m_source.reset();
    if (m_draw_atom != 0) pm::WinDeleteAtom(m_draw_atom);
    if (m_mouse_atom != 0) pm::WinDeleteAtom(m_mouse_atom);
    m_draw_atom = m_mouse_atom = 0;
    if (m_queue != 0) {
        pm::WinDestroyMsgQueue(m_queue);
        m_queue = 0;
    }
    return true;
}

void zebDesktop::ReadScreen(const Rect& rect, uint8_t* buffer, uint32_t size) {
    // The offset into the buffer is computed from the rectangle, so one outside the screen would
    // write outside the buffer.
    if (!rect.enclosed_by(m_bmrect)) {
        theLog.Print(0, "zebdesktop : assertion failed: rect.enclosed_by(m_bmrect)\n");
        std::abort();
    }
    // The buffer must hold the whole screen, not just the rectangle, since rows are stored at
    // their screen position.
    if (size < ScreenBytes()) return;
    StoreRows(rect, buffer);
}

void zebDesktop::StoreRows(const Rect& rect, uint8_t* buffer) {
    if (!m_source || rect.is_empty()) return;
    // Whole rows are read: a pointer blended into any of them is gone.
    if (rect.y1 < m_pointer_drawn.y2 && m_pointer_drawn.y1 < rect.y2) m_pointer_drawn = Rect();
    const uint64_t reads = ++m_screen_reads;
    theLog.Print(10, "zebdesktop : screen read %d rows at %d (read %llu)\n", rect.height(), rect.y1,
                 static_cast<unsigned long long>(reads));
    if (!m_source->ReadRows(rect.y1, rect.height(), buffer + size_t(rect.y1) * m_row_bytes, m_row_bytes) &&
        !m_source->ConnectionLost())
        theLog.Print(0, "zebdesktop : zebDesktop : [1] GpiQueryBitmapBits failed! %x\n", 0u);
}

void zebDesktop::DescribeScreen(zebScreenRecord& screen) const { screen = m_screen; }

// With MIT-SHM in the local layout, screen reads land in the framebuffer's
// main buffer itself instead of being copied there.
uint8_t* zebDesktop::InPlaceStore(uint32_t size) {
    // Only a buffer of exactly the screen's size can share the source's rows.
    if (!m_source || size != ScreenBytes()) return nullptr;
    return m_source->InPlaceRows(m_row_bytes);
}

uint32_t zebDesktop::ScreenBytes() const {
    // Equals the row bytes times the height: 1920 by 1080 at 32 bits gives 8294400.
    return uint32_t(m_screen.format.bitsPerPixel / 8) * m_screen.width * m_screen.height;
}
