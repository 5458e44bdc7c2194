#include "qt/TForm1.h"

#include "qt/HexEditor.h"
#include "qt/LogView.h"
#include "qt/ProgressBar.h"
#include "qt/WindowStyle.h"
#include "qt/platform/DeviceWatcher.h"
#include "qt/platform/EndSignals.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QFileDialog>
#include <QFontMetrics>
#include <QFrame>
#include <QLabel>
#include <QLibraryInfo>
#include <QScreen>
#include <QSplitter>
#include <QStatusBar>
#include <QSysInfo>
#include <QToolBar>
#include <QToolButton>
#include <QTranslator>
#include <QVBoxLayout>

#include <algorithm>

using namespace kestro;

namespace {
const QColor LogRed(255, 0, 0);

QString u(const std::string& s) { return QString::fromUtf8(s.data(), qsizetype(s.size())); }

// The window's font, 8 pt bold: a sans face narrow enough for every tool-button caption to fit
// its tile (Liberation Sans has the metrics of the operators' Windows face).
QFont windowFont()
{
    QFont f;
    f.setFamilies({QStringLiteral("Liberation Sans"), QStringLiteral("Arial"),
                   QStringLiteral("DejaVu Sans Condensed")});
    f.setStyleHint(QFont::SansSerif);
    f.setPointSize(8);
    f.setBold(true);
    return f;
}

// The file type names that Qt 6's dialogs ask for under a context that its Russian catalogue
// still keeps under the file dialog's.
class FileTypeNames : public QTranslator {
public:
    FileTypeNames(const QTranslator* base, QObject* parent) : QTranslator(parent), base_(base) {}
    bool isEmpty() const override { return false; }
    QString translate(const char* context, const char* source, const char* disambiguation,
                      int n) const override
    {
        if (qstrcmp(context, "QAbstractFileIconProvider") != 0)
            return {};
        return base_->translate("QFileDialog", source, disambiguation, n);
    }

private:
    const QTranslator* base_;
};

// Qt's own texts (file dialogs, standard buttons) in Russian, whatever the locale; once a process.
void installRussianTranslations()
{
    static bool done = false;
    if (done || !qApp)
        return;
    done = true;
    const QString dir = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
    auto* qtbase = new QTranslator(qApp);
    if (!qtbase->load(QStringLiteral("qtbase_ru"), dir)) {
        delete qtbase;
        return;
    }
    QCoreApplication::installTranslator(qtbase);
    QCoreApplication::installTranslator(new FileTypeNames(qtbase, qApp));
}
} // namespace

StyleManifest::StyleManifest(QObject* parent) : QObject(parent)
{
    setObjectName(QStringLiteral("XPManifest1"));
    // Every control is drawn in one consistent visual style, whatever the desktop offers.
    QApplication::setStyle(new WindowStyle);
}

bool TForm1::platformSupported(const QString& kernelType)
{
    return FormLogic::linuxSupported(kernelType.toStdString());
}

static void initResources() { Q_INIT_RESOURCE(resources); }

TForm1::TForm1(Config config, QWidget* parent) : QMainWindow(parent), config_(std::move(config))
{
    initResources();
    installRussianTranslations();
    logic_ = std::make_unique<FormLogic>(static_cast<FormView&>(*this), config_.catalog);
    buildControls();
    if (config_.endOnSignals) {
        // The end of the session: an operation stops as on a close, its closing steps and its
        // journal line go out, then the process ends as after the last window closed.
        // One that comes while the window is still being built (its start-up lines let events
        // through before it is shown) closes it as soon as it is shown.
        auto* ends = new EndSignals(this);
        connect(ends, &EndSignals::endRequested, this, [this] {
            endAsked_ = true;
            if (isVisible())
                guarded([] { QApplication::closeAllWindows(); });
        });
    }
    const QString platform = config_.platform.isEmpty() ? QSysInfo::kernelType() : config_.platform;
    logic_->FormCreate(platformSupported(platform));
}

TForm1::TForm1() : TForm1([] {
    Config c;
    c.endOnSignals = true;
    return c;
}()) {}

TForm1::~TForm1() = default;

