/*
 * Builds the double-NUL-ended filter lists once and runs the common open or save dialog with them,
 * converting between UTF-8 and wide text for the dialogs and the error box.
 */
#include "win/Dialogs.h"

#include "core/WinText.h"

#include <commdlg.h>

#include <vector>

namespace kestro::win {

namespace {

// Each text ends with a NUL and the list with one more: {"BIN (*.BIN)", "*.bin"} gives BIN
// (*.BIN)\0*.bin\0\0.
std::wstring list(std::initializer_list<const wchar_t*> texts)
{
    std::wstring s;
    for (const wchar_t* t : texts) {
        s += t;
        s += L'\0';
    }
    s += L'\0';
    return s;
}

std::string run(HWND owner, bool save)
{
    // Room for 32768 wide characters, zero-filled so the dialog starts with no name filled in.
    std::vector<wchar_t> name(32768, L'\0');
    OPENFILENAMEW o{};
    o.lStructSize = sizeof o;
    o.hwndOwner = owner;
    // The filters are static, so these pointers stay valid while the dialog runs.
    o.lpstrFilter = save ? saveFilter().c_str() : openFilter().c_str();
    o.nFilterIndex = 1;
    o.lpstrFile = name.data();
    o.nMaxFile = DWORD(name.size());
    o.Flags = OFN_EXPLORER | OFN_HIDEREADONLY | OFN_PATHMUSTEXIST | OFN_NOCHANGEDIR
              | (save ? 0 : OFN_FILEMUSTEXIST);
    const BOOL ok = save ? GetSaveFileNameW(&o) : GetOpenFileNameW(&o);
    return ok ? narrow(name.data()) : std::string();
}

} // namespace

const std::wstring& openFilter()
{
    static const std::wstring f = list({L"RBF (*.RBF)", L"*.rbf", L"HEXOUT (*.HEXOUT)", L"*.hexout", L"HEX (*.HEX)",
                                        L"*.hex", L"BIN (*.BIN)", L"*.bin", L"All files", L"*.*"});
    return f;
}

const std::wstring& saveFilter()
{
    static const std::wstring f = list({L"BIN (*.BIN)", L"*.bin"});
    return f;
}

std::string openFileDialog(HWND owner) { return run(owner, false); }
std::string saveFileDialog(HWND owner) { return run(owner, true); }

void errorBox(HWND owner, const std::string& caption, const std::string& text)
{
    MessageBoxW(owner, widen(text).c_str(), widen(caption).c_str(), MB_OK | MB_ICONERROR);
}

} // namespace kestro::win
