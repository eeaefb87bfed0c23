// zebLinkQuality: the JPEG quality level a viewer's link can carry. After
// every update it is told how long the update took to drain: the time from
// its last byte leaving the server to the viewer's next request. (The
// socket's send buffer grows to megabytes, so time blocked in send shows a
// slow link only for updates larger than that.) While updates wait for the
// link it lowers the level, more the longer they wait; once several updates
// in a row drained at once it raises the level again, one step at a time,
// never above the level the viewer asked for. With continuous updates
// it is told instead how long each update kept the link busy.
//
//   zebLinkQuality link;
//   link.SetCeiling(9);              // the viewer listed quality level 9
//   link.UpdateDrained(0.8);         // the next request came 800 ms later
//   encoderLevel = link.Level();     // 7
#pragma once

class zebLinkQuality {
public:
    // Draining this long, an update waited for the link (a round trip and
    // the viewer's decoding take less on the links this is for).
    static constexpr double BusySeconds = 0.15;
    // This long, the link is far too slow for the level: two steps down.
    static constexpr double JammedSeconds = 0.5;
    // Below this the link had room to spare.
    static constexpr double FreeSeconds = 0.05;
    // Updates in a row with room to spare before one step up.
    static constexpr int FreeUpdatesToRise = 8;

    // With continuous updates the server does not wait for requests, and
    // the pacing tells how long each update kept the link busy instead.
    // Longer than a frame at this rate, the link is the bottleneck: the
    // level goes down until a frame fits; four times longer, two steps.
    static constexpr double FrameSeconds = 1.0 / 15;
    // Below this the link had room for a better picture.
    static constexpr double FreeFrameSeconds = 1.0 / 50;

    // The viewer's level (0-9); the level follows it down at once.
    void SetCeiling(int level);
    void UpdateDrained(double seconds);
    void UpdateOccupied(double seconds);
    int Level() const { return m_level; }

private:
    void Follow(double seconds, double busy, double jammed, double free);

    int m_ceiling = 9;
    int m_level = 9;
    int m_freeUpdates = 0;
};
