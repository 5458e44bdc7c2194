// The text control's accessible object: a named text field whose value is the control's text, its
// place, focus, state and parent read from its window.
#include "win/common/TextAccessible_win.h"

#include <utility>

namespace kestro::win {

namespace {

// Only a VT_I4 holding CHILDID_SELF names the object itself. Any other id, or a VARIANT of another
// type, names a child, and askable refuses it.
bool isSelf(const VARIANT& v) { return v.vt == VT_I4 && v.lVal == CHILDID_SELF; }

void setSelf(VARIANT* v)
{
    // VariantInit clears the out-parameter to VT_EMPTY first, so it holds no stale type before it
    // becomes VT_I4 CHILDID_SELF.
    VariantInit(v);
    v->vt = VT_I4;
    v->lVal = CHILDID_SELF;
}

// The control's own object, with no children: everything is answered from its window.
class TextAccessible final : public IAccessible {
public:
    // The object starts with one reference, which is the creator's. value is stored and only
    // called from get_accValue, so the text is read when a client asks for it.
    TextAccessible(HWND hwnd, std::wstring name, std::function<std::wstring()> value)
        : hwnd_(hwnd), name_(std::move(name)), value_(std::move(value)) {}

    // IUnknown
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override
    {
        if (!out)
            return E_POINTER;
        // IAccessible derives from IDispatch, which derives from IUnknown, so one pointer answers
        // all three interfaces.
        if (IsEqualIID(riid, __uuidof(IUnknown)) || IsEqualIID(riid, __uuidof(IDispatch)) || IsEqualIID(riid, __uuidof(IAccessible))) {
            *out = static_cast<IAccessible*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ULONG(InterlockedIncrement(&refs_)); }
    ULONG STDMETHODCALLTYPE Release() override
    {
        // The result is taken from n rather than refs_ because at zero the object has already
        // deleted itself.
        const LONG n = InterlockedDecrement(&refs_);
        if (n == 0)
            delete this;
        return ULONG(n);
    }

    // IDispatch: no type information; clients use the IAccessible methods.
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* n) override
    {
        if (!n)
            return E_POINTER;
        *n = 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override
    {
        return E_NOTIMPL;
    }

    // IAccessible
    HRESULT STDMETHODCALLTYPE get_accParent(IDispatch** p) override
    {
        if (!p)
            return E_POINTER;
        *p = nullptr;
        // Once the window is destroyed, no parent is looked up for it.
        if (gone())
            return CO_E_OBJNOTCONNECTED;
        // The window's own object (its frame) is the client object's parent.
        return AccessibleObjectFromWindow(hwnd_, DWORD(OBJID_WINDOW), __uuidof(IDispatch), reinterpret_cast<void**>(p)) == S_OK
                   ? S_OK
                   : S_FALSE;
    }
    HRESULT STDMETHODCALLTYPE get_accChildCount(LONG* n) override
    {
        // The object has no children, so the count is zero even after the window is gone.
        if (!n)
            return E_POINTER;
        *n = 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_accChild(VARIANT, IDispatch** c) override
    {
        if (!c)
            return E_POINTER;
        *c = nullptr;
        // Every child id is invalid because there are no children.
        return E_INVALIDARG;
    }
    HRESULT STDMETHODCALLTYPE get_accName(VARIANT id, BSTR* out) override
    {
        if (!out)
            return E_POINTER;
        *out = nullptr;
        if (const HRESULT r = askable(id); r != S_OK)
            return r;
        // An empty name answers S_FALSE with a null BSTR.
        if (name_.empty())
            return S_FALSE; // named by the label beside it, if any
        *out = SysAllocStringLen(name_.data(), UINT(name_.size()));
        return *out ? S_OK : E_OUTOFMEMORY;
    }
    HRESULT STDMETHODCALLTYPE get_accValue(VARIANT id, BSTR* out) override
    {
        if (!out)
            return E_POINTER;
        *out = nullptr;
        if (const HRESULT r = askable(id); r != S_OK)
            return r;
        // value_ is called on every request. An empty function gives an empty but allocated BSTR,
        // so the answer is still S_OK.
        const std::wstring text = value_ ? value_() : std::wstring();
        *out = SysAllocStringLen(text.data(), UINT(text.size()));
        return *out ? S_OK : E_OUTOFMEMORY;
    }
    HRESULT STDMETHODCALLTYPE get_accRole(VARIANT id, VARIANT* out) override
    {
        if (!out)
            return E_POINTER;
        if (const HRESULT r = askable(id); r != S_OK)
            return r;
        VariantInit(out);
        out->vt = VT_I4;
        out->lVal = ROLE_SYSTEM_TEXT;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_accState(VARIANT id, VARIANT* out) override
    {
        if (!out)
            return E_POINTER;
        if (const HRESULT r = askable(id); r != S_OK)
            return r;
        // FOCUSABLE is always set; the other bits are read from the window each time. For example,
        // a hidden, disabled, unfocused window gives FOCUSABLE | INVISIBLE | UNAVAILABLE.
        LONG state = STATE_SYSTEM_FOCUSABLE;
        if (GetFocus() == hwnd_)
            state |= STATE_SYSTEM_FOCUSED;
        if (!IsWindowVisible(hwnd_))
            state |= STATE_SYSTEM_INVISIBLE;
        if (!IsWindowEnabled(hwnd_))
            state |= STATE_SYSTEM_UNAVAILABLE;
        VariantInit(out);
        out->vt = VT_I4;
        out->lVal = state;
        return S_OK;
    }
    // Description, help, shortcut and default action all use nothing: S_FALSE with a null string.
    HRESULT STDMETHODCALLTYPE get_accDescription(VARIANT, BSTR* s) override { return nothing(s); }
    HRESULT STDMETHODCALLTYPE get_accHelp(VARIANT, BSTR* s) override { return nothing(s); }
    HRESULT STDMETHODCALLTYPE get_accHelpTopic(BSTR* f, VARIANT, LONG* t) override
    {
        // The topic index is zeroed only when the client passed a place for it.
        if (t)
            *t = 0;
        return nothing(f);
    }
    HRESULT STDMETHODCALLTYPE get_accKeyboardShortcut(VARIANT, BSTR* s) override { return nothing(s); }
    HRESULT STDMETHODCALLTYPE get_accDefaultAction(VARIANT, BSTR* s) override { return nothing(s); }
    HRESULT STDMETHODCALLTYPE get_accFocus(VARIANT* id) override
    {
        if (!id)
            return E_POINTER;
        VariantInit(id);
        if (gone())
            return CO_E_OBJNOTCONNECTED;
        // Focus is reported as the object itself only while its window holds the keyboard focus.
        // Otherwise the answer is S_FALSE with VT_EMPTY.
        if (GetFocus() != hwnd_)
            return S_FALSE;
        setSelf(id);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_accSelection(VARIANT* id) override
    {
        if (!id)
            return E_POINTER;
        // No selection is ever reported.
        VariantInit(id);
        return S_FALSE;
    }
    HRESULT STDMETHODCALLTYPE accSelect(LONG flags, VARIANT id) override
    {
        if (const HRESULT r = askable(id); r != S_OK)
            return r;
        // Only SELFLAG_TAKEFOCUS acts. Any other flags are accepted with S_OK and change nothing.
        if (flags & SELFLAG_TAKEFOCUS)
            SetFocus(hwnd_);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE accLocation(LONG* x, LONG* y, LONG* w, LONG* h, VARIANT id) override
    {
        if (!x || !y || !w || !h)
            return E_POINTER;
        if (const HRESULT r = askable(id); r != S_OK)
            return r;
        RECT rc{};
        GetClientRect(hwnd_, &rc);
        // The client rectangle is mapped to screen coordinates through its two corners. A 200×100
        // client area at screen (300,400) gives x=300, y=400, w=200, h=100. The sunken edge is not
        // included.
        MapWindowPoints(hwnd_, nullptr, reinterpret_cast<POINT*>(&rc), 2);
        *x = rc.left;
        *y = rc.top;
        *w = rc.right - rc.left;
        *h = rc.bottom - rc.top;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE accNavigate(LONG, VARIANT, VARIANT* end) override
    {
        if (end)
            VariantInit(end);
        // There are no children or siblings to move to, so the answer is S_FALSE and end is left
        // VT_EMPTY.
        return S_FALSE;
    }
    HRESULT STDMETHODCALLTYPE accHitTest(LONG x, LONG y, VARIANT* id) override
    {
        if (!id)
            return E_POINTER;
        VariantInit(id);
        if (gone())
            return CO_E_OBJNOTCONNECTED;
        POINT p{x, y};
        // The screen point is made client-relative before it is tested. PtInRect excludes the
        // right and bottom edges, so x=200 in a 200-wide client area misses.
        ScreenToClient(hwnd_, &p);
        RECT rc{};
        GetClientRect(hwnd_, &rc);
        if (!PtInRect(&rc, p))
            return S_FALSE;
        setSelf(id);
        return S_OK;
    }
    // The object has no default action.
    HRESULT STDMETHODCALLTYPE accDoDefaultAction(VARIANT) override { return DISP_E_MEMBERNOTFOUND; }
    HRESULT STDMETHODCALLTYPE put_accName(VARIANT, BSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE put_accValue(VARIANT, BSTR) override { return E_NOTIMPL; } // typing is by keys

private:
    // With a private destructor the object cannot be deleted directly or placed on the stack. Only
    // Release ends it.
    ~TextAccessible() = default;
    // A client may keep the object after the control's window is destroyed (and the control with
    // it): then it answers that it is no longer there and never asks the control for its text.
    bool gone() const { return !IsWindow(hwnd_); }
    // S_OK when a question about id can be answered; otherwise why not: the control is gone, or id
    // names a child, and the object has none.
    HRESULT askable(const VARIANT& id) const
    {
        if (gone())
            return CO_E_OBJNOTCONNECTED;
        return isSelf(id) ? S_OK : E_INVALIDARG;
    }
    static HRESULT nothing(BSTR* s)
    {
        // This is the shared answer for string properties the object does not have.
        if (!s)
            return E_POINTER;
        *s = nullptr;
        return S_FALSE;
    }
    LONG refs_ = 1;
    HWND hwnd_;
    std::wstring name_;
    std::function<std::wstring()> value_;
};

} // namespace

IAccessible* textAccessible(HWND hwnd, std::wstring name, std::function<std::wstring()> value)
{
    // The caller owns the one reference the object starts with.
    return new TextAccessible(hwnd, std::move(name), std::move(value));
}

LRESULT answerGetObject(HWND hwnd, WPARAM wp, LPARAM lp, std::wstring name, std::function<std::wstring()> value)
{
    // The object id travels in the low 32 bits. Comparing as LONG lets a negative id such as
    // OBJID_CLIENT match whatever the upper half of a 64-bit lp holds.
    if (static_cast<LONG>(lp) != static_cast<LONG>(OBJID_CLIENT))
        return DefWindowProcW(hwnd, WM_GETOBJECT, wp, lp);
    // Each request gets a new object carrying its own copy of the name and the text function.
    IAccessible* object = textAccessible(hwnd, std::move(name), std::move(value));
    const LRESULT result = LresultFromObject(__uuidof(IAccessible), wp, object);
    object->Release(); // LresultFromObject holds its own reference while a client wants it
    return result;
}

} // namespace kestro::win
