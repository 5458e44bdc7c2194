// The main window on Windows: a native Win32 view over the form's logic (face/FormLogic), with
// the controls by their names, captions, order, sizes and places. Its code is split by concern:
// Form.cpp (creation, messages, closing, what the logic asks of the controls), FormControls.cpp
// (the controls and their layout, panels and splitters), Dialogs.cpp (file dialogs and boxes),
// DeviceNotices.cpp (WM_DEVICECHANGE for disk interfaces); the log is LogView, the hex editor
// HexEditor.
#pragma once
#include "face/FormLogic.h"
#include "model/FrameThrottle.h"

#include <windows.h>
#include <commctrl.h>

#include <functional>
#include <memory>
#include <string>

namespace kestro::win {

class LogView;
class HexEditor;
class DeviceNotices;

// Control identifiers: the tool buttons by their order, the selectors, the log, the hex editor.
enum ControlId : int {
    IdToolButtonRd = 101,
    IdToolButtonVer,
    IdToolButtonPrg,
    IdToolButtonPrg1,
    IdToolButtonOpn,
    IdToolButtonSav,
    IdToolButtonTst,
    IdToolButtonStop,
    IdToolButtonEx,
    IdComboBoxN = 201,
    IdComboV,
    IdComboBoxF,
    IdCheckBox,
    IdEdit = 301,
    IdMPHexEditor1,
    IdToolBar1,
    IdStatusBar1,
    IdJvProgressBar1,
};

// The progress bar's two looks (its state, as PBM_GETSTATE reports it).
enum ProgressState { pbsNormal = 1, pbsPaused = 3 };

class TForm1 : private kestro::FormView {
public:
    struct Config {
        int platformId = -1;                     // -1: the host's own (GetVersionExW)
        kestro::DriveCatalog* catalog = nullptr; // null: the system catalogue (KESTRO_DRIVES)
        bool watchDevices = true;
        bool quitOnClose = true; // the message loop ends with the window
        // A box instead of a real one (caption, text); a chosen file instead of the dialogs.
        std::function<void(const std::string&, const std::string&)> showBox;
        std::function<std::string()> chooseOpenFile, chooseSaveFile;
    };
    TForm1();
    explicit TForm1(Config config);
    ~TForm1();
    TForm1(const TForm1&) = delete;
    TForm1& operator=(const TForm1&) = delete;

    // Shows the window (after start-up, as the application does).
    void show(int cmdShow = SW_SHOWNORMAL);
    HWND hwnd() const { return hwnd_; }
    bool alive() const { return hwnd_ != nullptr; }
    kestro::FormLogic& logic() { return *logic_; }
    kestro::Session& session() { return logic_->session(); }
    LogView& log() { return *Edit; }
    HexEditor& editor() { return *MPHexEditor1; }
    ProgressState progressState() const { return progressState_; }

    // The host's platform identifier (VER_PLATFORM_WIN32_NT on the NT family).
    static int hostPlatformId();
    // Lets pending messages through (the application's dispatch of pending messages), until
    // none is left or *halt is set.
    static void dispatchPending(const bool* halt = nullptr);

    // Components, by their names (windows; the dialogs, the image list and the menu are made when
    // they are used).
    HWND StatusBar1 = nullptr;
    HWND ToolBar1 = nullptr;
    HIMAGELIST ImageList1 = nullptr;
    HexEditor* MPHexEditor1 = nullptr;
    HWND Panel1 = nullptr;
    HWND Splitter1 = nullptr;
    HWND Panel2 = nullptr;
    HWND Splitter2 = nullptr;
    HWND Panel3 = nullptr;
    HWND Label2 = nullptr;
    HWND Label4 = nullptr;
    HWND Label5 = nullptr;
    HWND ComboV = nullptr;
    HWND ComboBoxF = nullptr;
    HWND CheckBox = nullptr;
    LogView* Edit = nullptr;
    HWND ComboBoxN = nullptr;
    HWND JvProgressBar1 = nullptr;

    // The window's font (8 pt bold) and the log's (8 pt regular): Arial, which every Windows has,
    // with Cyrillic.
    HFONT windowFont() const { return font_; }
    HFONT logFont() const { return logFont_; }

    // Layout: the hex editor's panel width and the log's height, as the splitters left them.
    int panel1Width() const { return panel1W_; }
    int logHeight() const { return logH_; }

private:
    static LRESULT CALLBACK wndProc(HWND h, UINT msg, WPARAM wp, LPARAM lp);
    LRESULT handle(UINT msg, WPARAM wp, LPARAM lp);
    void onCommand(int id, int code);
    void onClose();
    void onEndSession(bool ending);
    bool closeDue() const;
    template <class F> void guarded(F&& f) { logic_->guarded(std::forward<F>(f)); }
    void afterHandler();

    // FormControls.cpp
    void createControls();
    void layout();
    void createToolBar();
    void createSettings();
    void splitterMoved(HWND splitter, int pos);
    SIZE smallestOuterSize() const; // every control still reachable
    void measureSelectorItem(MEASUREITEMSTRUCT& m) const;
    void drawSelectorItem(const DRAWITEMSTRUCT& d) const;
    friend LRESULT CALLBACK splitterProc(HWND, UINT, WPARAM, LPARAM);

    // FormView
    void logColored(const std::string& txt, kestro::LogColor col) override;
    void logPlain(const std::string& txt) override;
    void logBits(uint8_t a, uint8_t b) override;
    void dispatchEvents() override;
    void progressStart(int max) override;
    void progressStep() override;
    void progressFinish() override;
    void setGuardedEnabled(bool enabled) override;
    int editorDataSize() const override;
    void editorSetDataSize(int size) override;
    void editorWrite(const uint8_t* data, int start, int count) override;
    void editorRead(uint8_t* data, int size) override;
    bool editorHasEdits() const override;
    void editorSetSelStart(int pos) override;
    std::string editorCursorOffset() override;
    void setStatusText(const std::string& text) override;
    void focusLog() override;
    int slotIndex() override;
    int voltageIndex() override;
    int fillIndex() override;
    bool internalCommand() override;
    void showErrorBox(const std::string& caption, const std::string& text) override;
    std::string chooseOpenFile() override;
    std::string chooseSaveFile() override;
    void watchDevices() override;
    void closeWindow() override;
    void setProgressState(ProgressState s);
    void showProgressSteps();

    Config config_;
    HWND hwnd_ = nullptr;
    HFONT font_ = nullptr;
    HFONT logFont_ = nullptr;
    int panel1W_ = 537;
    int logH_ = 368;
    ProgressState progressState_ = pbsPaused;
    // The bar moves at most once a display frame, by the steps made since it last moved.
    kestro::FrameThrottle barFrames_;
    int barPending_ = 0;
    // A close asked for (the window goes once no handler of it runs and no operation), the
    // handlers of the window now running (nested ones counted), and a session end under way.
    bool closePending_ = false;
    int handlerDepth_ = 0;
    bool sessionEnding_ = false;
    std::unique_ptr<DeviceNotices> notices_;
    std::unique_ptr<kestro::FormLogic> logic_;
};

} // namespace kestro::win
