// Windows' own file dialogs and message boxes, as the window uses them.
#pragma once
#include <windows.h>

#include <string>

namespace kestro::win {

// The filter lists, as the dialogs take them: pairs of texts (entry shown, pattern), each ended by
// a NUL, the list by a second NUL. Open: "RBF (*.RBF)", "HEXOUT (*.HEXOUT)", "HEX (*.HEX)",
// "BIN (*.BIN)", "All files", the first preselected; save: "BIN (*.BIN)" alone.
const std::wstring& openFilter();
const std::wstring& saveFilter();

// The chosen file's full name (UTF-8), empty when the operator cancelled. Neither dialog adds an
// extension, and the save dialog does not ask before replacing a file.
std::string openFileDialog(HWND owner);
std::string saveFileDialog(HWND owner);

// A modal box with the error icon and an OK button.
void errorBox(HWND owner, const std::string& caption, const std::string& text);

} // namespace kestro::win
