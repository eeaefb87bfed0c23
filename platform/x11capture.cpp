// The capture half of ScreenSource: the X connection, MIT-SHM band reads
// into the local pixel format, the colour map, the pointer and its cursor
// image, and the events that tell the desktop to rebuild capture.
#include "platform/x11capture.h"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "platform/display.h"
#include "platform/x11errors.h"
#include "platform/x11source_x11.h"

namespace {

// Runs instead of Xlib's exit when the connection breaks: the owner sees
// ConnectionLost() and winds down on its own thread.
void ConnectionBroken(Display*, void* data) {
    // Only sets a flag. The Xlib call that met the break then returns to its caller, which is why
    // the methods below look at lost again after a request.
    static_cast<ScreenSource::Impl*>(data)->lost = true;
}

// The guard is needed because __builtin_ctz is undefined for 0. The mask 0x07E0 gives a shift of 5
// and, in MaskMax, a maximum of 63.
int MaskShift(uint32_t mask) { return mask ? __builtin_ctz(mask) : 0; }
uint32_t MaskMax(uint32_t mask) { return mask ? mask >> MaskShift(mask) : 0; }

// One channel of an X pixel, scaled to 0..targetMax.
uint32_t Channel(uint32_t pixel, uint32_t mask, uint32_t targetMax) {
    const uint32_t max = MaskMax(mask);
    if (max == 0) return 0;
    const uint32_t value = (pixel & mask) >> MaskShift(mask);
    // Adding half the divisor rounds to nearest: 16 of 31 scaled to 255 is (4080 + 15) / 31 = 132,
    // and 31 gives exactly 255.
    return (value * targetMax + max / 2) / max;
}

// True when the server's pixels already have the target layout, so rows can be copied or used in
// place: colour indexes for 8 bits, 5-6-5 for 16, and 8-8-8 in the low bytes for 32.
bool IsLocalLayout(const XImage* image, int targetBits, const CaptureFormat& format) {
    if (image->bits_per_pixel != targetBits || image->byte_order != LSBFirst) return false;
    if (targetBits == 8) return !format.trueColour;
    if (targetBits == 16)
        return format.redMask == 0xF800 && format.greenMask == 0x07E0 && format.blueMask == 0x001F;
    return format.redMask == 0xFF0000 && format.greenMask == 0x00FF00 && format.blueMask == 0x0000FF;
}

uint32_t ReadImagePixel(const XImage* image, const uint8_t* row, int x) {
    switch (image->bits_per_pixel) {
    case 8: return row[x];
    case 16: { uint16_t v; std::memcpy(&v, row + 2 * x, 2); return v; }
    case 32: { uint32_t v; std::memcpy(&v, row + 4 * x, 4); return v; }
    default: return 0;
    }
}

}  // namespace

// Expects colour channels already multiplied by alpha, so only the pixel below is weighted.
// 0x80400000 over 0x0000FF keeps red at 0x40 and gives blue (255 * 127 + 127) / 255 = 127,
// together 0x40007F.
uint32_t BlendArgbOver(uint32_t argb, uint32_t rgb) {
    const uint32_t alpha = argb >> 24;
    if (alpha == 255) return argb & 0xFFFFFF;
    uint32_t out = 0;
    for (int shift = 0; shift <= 16; shift += 8) {
        const uint32_t source = (argb >> shift) & 0xFF;
        const uint32_t below = (rgb >> shift) & 0xFF;
        // The cap stops a channel larger than its alpha allows from spilling into the next one.
        const uint32_t value = std::min<uint32_t>(255, source + (below * (255 - alpha) + 127) / 255);
        out |= value << shift;
    }
    return out;
}

ScreenSource::ScreenSource(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}

