// The hex editor's place in the window until the hex editor control joins it: a bordered pane
// that keeps the editor's copy of the image (so that loads, saves and the edit capture work) and
// shows a note instead of the bytes.
#pragma once
#include <windows.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kestro::win {

class HexPlaceholder {
public:
    static HexPlaceholder* create(HWND parent, int controlId, int x, int y, int w, int h);
    static HexPlaceholder* fromHwnd(HWND h);
    HWND hwnd() const { return hwnd_; }

    int dataSize() const { return int(data_.size()); }
    void setDataSize(int size) { data_.assign(size_t(size), 0); }
    void WriteBuffer(const uint8_t* src, int start, int count);
    void ReadBuffer(uint8_t* dst, int start, int count) const;
    void Repaint() { InvalidateRect(hwnd_, nullptr, FALSE); }
    void setSelStart(int pos)
    {
        cursor_ = pos;
        if (onSelectionChanged)
            onSelectionChanged();
    }
    std::function<void()> onSelectionChanged;
    int GetCursorPos() const { return cursor_; }
    std::string GetOffsetString(int pos) const;

private:
    static LRESULT CALLBACK proc(HWND h, UINT msg, WPARAM wp, LPARAM lp);
    HWND hwnd_ = nullptr;
    std::vector<uint8_t> data_;
    int cursor_ = 0;
};

} // namespace kestro::win
