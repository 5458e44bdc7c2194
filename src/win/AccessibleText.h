// The accessible object (Microsoft Active Accessibility) of a control of our own that shows text,
// the operator log or the hex editor: the system's standard object for the window (its place,
// state, parent, keyboard focus), named, in the role of a text, with the control's text as its
// value. A control answers WM_GETOBJECT with it.
#pragma once
#include <windows.h>
#include <oleacc.h>

#include <functional>
#include <string>

namespace kestro::win {

// The object (a new reference).
IAccessible* textObject(HWND h, const std::wstring& name, std::function<std::wstring()> value);
// For WM_GETOBJECT: that object for OBJID_CLIENT, the default handling for any other object.
LRESULT accessibleText(HWND h, WPARAM wp, LPARAM lp, const std::wstring& name, std::function<std::wstring()> value);

} // namespace kestro::win
