// The main window: the tool bar of operations, the hex editor of the image, the operator log,
// the settings, the progress bar and the status bar. It is the engine's Host.
#pragma once
#include "core/Host.h"
#include "core/LineAssembler.h"
#include "link/DriveCatalog.h"
#include "ops/Journal.h"
#include "ops/Session.h"

namespace kestro { struct FileReport; }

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
class OperatorLog;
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

class TForm1 : public QMainWindow, public kestro::Host {
    Q_OBJECT
public:
    struct Config {
        QString platform;                      // empty: the running kernel's type
        kestro::DriveCatalog* catalog = nullptr; // null: the system catalogue (KESTRO_DRIVES)
        bool watchDevices = true;
        std::function<void(const BoxRequest&)> showBox;           // null: a real modal box
        std::function<QString()> chooseOpenFile, chooseSaveFile;  // null: the real dialogs
    };
    TForm1();
    explicit TForm1(Config config, QWidget* parent = nullptr);
    ~TForm1() override;

    kestro::Session& session() { return *session_; }
    static bool platformSupported(const QString& kernelType);

    // The default error box: caption "Kestro", error icon, the full-stop rule.
    void showDefaultError(const QString& message);
    bool showReport(const kestro::FileReport& r); // its box, if any; whether it went well

    // Components, by their names.
    QStatusBar* StatusBar1;
    QToolBar* ToolBar1;
    QFileDialog* OpenDialog1;
    QFileDialog* SaveDialog1;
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
    OperatorLog* Edit;
    QMenu* pm1;
    QAction* mniClearScreen1; // "Clear Screen": the log itself empties on it
    QComboBox* ComboBoxN;
    ProgressBar* JvProgressBar1;
    StyleManifest* XPManifest1;

    QString FileName;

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

    // Host
    void printTxt(const std::string& txt, kestro::LogColor col) override;
    void plainLine(const std::string& txt) override;
    void colorByte(uint8_t a, uint8_t b) override;
    void processEvents() override;
    void progressStart(int max) override;
    void progressStep() override;
    void progressFinish() override;
    void setGuardedEnabled(bool enabled) override;
    void editorRefresh() override;
    void editorCapture() override;
    void focusLog() override;
    int slotIndex() override;
    int voltageIndex() override;
    bool internalCommand() override;

protected:
    void closeEvent(QCloseEvent* e) override;

private:
    void buildControls();
    void FormCreate();
    QString chooseFile(QFileDialog* dialog, const std::function<QString()>& chooser);
    void showBox(QMessageBox::Icon icon, const QString& caption, const QString& text);
    template <class F> void guarded(F&& f);
    void echo(const std::string& line);

    Config config_;
    std::unique_ptr<kestro::DriveCatalog> ownCatalog_;
    kestro::Journal journal_;
    std::unique_ptr<kestro::Session> session_;
    kestro::DeviceWatcher* watcher_ = nullptr;
    kestro::LineAssembler echoLines_;
    bool echo_ = false;
};