void TForm1::buildControls()
{
    setObjectName(QStringLiteral("Form1"));
    setWindowTitle(QStringLiteral("Kestro_Kelva"));
    const QFont f = windowFont();
    setFont(f);
    XPManifest1 = new StyleManifest(this);

    for (int i = 0; i < 9; ++i)
        ImageList1.icons << QIcon(QStringLiteral(":/icons/%1.svg").arg(i));

    auto* central = new QWidget(this);
    auto* outer = new QVBoxLayout(central);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    auto* row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    outer->addLayout(row, 1);

    // Left: the hex editor; right of it the log over the settings.
    Splitter1 = new QSplitter(Qt::Horizontal, central);
    Splitter1->setObjectName(QStringLiteral("Splitter1"));
    Splitter1->setHandleWidth(3);
    Splitter1->setChildrenCollapsible(false);
    Panel1 = new QFrame(Splitter1);
    Panel1->setObjectName(QStringLiteral("Panel1"));
    Panel1->setMinimumWidth(200);
    auto* p1 = new QVBoxLayout(Panel1);
    p1->setContentsMargins(1, 1, 1, 1);
    MPHexEditor1 = new HexEditor(Panel1);
    MPHexEditor1->setObjectName(QStringLiteral("MPHexEditor1"));
    MPHexEditor1->setAccessibleName(QStringLiteral("Образ памяти"));
    p1->addWidget(MPHexEditor1);

    Panel2 = new QFrame(Splitter1);
    Panel2->setObjectName(QStringLiteral("Panel2"));
    Panel2->setMinimumWidth(200);
    auto* p2 = new QVBoxLayout(Panel2);
    p2->setContentsMargins(1, 1, 1, 1);
    Splitter2 = new QSplitter(Qt::Vertical, Panel2);
    Splitter2->setObjectName(QStringLiteral("Splitter2"));
    Splitter2->setHandleWidth(3);
    Splitter2->setChildrenCollapsible(false);
    p2->addWidget(Splitter2);

    Edit = new LogView(Splitter2);
    Edit->setObjectName(QStringLiteral("Edit"));
    Edit->setMinimumHeight(200);
    QFont logFont = font();
    logFont.setBold(false);
    Edit->setFont(logFont);
    Edit->setAccessibleName(QStringLiteral("Журнал"));
    pm1 = Edit->pm1;
    mniClearScreen1 = Edit->mniClearScreen1;

    Panel3 = new QFrame(Splitter2);
    Panel3->setObjectName(QStringLiteral("Panel3"));
    Panel3->setFrameShape(QFrame::Panel);
    Panel3->setFrameShadow(QFrame::Sunken);
    Panel3->setMinimumHeight(200);

    Splitter1->addWidget(Panel1);
    Splitter1->addWidget(Panel2);
    Splitter1->setSizes({537, 325});
    Splitter2->addWidget(Edit);
    Splitter2->addWidget(Panel3);
    Splitter2->setSizes({368, 207});
    // Panel1 (left-aligned) and the log (top-aligned) keep their sizes when the window grows or
    // shrinks; Panel2 and Panel3 take the rest.
    Splitter1->setStretchFactor(0, 0);
    Splitter1->setStretchFactor(1, 1);
    Splitter2->setStretchFactor(0, 0);
    Splitter2->setStretchFactor(1, 1);
    row->addWidget(Splitter1, 1);

    // The settings, each label to the right of its selector.
    auto combo = [&](const char* name, QStringList items, int current, int x, int y) {
        auto* c = new QComboBox(Panel3);
        c->setObjectName(QLatin1String(name));
        c->addItems(items);
        c->setCurrentIndex(current);
        c->setGeometry(x, y, 74, 21);
        return c;
    };
    // Each label names its selector, also to a screen reader.
    auto label = [&](const char* name, const char* text, int x, int y, int w, QComboBox* buddy) {
        auto* l = new QLabel(QString::fromUtf8(text), Panel3);
        l->setObjectName(QLatin1String(name));
        l->setGeometry(x, y - 2, w + 40, 17);
        l->setBuddy(buddy);
        buddy->setAccessibleName(l->text());
        return l;
    };
    ComboBoxN = combo("ComboBoxN", {"1", "2", "3", "4"}, 0, 16, 16);
    Label5 = label("Label5", "Номер микросхемы", 96, 20, 119, ComboBoxN);
    ComboV = combo("ComboV", {"2.7 B", "3.6 B"}, 0, 16, 40);
    Label2 = label("Label2", "Напряжение чтения", 96, 44, 119, ComboV);
    ComboBoxF = combo("ComboBoxF", {"0xFF", "0x00"}, 1, 16, 64);
    Label4 = label("Label4", "Заполнение данными", 96, 68, 129, ComboBoxF);
    CheckBox = new QCheckBox(QStringLiteral("Внутреннее HUcc"), Panel3);
    CheckBox->setObjectName(QStringLiteral("CheckBox"));
    CheckBox->setGeometry(16, 92, 133, 17);
    CheckBox->setVisible(false);
    // The settings' panel is never narrower than its labels: a shrunk window still shows each
    // selector's name whole.
    int settingsRight = 0;
    for (QLabel* l : {Label5, Label2, Label4})
        settingsRight = std::max(settingsRight, l->x() + l->fontMetrics().horizontalAdvance(l->text()));
    Panel3->setMinimumWidth(settingsRight + 8);

    // The tool bar on the right edge: one button a row, picture above caption.
    ToolBar1 = new QToolBar(central);
    ToolBar1->setObjectName(QStringLiteral("ToolBar1"));
    ToolBar1->setOrientation(Qt::Vertical);
    ToolBar1->setMovable(false);
    ToolBar1->setFixedWidth(91);
    ToolBar1->setIconSize(QSize(32, 32));
    ToolBar1->setStyleSheet(QStringLiteral("QToolBar { border: 1px solid palette(mid); }"));
    auto button = [&](const char* name, const char* caption, int picture, bool visible) {
        auto* b = new QToolButton(ToolBar1);
        b->setObjectName(QLatin1String(name));
        b->setText(QString::fromUtf8(caption));
        b->setIcon(ImageList1.icons.value(picture));
        b->setIconSize(QSize(32, 32));
        b->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
        b->setFixedSize(87, 52);
        b->setAutoRaise(true);
        b->setFocusPolicy(Qt::TabFocus);
        b->setFont(f); // the window's bold font; every caption fits its tile in it
        QAction* a = ToolBar1->addWidget(b);
        a->setVisible(visible);
        return b;
    };
    ToolButtonRd = button("ToolButtonRd", "Чтение", 7, true);
    ToolButtonVer = button("ToolButtonVer", "Верификация", 8, true);
    ToolButtonPrg = button("ToolButtonPrg", "Запись", 0, true);
    ToolButtonPrg1 = button("ToolButtonPrg1", "Запись 1", 1, false);
    ToolButtonOpn = button("ToolButtonOpn", "Загрузить", 4, true);
    ToolButtonSav = button("ToolButtonSav", "Сохранить", 5, true);
    ToolButtonTst = button("ToolButtonTst", "Тест", 3, false);
    ToolButtonStop = button("ToolButtonStop", "Стоп", 6, true);
    ToolButtonEx = button("ToolButtonEx", "Выход", 2, true);
    // Every button stays on the bar, Exit included: the window is never shorter than the bar.
    ToolBar1->setMinimumHeight(ToolBar1->sizeHint().height());
    row->addWidget(ToolBar1);

    JvProgressBar1 = new ProgressBar(central);
    JvProgressBar1->setObjectName(QStringLiteral("JvProgressBar1"));
    JvProgressBar1->setFixedHeight(17);
    outer->addWidget(JvProgressBar1);
    setCentralWidget(central);

    StatusBar1 = new QStatusBar(this);
    StatusBar1->setObjectName(QStringLiteral("StatusBar1"));
    StatusBar1->setFixedHeight(19);
    StatusBar1->setSizeGripEnabled(true);
    setStatusBar(StatusBar1);

    resize(956, 616);
    if (QScreen* s = QGuiApplication::primaryScreen())
        move(s->availableGeometry().center() - rect().center());

    // Keyboard focus: the tool bar, Panel1 (the hex editor), Panel2 (Panel3's selectors, then the
    // log), the progress bar. The hex editor has the focus when the window opens.
    const QList<QWidget*> chain = {ToolButtonRd, ToolButtonVer, ToolButtonPrg, ToolButtonPrg1,
                                   ToolButtonOpn, ToolButtonSav, ToolButtonTst, ToolButtonStop,
                                   ToolButtonEx, MPHexEditor1, ComboV, ComboBoxF, CheckBox,
                                   ComboBoxN, Edit, JvProgressBar1};
    for (qsizetype i = 0; i + 1 < chain.size(); ++i)
        setTabOrder(chain[i], chain[i + 1]);
    MPHexEditor1->setFocus();

    connect(ToolButtonRd, &QToolButton::clicked, this, [this] { guarded([this] { ToolButtonRdClick(); }); });
    connect(ToolButtonVer, &QToolButton::clicked, this, [this] { guarded([this] { ToolButtonVerClick(); }); });
    connect(ToolButtonPrg, &QToolButton::clicked, this, [this] { guarded([this] { ToolButtonPrgClick(); }); });
    connect(ToolButtonOpn, &QToolButton::clicked, this, [this] { guarded([this] { ToolButtonOpnClick(); }); });
    connect(ToolButtonSav, &QToolButton::clicked, this, [this] { guarded([this] { ToolButtonSavClick(); }); });
    connect(ToolButtonStop, &QToolButton::clicked, this, [this] { guarded([this] { ToolButtonStopClick(); }); });
    connect(ToolButtonEx, &QToolButton::clicked, this, [this] { guarded([this] { ToolButtonExClick(); }); });
    connect(ComboBoxF, &QComboBox::activated, this, [this] { guarded([this] { ComboBoxFChange(); }); });
    connect(ComboBoxN, &QComboBox::activated, this, [this] { guarded([this] { ComboBoxNChange(); }); });
    connect(MPHexEditor1, &HexEditor::selectionChanged, this,
            [this] { guarded([this] { MPHexEditor1SelectionChanged(); }); });
}

