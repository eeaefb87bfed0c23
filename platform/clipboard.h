// The desktop clipboard with the text contract of the window-system layer:
// text inside is zero-terminated with CR LF line ends, Latin-1 or UTF-8. The X11 backend keeps
// it in the CLIPBOARD selection and converts at the boundary (LF line ends,
// UTF8_STRING or Latin-1 STRING towards X applications), so callers never see
// X's forms.
//
//   pm::WinSetClipbrdViewer(window);       // WM_DRAWCLIPBOARD now and on every change
//   if (pm::WinOpenClipbrd()) {            // one thread at a time
//       pm::WinEmptyClipbrd();
//       pm::WinSetClipbrdText("a\r\nb");
//       pm::WinCloseClipbrd();             // the new contents take effect here
//   }
#pragma once

#include <string>

#include "platform/pmwin.h"

namespace pm {

// Makes the window the clipboard viewer (0 removes it). The viewer's queue
// receives WM_DRAWCLIPBOARD at once and then after every clipboard change,
// made by this process or any other X client. Its first parameter names the
// selection that changed: the clipboard, or the primary selection (the text
// last selected, pasted with a middle click), which is watched as well.
bool WinSetClipbrdViewer(HWND window);
constexpr MPARAM ClipbrdClipboard = 0;
constexpr MPARAM ClipbrdPrimary = 1;

// Opens the clipboard for the calling thread, waiting while another thread
// has it open. False when no display can be reached.
bool WinOpenClipbrd();
// Closes it; emptying or setting text while open takes effect now.
bool WinCloseClipbrd();
// Removes the clipboard's contents (while open).
bool WinEmptyClipbrd();
// Sets the text item, CR LF line ends (while open).
bool WinSetClipbrdText(const std::string& text);
// Fetches the text item (while open); false when the clipboard holds no text.
bool WinQueryClipbrdText(std::string& text);
// The same for either selection (while open).
bool WinQuerySelectionText(MPARAM selection, std::string& text);

// The same text item as UTF-8, for callers that carry more than Latin-1:
// both forms read and write one clipboard (Latin-1 text set here reads back
// as its UTF-8 form, and characters beyond Latin-1 read back as '?' through
// the calls above). Text read is well-formed UTF-8.
bool WinSetClipbrdUtf8Text(const std::string& text);
bool WinQuerySelectionUtf8Text(MPARAM selection, std::string& text);

}  // namespace pm
