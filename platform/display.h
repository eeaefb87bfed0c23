// Access to the X display that QUIRN shares. The rest of the program sees
// sizes and a yes/no, never an X type.
#pragma once

// True when the display named by $DISPLAY can be opened.
bool DisplayAvailable();
// The size of the default screen in pixels; 0 when no display is available.
int ScreenWidthPels();
int ScreenHeightPels();