// The file dialogs are built when first needed: building one looks up the icon theme's pictures
// for every kind of file, which takes most of a start-up under X.
QFileDialog* TForm1::openDialog()
{
    if (OpenDialog1)
        return OpenDialog1;
    OpenDialog1 = new QFileDialog(this, QString(), QString());
    OpenDialog1->setObjectName(QStringLiteral("OpenDialog1"));
    OpenDialog1->setFileMode(QFileDialog::ExistingFile);
    OpenDialog1->setAcceptMode(QFileDialog::AcceptOpen);
    // The dialogs show each entry's text alone, as the operators know it ("All files" with no
    // pattern beside it); the pattern in the last parentheses is the one matched, in any case.
    // Qt's own dialog, so that it speaks Russian and shows these entries on every desktop.
    OpenDialog1->setOption(QFileDialog::DontUseNativeDialog);
    OpenDialog1->setOption(QFileDialog::HideNameFilterDetails);
    OpenDialog1->setNameFilters({"RBF (*.RBF) (*.rbf)", "HEXOUT (*.HEXOUT) (*.hexout)",
                                 "HEX (*.HEX) (*.hex)", "BIN (*.BIN) (*.bin)", "All files (*)"});
    OpenDialog1->selectNameFilter(OpenDialog1->nameFilters().constFirst());
    return OpenDialog1;
}

