// An accessible object (MSAA's IAccessible) for a control drawn by the program itself, whose text
// a screen reader should read: a text field (ROLE_SYSTEM_TEXT) whose value is the control's text,
// with its place, focus and state from its window. (Not Windows' standard client object with two
// answers replaced: Wine has none for a window class of the program's own.) The hex editor's
// window answers WM_GETOBJECT with it; the operator log can do the same.
#pragma once
#include <windows.h>

#include <functional>
#include <string>

namespace kestro::win {

// The answer to WM_GETOBJECT for the client object (OBJID_CLIENT): an object whose value is
// what value() gives when asked. Any other object id goes to DefWindowProc.
LRESULT answerGetObject(HWND hwnd, WPARAM wp, LPARAM lp, std::function<std::wstring()> value);

} // namespace kestro::win
