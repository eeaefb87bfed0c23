// The X screen's size and the monitors on it, and changing that size, for
// viewers that follow a desktop whose size changes. Each call opens a short
// X connection of its own, so any thread may call; no X type leaves here.
//
//   ScreenLayout layout;
//   if (QueryScreenLayout(layout))
//       for (const ScreenArea& area : layout.areas) ...  // one per monitor
//   if (ResizeScreen(1024, 768) == ScreenResize::Done) ...  // RandR event follows
#pragma once

#include <cstdint>
#include <vector>

struct ScreenArea {
    uint32_t id = 0;
    int x = 0, y = 0, width = 0, height = 0;
    bool operator==(const ScreenArea&) const = default;
};

struct ScreenLayout {
    int width = 0, height = 0;
    // The monitors that show part of the screen, inside it; one covering
    // the whole screen when the X server names none.
    std::vector<ScreenArea> areas;
    // The largest size the X server accepts (0 when it cannot resize).
    int maxWidth = 0, maxHeight = 0;
};

// False when the display named by $DISPLAY cannot be opened.
bool QueryScreenLayout(ScreenLayout& layout);

enum class ScreenResize {
    Done,         // the X server took the new size
    NotOffered,   // no mode of that size, or no RandR at all
    Failed,       // the X server refused or could not be reached
};
ScreenResize ResizeScreen(int width, int height);
