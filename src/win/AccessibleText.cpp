/*
 * Builds the accessible object that a text-showing control hands out for WM_GETOBJECT. A
 * TextObject wraps the system's standard client object for the window and answers name, role and
 * value for the window itself; every other question goes to the standard object. textObject
 * creates the standard object and the wrapper. accessibleText answers the message with that object
 * for OBJID_CLIENT only, then gives up its own reference once the object has been handed over. The
 * value is fetched through the stored callback at each query, so it follows the control's text,
 * and without a standard object only the window's place is answered besides name, role and value.
 */
#include "win/AccessibleText.h"


namespace kestro::win {

namespace {

// True only for a VT_I4 child id equal to CHILDID_SELF, meaning the object itself; any other
// child, or a child id given in another variant type, goes to the standard object.
bool self(const VARIANT& child) { return child.vt == VT_I4 && child.lVal == CHILDID_SELF; }

class TextObject final : public IAccessible {
public:
    // standard: the system's object for the window, to which the rest is left; null where the
    // system has none for a control of its own (Wine): then the place is told, the rest not.
    TextObject(HWND h, IAccessible* standard, std::wstring name, std::function<std::wstring()> value)
        : hwnd_(h), std_(standard), name_(std::move(name)), value_(std::move(value))
    {
    }

    // IUnknown
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID id, void** out) override
    {
        if (!out)
            return E_POINTER;
        // IUnknown and IDispatch are answered with the same IAccessible pointer, since IAccessible
        // derives from IDispatch.
        if (id == IID_IUnknown || id == IID_IDispatch || id == IID_IAccessible) {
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
        const LONG n = InterlockedDecrement(&refs_);
        // The standard object's reference, taken in textObject, is held for the wrapper's whole
        // life and given up only when the last reference to the wrapper goes.
        if (n == 0) {
            if (std_)
                std_->Release();
            delete this;
        }
        return ULONG(n);
    }

    // IDispatch: the standard object's.
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* n) override { return std_ ? std_->GetTypeInfoCount(n) : E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT i, LCID l, ITypeInfo** t) override { return std_ ? std_->GetTypeInfo(i, l, t) : E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID r, LPOLESTR* n, UINT c, LCID l, DISPID* d) override
    {
        return std_ ? std_->GetIDsOfNames(r, n, c, l, d) : E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE Invoke(DISPID d, REFIID r, LCID l, WORD f, DISPPARAMS* p, VARIANT* v, EXCEPINFO* e,
                                     UINT* a) override
    {
        return std_ ? std_->Invoke(d, r, l, f, p, v, e, a) : E_NOTIMPL;
    }

    // IAccessible: name, role and value are ours; the rest is the standard object's.
    HRESULT STDMETHODCALLTYPE get_accName(VARIANT child, BSTR* out) override
    {
        if (!self(child))
            return std_ ? std_->get_accName(child, out) : E_NOTIMPL;
        *out = SysAllocString(name_.c_str());
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_accValue(VARIANT child, BSTR* out) override
    {
        if (!self(child))
            return std_ ? std_->get_accValue(child, out) : E_NOTIMPL;
        // The callback runs at each query, so the value is the control's text of that moment; the
        // length is passed so the whole string is copied, embedded NULs included.
        const std::wstring v = value_();
        *out = SysAllocStringLen(v.data(), UINT(v.size()));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_accRole(VARIANT child, VARIANT* out) override
    {
        if (!self(child))
            return std_ ? std_->get_accRole(child, out) : E_NOTIMPL;
        out->vt = VT_I4;
        out->lVal = ROLE_SYSTEM_TEXT;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_accParent(IDispatch** p) override { return std_ ? std_->get_accParent(p) : E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_accChildCount(LONG* n) override { return std_ ? std_->get_accChildCount(n) : E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_accChild(VARIANT c, IDispatch** p) override { return std_ ? std_->get_accChild(c, p) : E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_accDescription(VARIANT c, BSTR* s) override { return std_ ? std_->get_accDescription(c, s) : E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_accState(VARIANT c, VARIANT* s) override { return std_ ? std_->get_accState(c, s) : E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_accHelp(VARIANT c, BSTR* s) override { return std_ ? std_->get_accHelp(c, s) : E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_accHelpTopic(BSTR* f, VARIANT c, long* t) override
    {
        return std_ ? std_->get_accHelpTopic(f, c, t) : E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE get_accKeyboardShortcut(VARIANT c, BSTR* s) override
    {
        return std_ ? std_->get_accKeyboardShortcut(c, s) : E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE get_accFocus(VARIANT* c) override { return std_ ? std_->get_accFocus(c) : E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_accSelection(VARIANT* c) override { return std_ ? std_->get_accSelection(c) : E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_accDefaultAction(VARIANT c, BSTR* s) override
    {
        return std_ ? std_->get_accDefaultAction(c, s) : E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE accSelect(long f, VARIANT c) override { return std_ ? std_->accSelect(f, c) : E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE accLocation(long* x, long* y, long* w, long* h, VARIANT c) override
    {
        // With a standard object, its location is used for every child; only without one is the
        // window's screen rectangle given, and then only for the object itself.
        if (std_)
            return std_->accLocation(x, y, w, h, c);
        RECT r;
        if (!self(c) || !GetWindowRect(hwnd_, &r))
            return E_INVALIDARG;
        *x = r.left;
        *y = r.top;
        *w = r.right - r.left;
        *h = r.bottom - r.top;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE accNavigate(long d, VARIANT s, VARIANT* e) override { return std_ ? std_->accNavigate(d, s, e) : E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE accHitTest(long x, long y, VARIANT* c) override { return std_ ? std_->accHitTest(x, y, c) : E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE accDoDefaultAction(VARIANT c) override { return std_ ? std_->accDoDefaultAction(c) : E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE put_accName(VARIANT, BSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE put_accValue(VARIANT, BSTR) override { return E_NOTIMPL; }

private:
    // Starts at 1: that first reference belongs to the caller of textObject.
    LONG refs_ = 1;
    HWND hwnd_;
    IAccessible* std_;
    std::wstring name_;
    std::function<std::wstring()> value_;
};

} // namespace

IAccessible* textObject(HWND h, const std::wstring& name, std::function<std::wstring()> value)
{
    IAccessible* standard = nullptr;
    // On failure the pointer is reset to null, so the wrapper falls back to its own answers rather
    // than using whatever the call left there.
    if (FAILED(CreateStdAccessibleObject(h, OBJID_CLIENT, IID_IAccessible, reinterpret_cast<void**>(&standard))))
        standard = nullptr;
    return new TextObject(h, standard, name, std::move(value));
}

LRESULT accessibleText(HWND h, WPARAM wp, LPARAM lp, const std::wstring& name, std::function<std::wstring()> value)
{
    // Compared as 32-bit values, because the object id arrives in the low 32 bits of lParam.
    if (LONG(lp) != LONG(OBJID_CLIENT))
        return DefWindowProcW(h, WM_GETOBJECT, wp, lp);
    IAccessible* object = textObject(h, name, std::move(value));
    const LRESULT r = LresultFromObject(IID_IAccessible, wp, object);
    // LresultFromObject keeps its own reference to the object, so the one from textObject is
    // released here whether or not that call succeeded.
    object->Release();
    return r;
}

} // namespace kestro::win