std::unique_ptr<ScreenSource> ScreenSource::Open() {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return nullptr;
    auto impl = std::make_unique<Impl>();
    // Protocol errors (a window that vanished mid-query) only fail the request;
    // a broken connection is reported through the exit handler, so the
    // owning thread winds down in order instead of Xlib ending the process.
    X11IgnoreErrors(display);
    // The handler keeps this raw pointer. It stays valid when impl is moved into the ScreenSource
    // below, because the move hands over ownership and leaves the Impl where it is.
    XSetIOErrorExitHandler(display, ConnectionBroken, impl.get());
    impl->display = display;
    const int screen = DefaultScreen(display);
    impl->root = RootWindow(display, screen);
    impl->visual = DefaultVisual(display, screen);
    impl->colormap = DefaultColormap(display, screen);
    CaptureFormat& format = impl->format;
    format.width = DisplayWidth(display, screen);
    format.height = DisplayHeight(display, screen);
    NoteScreenHeight(format.height);
    format.depth = DefaultDepth(display, screen);
    format.trueColour = impl->visual->c_class == TrueColor || impl->visual->c_class == DirectColor;
    if (format.trueColour) {
        format.redMask = uint32_t(impl->visual->red_mask);
        format.greenMask = uint32_t(impl->visual->green_mask);
        format.blueMask = uint32_t(impl->visual->blue_mask);
    }
    XSelectInput(display, impl->root, ColormapChangeMask);
    int eventBase = 0, errorBase = 0;
    if (XRRQueryExtension(display, &eventBase, &errorBase)) {
        // Extension event numbers are assigned by the server, so the base is kept for ReadEvents
        // to add to.
        impl->randrEvent = eventBase;
        XRRSelectInput(display, impl->root, RRScreenChangeNotifyMask);
    }
    int fixesEvent = 0, fixesError = 0, major = 5, minor = 0;
    // major and minor go in as the version wanted and come back as the one the server will speak.
    // Below version 2 no cursor events are selected, and QueryCursor fetches the image anew on
    // each call.
    if (XFixesQueryExtension(display, &fixesEvent, &fixesError) && XFixesQueryVersion(display, &major, &minor) &&
        major >= 2) {
        impl->fixesEvent = fixesEvent;
        XFixesSelectCursorInput(display, impl->root, XFixesDisplayCursorNotifyMask);
    }
    // False creates the atom if it does not exist yet, so it is valid even before a window manager
    // has started.
    impl->activeWindowAtom = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
    impl->wmStateAtom = XInternAtom(display, "WM_STATE", False);
    return std::unique_ptr<ScreenSource>(new ScreenSource(std::move(impl)));
}

ScreenSource::~ScreenSource() {
    // Capture ends first, because detaching the shared segment still needs the open connection.
    StopCapture();
    if (m_impl->display) X11CloseDisplay(m_impl->display, m_impl->lost);
}

CaptureFormat ScreenSource::Format() const { return m_impl->format; }
bool ScreenSource::ConnectionLost() const { return m_impl->lost; }
bool ScreenSource::UsesSharedMemory() const { return m_impl->shared; }
// A lost connection gives -1, so the caller does not wait on a dead descriptor.
int ScreenSource::EventFd() const { return m_impl->lost ? -1 : ConnectionNumber(m_impl->display); }

namespace {

// A private segment the size of the screen image. It is marked for removal
// as soon as both sides are attached, so no exit path can leave it behind.
bool AttachSharedImage(ScreenSource::Impl& impl) {
    Display* display = impl.display;
    if (!XShmQueryExtension(display)) return false;
    const CaptureFormat& format = impl.format;
    // Created without pixel memory: the segment's size depends on bytes_per_line, which Xlib works
    // out here with the row padding included.
    XImage* image = XShmCreateImage(display, impl.visual, format.depth, ZPixmap, nullptr,
                                    &impl.segment, format.width, format.height);
    if (!image) return false;
    const size_t size = size_t(image->bytes_per_line) * image->height;
    impl.segment.shmid = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
    if (impl.segment.shmid < 0) {
        XDestroyImage(image);
        return false;
    }
    void* address = shmat(impl.segment.shmid, nullptr, 0);
    if (address == reinterpret_cast<void*>(-1)) {
        shmctl(impl.segment.shmid, IPC_RMID, nullptr);
        XDestroyImage(image);
        return false;
    }
    impl.segment.shmaddr = image->data = static_cast<char*>(address);
    impl.segment.readOnly = False;
    const bool attached = XShmAttach(display, &impl.segment);
    // Waits until the server has handled the attach; otherwise the segment could be marked for
    // removal before the server had it.
    XSync(display, False);
    shmctl(impl.segment.shmid, IPC_RMID, nullptr);
    // Errors are dropped on this connection: a one-row read proves the
    // server really attached the segment.
    XImage probe = *image;
    probe.height = 1;
    if (!attached || impl.lost || !XShmGetImage(display, impl.root, &probe, 0, 0, AllPlanes)) {
        shmdt(address);
        // The mapping is gone after shmdt, so the image must not keep a pointer into it.
        image->data = nullptr;
        XDestroyImage(image);
        impl.segment = XShmSegmentInfo{};
        return false;
    }
    impl.image = image;
    impl.shared = true;
    return true;
}

bool CreatePlainImage(ScreenSource::Impl& impl) {
    const CaptureFormat& format = impl.format;
    // Rows are padded to 32 bits, and the final 0 lets Xlib compute their length: 1365 pixels of
    // 16 bits take 2730 bytes, padded to 2732.
    XImage* image = XCreateImage(impl.display, impl.visual, format.depth, ZPixmap, 0, nullptr,
                                 format.width, format.height, 32, 0);
    if (!image) return false;
    // XDestroyImage frees this buffer together with the image, so it has to come from the C heap.
    image->data = static_cast<char*>(std::calloc(size_t(image->bytes_per_line), format.height));
    if (!image->data) {
        XDestroyImage(image);
        return false;
    }
    impl.image = image;
    return true;
}

}  // namespace

