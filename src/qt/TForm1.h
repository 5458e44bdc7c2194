// The main window: the tool bar of operations, the hex editor of the image, the operator log,
// the settings, the progress bar and the status bar. A Qt view over the form's logic
// (face/FormLogic), which does what its handlers do and serves the engine.
#pragma once
#include "face/FormLogic.h"
#include "qt/FramePacer.h"

#include <QMainWindow>
#include <QMessageBox>
#include <functional>
#include <memory>

class QCheckBox;
class QComboBox;
class QFileDialog;
class QFrame;
class QLabel;
class QSplitter;
class QStatusBar;
class QToolBar;
class QToolButton;
class HexEditor;
class LogView;
class ProgressBar;
namespace kestro { class DeviceWatcher; }

// A modal box as the window shows it; tests replace the presenter.
struct BoxRequest {
    QMessageBox::Icon icon;
    QString caption;
    QString text;
};

// The nine tool-button pictures, 32 x 32, by index.
struct ImageList {
    QList<QIcon> icons;
};

// The look of the controls: the system's visual style for every control.
class StyleManifest : public QObject {
public:
    explicit StyleManifest(QObject* parent);
};

class TForm1 : public QMainWindow, private kestro::FormView {
    Q_OBJECT
public:
    struct Config {
        QString platform;                      // empty: the running kernel's type
        kestro::DriveCatalog* catalog = nullptr; // null: the system catalogue (KESTRO_DRIVES)
        bool watchDevices = true;
        std::function<void(const BoxRequest&)> showBox;           // null: a real modal box
        std::function<QString()> chooseOpenFile, chooseSaveFile;  // null: the real dialogs
        // SIGTERM, SIGHUP and SIGINT close every window as the close box does (the program's
        // window: one a process).
        bool endOnSignals = false;
    };
    TForm1();
    explicit TForm1(Config config, QWidget* parent = nullptr);
    ~TForm1() override;

    kestro::Session& session() { return logic_->session(); }
    static bool platformSupported(const QString& kernelType);

    // The default error box: caption "Kestro", error icon, the full-stop rule.
    void showDefaultError(const QString& message);
    bool showReport(const kestro::FileReport& r); // its box, if any; whether it went well

    // Components, by their names.
    QStatusBar* StatusBar1;
    QToolBar* ToolBar1;
    QFileDialog* OpenDialog1 = nullptr; // built by openDialog() when first needed
    QFileDialog* SaveDialog1 = nullptr; // built by saveDialog() when first needed
    QFileDialog* openDialog();
    QFileDialog* saveDialog();
    ImageList ImageList1;
    QToolButton* ToolButtonPrg;
    QToolButton* ToolButtonPrg1;
    QToolButton* ToolButtonVer;
    QToolButton* ToolButtonRd;
    QToolButton* ToolButtonOpn;
    QToolButton* ToolButtonSav;
    QToolButton* ToolButtonStop;
    QToolButton* ToolButtonTst;
    QToolButton* ToolButtonEx;
    HexEditor* MPHexEditor1;
    QFrame* Panel1;
    QSplitter* Splitter1;
    QFrame* Panel2;
    QSplitter* Splitter2;
    QFrame* Panel3;
    QLabel* Label2;
    QLabel* Label4;
    QLabel* Label5;
    QComboBox* ComboV;
    QComboBox* ComboBoxF;
    QCheckBox* CheckBox;
    LogView* Edit;
    QMenu* pm1;
    QAction* mniClearScreen1; // "Clear Screen": the log itself empties on it
    QComboBox* ComboBoxN;
    ProgressBar* JvProgressBar1;
    StyleManifest* XPManifest1;

    // Handlers.
    void ToolButtonRdClick();
    void ToolButtonVerClick();
    void ToolButtonPrgClick();
    void ToolButtonOpnClick();
    void ToolButtonSavClick();
    void ToolButtonStopClick();
    void ToolButtonExClick();
    void ComboBoxFChange();
    void ComboBoxNChange();
    void MPHexEditor1SelectionChanged();
    void deviceNotice(bool arrival, bool removal);

    // The copies between the image and the hex editor.
    void editorRefresh() { logic_->editorRefresh(); }
    void editorCapture() { logic_->editorCapture(); }

protected:
    bool event(QEvent* e) override;
    void closeEvent(QCloseEvent* e) override;
    void showEvent(QShowEvent* e) override;

private:
    void buildControls();
    QString chooseFile(QFileDialog* dialog);
    template <class F> void guarded(F&& f) { logic_->guarded(std::forward<F>(f)); }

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
    void closeWindow() override { close(); }

    Config config_;
    std::unique_ptr<kestro::FormLogic> logic_;
    kestro::DeviceWatcher* watcher_ = nullptr;
    bool endAsked_ = false; // SIGTERM or SIGHUP came: the window closes, the process ends
    FramePacer frames_{[this] { // the window's frames, one a display refresh at most
        QEvent updateRequest(QEvent::UpdateRequest);
        QMainWindow::event(&updateRequest);
    }};
};
