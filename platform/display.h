// Access to the X display that QUIRN shares. The rest of the program sees
// sizes and a yes/no, never an X type.
#pragma once

// True when the display named by $DISPLAY can be opened.
bool DisplayAvailable();
// True when an XEmbed system tray runs on the display's screen, one that
// could show the program's icon. One thread only (the main thread): it keeps
// a connection of its own for the next call.
bool SystemTrayPresent();
// The desktop's height as it is now. Pointer positions turn from viewer y
// (top-left origin) into desktop y (bottom-left origin) in the server and back
// in the hook library's injection; both read this one value at the moment of
// the event, so a screen resized since start-up cannot shift a click. The
// value is the one the screen capture last noted (NoteScreenHeight, on every
// start and re-start after a screen change), asked of X only until then:
// pointer events are frequent and need no X connection of their own.
int CurrentScreenHeight();
void NoteScreenHeight(int height);
// Where the current height comes from: the X screen unless a test stands in a
// screen of its own (one that resizes). Returns the source it replaces;
// nullptr restores the X screen.
using ScreenHeightSource = int (*)();
ScreenHeightSource SetScreenHeightSource(ScreenHeightSource source);