bool ScreenSource::StartCapture(int bitsPerPixel) {
    // Comes before the checks, so a refused call also ends the capture that was running.
    StopCapture();
    if (m_impl->lost || (bitsPerPixel != 8 && bitsPerPixel != 16 && bitsPerPixel != 32)) return false;
    m_impl->targetBits = bitsPerPixel;
    // Shared memory is tried first; the plain image is the fallback, whose pixels travel through
    // the connection.
    if (AttachSharedImage(*m_impl)) return true;
    return CreatePlainImage(*m_impl);
}

void ScreenSource::StopCapture() {
    Impl& impl = *m_impl;
    if (!impl.image) return;
    if (impl.shared) {
        // On a broken connection there is no server left to tell, so only the local side is
        // released.
        if (!impl.lost) {
            XShmDetach(impl.display, &impl.segment);
            XSync(impl.display, False);
        }
        shmdt(impl.segment.shmaddr);
        impl.image->data = nullptr;
        impl.segment = XShmSegmentInfo{};
        // Cleared so that a plain image made by a later StartCapture is not released as a segment.
        impl.shared = false;
    }
    XDestroyImage(impl.image);
    impl.image = nullptr;
}

namespace {

void ConvertRow(const ScreenSource::Impl& impl, const uint8_t* source, uint8_t* dest) {
    const XImage* image = impl.image;
    const CaptureFormat& format = impl.format;
    const int width = format.width;
    if (IsLocalLayout(image, impl.targetBits, format)) {
        // Copies the pixels without the row padding. ReadRows gets here with a matching layout
        // when only the row lengths differ.
        std::memcpy(dest, source, size_t(width) * impl.targetBits / 8);
        return;
    }
    for (int x = 0; x < width; ++x) {
        const uint32_t pixel = ReadImagePixel(image, source, x);
        if (impl.targetBits == 8) {
            // Keeps the pixel value itself, which on a palette screen is the index into the
            // colours that QueryColours returns.
            dest[x] = uint8_t(pixel);
        } else if (impl.targetBits == 16) {
            // 0xFF8000 on an 8-8-8 screen becomes red 31, green (128 * 63 + 127) / 255 = 32 and
            // blue 0, packed as 0xFC00.
            const uint16_t value = uint16_t(Channel(pixel, format.redMask, 31) << 11 |
                                            Channel(pixel, format.greenMask, 63) << 5 |
                                            Channel(pixel, format.blueMask, 31));
            std::memcpy(dest + 2 * x, &value, 2);
        } else {
            const uint32_t value = Channel(pixel, format.redMask, 255) << 16 |
                                   Channel(pixel, format.greenMask, 255) << 8 |
                                   Channel(pixel, format.blueMask, 255);
            std::memcpy(dest + 4 * x, &value, 4);
        }
    }
}

}  // namespace

// Offers the shared image itself as the destination when neither conversion nor a different row
// length is needed; otherwise nullptr. The pointer is good until StopCapture, which unmaps the
// memory.
uint8_t* ScreenSource::InPlaceRows(int rowBytes) const {
    const Impl& impl = *m_impl;
    if (!impl.shared || !impl.image || impl.image->bytes_per_line != rowBytes ||
        !IsLocalLayout(impl.image, impl.targetBits, impl.format))
        return nullptr;
    return reinterpret_cast<uint8_t*>(impl.image->data);
}

bool ScreenSource::ReadRows(int top, int count, uint8_t* dest, int rowBytes) {
    Impl& impl = *m_impl;
    if (impl.lost || !impl.image || count <= 0 || top < 0 || top + count > impl.format.height)
        return false;
    XImage* image = impl.image;
    if (impl.shared) {
        XImage band = *image;
        band.height = count;
        // The copy starts at row top, so the server writes the band to its own place in the
        // segment: row 100 at 7680 bytes a line is offset 768000.
        band.data = image->data + size_t(top) * image->bytes_per_line;
        if (!XShmGetImage(impl.display, impl.root, &band, 0, top, AllPlanes)) return false;
    } else if (!XGetSubImage(impl.display, impl.root, 0, top, impl.format.width, unsigned(count),
                             AllPlanes, ZPixmap, image, 0, top)) {
        return false;
    }
    if (impl.lost) return false;
    const uint8_t* source = reinterpret_cast<const uint8_t*>(image->data) + size_t(top) * image->bytes_per_line;
    if (IsLocalLayout(image, impl.targetBits, impl.format) && image->bytes_per_line == rowBytes) {
        // Source and destination are the same when the caller reads into the rows InPlaceRows gave
        // it; the band is then already in place.
        if (dest != source) std::memcpy(dest, source, size_t(rowBytes) * count);
        return true;
    }
    for (int row = 0; row < count; ++row)
        ConvertRow(impl, source + size_t(row) * image->bytes_per_line, dest + size_t(row) * rowBytes);
    return true;
}