QFileDialog* TForm1::saveDialog()
{
    if (SaveDialog1)
        return SaveDialog1;
    SaveDialog1 = new QFileDialog(this, QString(), QString());
    SaveDialog1->setObjectName(QStringLiteral("SaveDialog1"));
    SaveDialog1->setOption(QFileDialog::DontUseNativeDialog);
    SaveDialog1->setOption(QFileDialog::HideNameFilterDetails);
    SaveDialog1->setAcceptMode(QFileDialog::AcceptSave);
    SaveDialog1->setFileMode(QFileDialog::AnyFile);
    SaveDialog1->setOption(QFileDialog::DontConfirmOverwrite);
    SaveDialog1->setNameFilters({"BIN (*.BIN) (*.bin)"});
    return SaveDialog1;
}

void TForm1::showDefaultError(const QString& message) { logic_->showDefaultError(message.toStdString()); }
bool TForm1::showReport(const FileReport& r) { return logic_->showReport(r); }
void TForm1::deviceNotice(bool arrival, bool removal) { logic_->deviceNotice(arrival, removal); }

// Frames: the log, the editor and the bar each keep their own changes to one frame a display
// refresh, but not against each other, and a change of the buttons asks for one more: a chip
// read drew five or six frames in 15 ms, half of what the window added to it. A frame asked for
// (by any of them, painting at once or later) within a refresh of the last one is drawn at that
// refresh's end instead, with everything changed by then.
bool TForm1::event(QEvent* e)
{
    if (e->type() != QEvent::UpdateRequest)
        return QMainWindow::event(e);
    frames_.request();
    return true;
}

void TForm1::showEvent(QShowEvent* e)
{
    QMainWindow::showEvent(e);
    if (endAsked_)
        QMetaObject::invokeMethod(this, [this] { guarded([] { QApplication::closeAllWindows(); }); },
                                  Qt::QueuedConnection);
}

void TForm1::closeEvent(QCloseEvent* e)
{
    // FormClose: the supply off; closing always goes on.
    logic_->FormClose();
    e->accept();
}

