// What the main window does, apart from any toolkit: the handlers of its buttons and selectors,
// start-up with the platform check, closing, device notices, loads and saves with their boxes,
// the default error box, the status panel's text and the log's echo on standard error. Each
// window (Qt on Linux, Win32 on Windows) is a thin view that gives it its controls through
// FormView and calls its handlers; the engine below is the Session, served through Host.
#pragma once
#include "core/Host.h"
#include "core/LineAssembler.h"
#include "image/ImageDocument.h"
#include "link/DriveCatalog.h"
#include "ops/Journal.h"
#include "ops/Session.h"

#include <cstdint>
#include <exception>
#include <memory>
#include <string>

namespace kestro {

// The window's controls as the form's logic uses them. No call dispatches events but
// dispatchEvents; every text is UTF-8.
class FormView {
public:
    // The operator log: a line coloured whole, caret at its start and scrolled into view; a plain
    // line; the bit rendering appended to the last line.
    virtual void logColored(const std::string& txt, LogColor col) = 0;
    virtual void logPlain(const std::string& txt) = 0;
    virtual void logBits(uint8_t a, uint8_t b) = 0;
    virtual void dispatchEvents() = 0;

    // The progress bar: range 0..max from 0 in the normal look; one step; back at 0, paused.
    virtual void progressStart(int max) = 0;
    virtual void progressStep() = 0;
    virtual void progressFinish() = 0;

    // The six guarded controls, in their order.
    virtual void setGuardedEnabled(bool enabled) = 0;

    // The hex editor: its data size (0 until start-up sizes it), count bytes written from start
    // (then repainted), the whole data read back, whether any byte is marked as typed by the
    // operator, the cursor moved to a byte, the cursor's offset as it shows it.
    virtual int editorDataSize() const = 0;
    virtual void editorSetDataSize(int size) = 0;
    virtual void editorWrite(const uint8_t* data, int start, int count) = 0;
    virtual void editorRead(uint8_t* data, int size) = 0;
    virtual bool editorHasEdits() const = 0;
    virtual void editorSetSelStart(int pos) = 0;
    virtual std::string editorCursorOffset() = 0;

    virtual void setStatusText(const std::string& text) = 0;
    virtual void focusLog() = 0;

    // The settings: chip slot 0..3, read voltage 0..1, fill 0 (0xFF) or 1 (0x00), the check box.
    virtual int slotIndex() = 0;
    virtual int voltageIndex() = 0;
    virtual int fillIndex() = 0;
    virtual bool internalCommand() = 0;

    // A modal box with the error icon and an OK button.
    virtual void showErrorBox(const std::string& caption, const std::string& text) = 0;
    // The open and save dialogs; empty when cancelled.
    virtual std::string chooseOpenFile() = 0;
    virtual std::string chooseSaveFile() = 0;
    // Device notices start to arrive (before the first discovery, so that none is missed).
    virtual void watchDevices() {}
    virtual void closeWindow() = 0;

protected:
    ~FormView() = default;
};

class FormLogic : public Host {
public:
    // catalog null: the system's drives (KESTRO_DRIVES with its sim= entries).
    FormLogic(FormView& view, DriveCatalog* catalog);
    ~FormLogic() override;

    Session& session() { return *session_; }
    std::string FileName; // the file last chosen for loading

    // The texts of the platform check, and which hosts each window accepts.
    static constexpr const char* RefusedText = "Программа работает только под Windows 2000 или XP!";
    static constexpr const char* RefusedCaption = "Внимание!";
    static constexpr const char* ErrorCaption = "Kestro"; // the default error box
    static constexpr int VerPlatformWin32Nt = 2;
    static bool linuxSupported(const std::string& kernelType) { return kernelType == "linux"; }
    static bool ntSupported(int platformId) { return platformId == VerPlatformWin32Nt; }

    // Start-up, after the platform check: on a refused platform the red line, the box, the guard.
    void FormCreate(bool platformSupported);
    // The window closes: the supply off, the echo's last line out.
    void FormClose();

    // Handlers. Each window calls them through guarded(), which turns an error into the default box.
    void ToolButtonRdClick() { session_->ReadCmd(); }
    void ToolButtonVerClick() { session_->VerifyCmd(); }
    void ToolButtonPrgClick() { session_->ProgramCmd(); }
    void ToolButtonStopClick() { session_->stopClick(); }
    void ToolButtonExClick() { view_.closeWindow(); }
    void ToolButtonOpnClick();
    void ToolButtonSavClick();
    void ComboBoxFChange() { session_->fill(view_.fillIndex()); }
    void ComboBoxNChange();
    void MPHexEditor1SelectionChanged();
    void deviceNotice(bool arrival, bool removal);

    // The default error box: caption "Kestro", the error icon, the full-stop rule.
    void showDefaultError(const std::string& message);
    // A load's or save's box, if any; whether it went well.
    bool showReport(const FileReport& r);
    template <class F> void guarded(F&& f)
    {
        try {
            f();
        } catch (const std::exception& e) {
            showDefaultError(e.what());
        }
    }

    // Host
    void printTxt(const std::string& txt, LogColor col) override;
    void plainLine(const std::string& txt) override;
    void colorByte(uint8_t a, uint8_t b) override;
    void processEvents() override { view_.dispatchEvents(); }
    void progressStart(int max) override { view_.progressStart(max); }
    void progressStep() override { view_.progressStep(); }
    void progressFinish() override { view_.progressFinish(); }
    void setGuardedEnabled(bool enabled) override { view_.setGuardedEnabled(enabled); }
    void editorRefresh() override;
    void editorRefreshRange(uint32_t start, uint32_t count) override;
    void editorCapture() override;
    void focusLog() override { view_.focusLog(); }
    int slotIndex() override { return view_.slotIndex(); }
    int voltageIndex() override { return view_.voltageIndex(); }
    bool internalCommand() override { return view_.internalCommand(); }

private:
    void echo(const std::string& line);

    FormView& view_;
    std::unique_ptr<DriveCatalog> ownCatalog_;
    Journal journal_;
    std::unique_ptr<Session> session_;
    LineAssembler echoLines_;
    bool echo_ = false;
};

} // namespace kestro
