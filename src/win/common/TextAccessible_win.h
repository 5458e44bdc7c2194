// The accessible object (MSAA's IAccessible) of a control drawn by the program itself whose text a
// screen reader should read, the operator log or the hex editor: a text field (ROLE_SYSTEM_TEXT)
// with a name, whose value is the control's current text, with its place, state, keyboard focus
// and parent read from its window. It answers everything itself rather than replacing a few
// answers of Windows' standard client object: Wine has no standard object for a window class of
// the program's own, and a wrapped one would leave the place, state and focus unanswered there.
#pragma once
#include <windows.h>
#include <oleacc.h>

#include <functional>
#include <string>

namespace kestro::win {

// The control's object, a new reference. name: what a screen reader calls it (empty: none, the
// label beside it names it); value(): the control's text when asked, not when made. Kept by a
// client after the control's window is destroyed, it answers CO_E_OBJNOTCONNECTED and calls
// value() no more.
IAccessible* textAccessible(HWND hwnd, std::wstring name, std::function<std::wstring()> value);

// The answer to WM_GETOBJECT: that object for the client object (OBJID_CLIENT); any other object
// id goes to DefWindowProc (the window's frame, caret, scroll bars).
LRESULT answerGetObject(HWND hwnd, WPARAM wp, LPARAM lp, std::wstring name, std::function<std::wstring()> value);

} // namespace kestro::win