void TForm1::ToolButtonRdClick() { logic_->ToolButtonRdClick(); }
void TForm1::ToolButtonVerClick() { logic_->ToolButtonVerClick(); }
void TForm1::ToolButtonPrgClick() { logic_->ToolButtonPrgClick(); }
void TForm1::ToolButtonStopClick() { logic_->ToolButtonStopClick(); }
void TForm1::ToolButtonExClick() { logic_->ToolButtonExClick(); }
void TForm1::ToolButtonOpnClick() { logic_->ToolButtonOpnClick(); }
void TForm1::ToolButtonSavClick() { logic_->ToolButtonSavClick(); }
void TForm1::ComboBoxFChange() { logic_->ComboBoxFChange(); }
void TForm1::ComboBoxNChange() { logic_->ComboBoxNChange(); }
void TForm1::MPHexEditor1SelectionChanged() { logic_->MPHexEditor1SelectionChanged(); }

// ---- FormView ----

void TForm1::watchDevices()
{
    if (!config_.watchDevices)
        return;
    watcher_ = new DeviceWatcher(this);
    connect(watcher_, &DeviceWatcher::notice, this,
            [this](bool a, bool r) { guarded([&] { deviceNotice(a, r); }); });
}

void TForm1::showErrorBox(const std::string& caption, const std::string& text)
{
    if (config_.showBox) {
        config_.showBox({QMessageBox::Critical, u(caption), u(text)});
        return;
    }
    QMessageBox box(QMessageBox::Critical, u(caption), u(text), QMessageBox::Ok, isVisible() ? this : nullptr);
    box.exec();
}

QString TForm1::chooseFile(QFileDialog* dialog)
{
    if (dialog->exec() != QDialog::Accepted || dialog->selectedFiles().isEmpty())
        return {};
    return dialog->selectedFiles().first();
}

std::string TForm1::chooseOpenFile()
{
    return (config_.chooseOpenFile ? config_.chooseOpenFile() : chooseFile(openDialog())).toStdString();
}

std::string TForm1::chooseSaveFile()
{
    return (config_.chooseSaveFile ? config_.chooseSaveFile() : chooseFile(saveDialog())).toStdString();
}

void TForm1::logColored(const std::string& txt, LogColor col)
{
    Edit->addColoredLine(u(txt), col == LogColor::Red ? LogRed : QColor());
}

void TForm1::logPlain(const std::string& txt) { Edit->addPlainLine(u(txt)); }
void TForm1::logBits(uint8_t a, uint8_t b) { Edit->colorByte(a, b); }
void TForm1::dispatchEvents() { QCoreApplication::processEvents(); }

void TForm1::progressStart(int max)
{
    JvProgressBar1->restart(max);
}

void TForm1::progressStep() { JvProgressBar1->StepIt(); }

void TForm1::progressFinish()
{
    JvProgressBar1->setState(ProgressBar::pbsNormal);
    JvProgressBar1->rewind();
    JvProgressBar1->setState(ProgressBar::pbsPaused);
}

void TForm1::setGuardedEnabled(bool enabled)
{
    for (QWidget* w : {static_cast<QWidget*>(ToolButtonPrg), static_cast<QWidget*>(ToolButtonPrg1),
                       static_cast<QWidget*>(ToolButtonVer), static_cast<QWidget*>(ToolButtonRd),
                       static_cast<QWidget*>(ToolButtonTst), static_cast<QWidget*>(ComboBoxN)})
        w->setEnabled(enabled);
}

int TForm1::editorDataSize() const { return MPHexEditor1->dataSize(); }
void TForm1::editorSetDataSize(int size) { MPHexEditor1->setDataSize(size); }

void TForm1::editorWrite(const uint8_t* data, int start, int count)
{
    MPHexEditor1->WriteBuffer(data, start, count);
    // Only the rows on screen are drawn: bytes written elsewhere (most pages of a chip read)
    // change nothing there until the view moves, which repaints anyway.
    if (MPHexEditor1->showsBytes(start, count))
        MPHexEditor1->Repaint();
}

void TForm1::editorRead(uint8_t* data, int size) { MPHexEditor1->ReadBuffer(data, 0, size); }
bool TForm1::editorHasEdits() const { return MPHexEditor1->model().changedCount() > 0; }
void TForm1::editorSetSelStart(int pos) { MPHexEditor1->setSelStart(pos); }
std::string TForm1::editorCursorOffset() { return MPHexEditor1->GetOffsetString(MPHexEditor1->GetCursorPos()).toStdString(); }
void TForm1::setStatusText(const std::string& text) { StatusBar1->showMessage(u(text)); }
void TForm1::focusLog() { Edit->setFocus(); }
int TForm1::slotIndex() { return ComboBoxN->currentIndex(); }
int TForm1::voltageIndex() { return ComboV->currentIndex(); }
int TForm1::fillIndex() { return ComboBoxF->currentIndex(); }
bool TForm1::internalCommand() { return CheckBox->isChecked(); }