int ScreenSource::QueryColours(uint32_t* colours, int max) {
    Impl& impl = *m_impl;
    // A true-colour screen has no palette to report, so it gives -1 just like a failure.
    if (impl.lost || impl.format.trueColour) return -1;
    const int count = std::min(max, impl.visual->map_entries);
    if (count <= 0) return -1;
    std::vector<XColor> cells(static_cast<size_t>(count));
    // XQueryColors takes the index from each cell and fills in that cell's colour.
    for (int i = 0; i < count; ++i) cells[size_t(i)].pixel = unsigned(i);
    XQueryColors(impl.display, impl.colormap, cells.data(), count);
    if (impl.lost) return -1;
    for (int i = 0; i < count; ++i) {
        const XColor& cell = cells[size_t(i)];
        // X gives 16 bits per channel; the high byte is kept, so 0xFFFF becomes 0xFF, packed as
        // 0xRRGGBB.
        colours[i] = uint32_t(cell.red >> 8) << 16 | uint32_t(cell.green >> 8) << 8 | uint32_t(cell.blue >> 8);
    }
    return count;
}

bool ScreenSource::QueryPointer(int& x, int& y) {
    Impl& impl = *m_impl;
    if (impl.lost) return false;
    Window rootReturn = 0, child = 0;
    int rootX = 0, rootY = 0, winX = 0, winY = 0;
    unsigned mask = 0;
    if (!XQueryPointer(impl.display, impl.root, &rootReturn, &child, &rootX, &rootY, &winX, &winY, &mask) ||
        impl.lost)
        return false;
    x = rootX;
    // Rows are counted from the bottom here: on a screen 1080 high, X row 0 becomes 1079 and row
    // 1079 becomes 0.
    y = impl.format.height - 1 - rootY;
    return true;
}

const CursorPicture* ScreenSource::QueryCursor() {
    Impl& impl = *m_impl;
    if (impl.lost) return nullptr;
    // Brings cursorChanged up to date before it is tested. Other events met on the way are noted
    // in takenEvents, so TakeEvents still reports them.
    if (impl.fixesEvent >= 0) ReadEvents(impl);
    if (impl.cursorChanged || impl.fixesEvent < 0) {
        XFixesCursorImage* image = XFixesGetCursorImage(impl.display);
        if (!image) return nullptr;
        CursorPicture& cached = impl.cursor;
        cached.width = image->width;
        cached.height = image->height;
        cached.hotX = image->xhot;
        // Flipped like the pointer: in an image 16 high, a hot spot in row 2 becomes 13.
        cached.hotY = image->height - 1 - image->yhot;
        cached.serial = uint32_t(image->cursor_serial);
        cached.argb.resize(size_t(image->width) * image->height);
        // XFixes stores each 32-bit pixel in an unsigned long, which is 64 bits wide on many
        // systems, so the values are narrowed one by one instead of copied as a block.
        for (size_t i = 0; i < cached.argb.size(); ++i) cached.argb[i] = uint32_t(image->pixels[i]);
        XFree(image);
        impl.cursorChanged = false;
    }
    // Points at the cache, which a later call may overwrite or resize.
    return &impl.cursor;
}

// Reads every waiting event, noting what it means until it is taken.
void ScreenSource::ReadEvents(Impl& impl) {
    // XPending does not block, and XNextEvent runs only when an event is waiting, so the loop ends
    // once the queue is empty.
    while (!impl.lost && XPending(impl.display) > 0) {
        XEvent event;
        XNextEvent(impl.display, &event);
        if (event.type == ColormapNotify) {
            impl.takenEvents |= ColourMapChanged;
        } else if (impl.randrEvent >= 0 && event.type == impl.randrEvent + RRScreenChangeNotify) {
            // Updates Xlib's own record of the screen size; impl.format is left as it is.
            XRRUpdateConfiguration(&event);
            impl.takenEvents |= ScreenChanged;
        } else if (impl.fixesEvent >= 0 && event.type == impl.fixesEvent + XFixesCursorNotify) {
            impl.cursorChanged = true;
        }
    }
}

unsigned ScreenSource::TakeEvents() {
    Impl& impl = *m_impl;
    ReadEvents(impl);
    // Taking clears the flags, so a change is reported once, and several of one kind since the
    // last call merge into a single bit.
    const unsigned events = impl.takenEvents;
    impl.takenEvents = 0;
    return events;
}
