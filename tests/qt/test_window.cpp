// The real window offscreen: start-up states, layout, the guard and Stop, discovery notices,
// the operations through their buttons, image files, closing.
#include "qt/HexEditor.h"
#include "qt/LogView.h"
#include "qt/ProgressBar.h"
#include "qt/TForm1.h"
#include "qt/platform/DeviceWatcher.h"
#include "support/Files.h"
#include "support/Nobody.h"
#include "support/TestRig.h"
#include "support/WindowRig.h"

#include <QAbstractEventDispatcher>
#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QDialogButtonBox>
#include <QAbstractFileIconProvider>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QFontInfo>
#include <QPushButton>
#include <QCheckBox>
#include <QComboBox>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QLabel>
#include <QSplitter>
#include <QStatusBar>
#include <QStyleFactory>
#include <QStyleOption>
#include <QToolBar>
#include <QToolButton>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <random>
#include <unistd.h>

using namespace kestro;
using namespace kestro::test;

namespace {

TEST_F(Window, StartsWithTheProgrammerFound)
{
    open();
    auto l = log();
    // ASSERT rather than EXPECT, so that indexing l[1] below never reads past the end when fewer
    // lines arrived. The first line only has to contain "V 4.0" somewhere, but its colour must be
    // 'a'.
    ASSERT_EQ(l.size(), 2u);
    EXPECT_NE(l[0].text.find("V 4.0"), std::string::npos);
    EXPECT_EQ(l[0].color, 'a');
    EXPECT_EQ(l[1], (Seen{"Программатор подключен.", 'a'}));
    EXPECT_TRUE(guardEnabled());
    EXPECT_EQ(w->windowTitle(), "Kestro_Kelva");
    EXPECT_EQ(w->StatusBar1->currentMessage(), "Address: 00000");
    // Stop with nothing running must be a no-op: the log stays at its two start-up lines and no
    // message box is recorded in boxes.
    w->ToolButtonStop->click();
    EXPECT_EQ(log().size(), 2u);
    EXPECT_TRUE(boxes.empty());
}

TEST_F(Window, StartsWithoutProgrammer)
{
    // open(false) builds the window with no programmer in the catalog. The last log line is then
    // the disconnected notice in colour 'r', and the guard starts off.
    open(false);
    EXPECT_EQ(log().back(), (Seen{"Программатор отключен.", 'r'}));
    EXPECT_FALSE(guardEnabled());
    // These six controls stay usable without a programmer: load, save, Stop, exit and two
    // selectors. The Tab test below shows that Read, Verify, Program and the chip-number selector
    // are passed over as disabled in the same state.
    for (QWidget* c : std::initializer_list<QWidget*>{w->ToolButtonOpn, w->ToolButtonSav, w->ToolButtonStop,
                                                      w->ToolButtonEx, w->ComboV, w->ComboBoxF})
        EXPECT_TRUE(c->isEnabled()) << c->objectName().toStdString();
    w->ToolButtonStop->click();
    EXPECT_EQ(log().size(), 2u) << "nothing runs, so there is nothing to interrupt";
}

// Every rejected platform name ends the start-up with the single red line and one critical box.
// After that, Stop, a device notice and a fill choice must add nothing: the log stays at exactly
// one line.
TEST_F(Window, RefusesAnotherPlatform)
{
    for (QString platform : {"winnt", "darwin", "freebsd"}) {
        // boxes collects across open() calls, so it is emptied at the top of each round for the
        // one-box check to hold per platform.
        boxes.clear();
        open(true, platform);
        EXPECT_EQ(log(), (SeenLines{{"Программа работает только под Windows 2000 или XP!", 'r'}}));
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0].caption, "Внимание!");
        EXPECT_EQ(boxes[0].text, "Программа работает только под Windows 2000 или XP!");
        EXPECT_EQ(boxes[0].icon, QMessageBox::Critical);
        EXPECT_FALSE(guardEnabled());
        // An empty catalog.opened shows that discovery never opened any device on a refused
        // platform.
        EXPECT_TRUE(catalog.opened.empty());
        w->ToolButtonStop->click();
        w->deviceNotice(true, true);
        EXPECT_EQ(log().size(), 1u);
        selectCombo(w->ComboBoxF, 0); // image actions do nothing harmful here
    }
}

TEST_F(Window, ControlsInTheirPlaces)
{
    open();
    // The default window size; the layout numbers in the resizing test below derive from it.
    EXPECT_EQ(w->size(), QSize(956, 616));
    const std::vector<std::pair<QToolButton*, std::string>> buttons = {
        {w->ToolButtonRd, "Чтение"}, {w->ToolButtonVer, "Верификация"}, {w->ToolButtonPrg, "Запись"},
        {w->ToolButtonOpn, "Загрузить"}, {w->ToolButtonSav, "Сохранить"}, {w->ToolButtonStop, "Стоп"},
        {w->ToolButtonEx, "Выход"}};
    // lastY starts at -1, so the first button passes at any y from 0 up; each later button must
    // sit strictly lower, which makes the bar a vertical column.
    int lastY = -1;
    for (auto& [b, caption] : buttons) {
        EXPECT_EQ(b->text().toStdString(), caption);
        EXPECT_TRUE(b->isVisible()) << caption;
        EXPECT_EQ(b->size(), QSize(87, 52));
        EXPECT_FALSE(b->icon().isNull()) << caption;
        EXPECT_GT(b->y(), lastY) << caption << " stands below the one before";
        lastY = b->y();
    }
    // These three controls exist but are hidden; CheckBox still carries its caption.
    EXPECT_FALSE(w->ToolButtonPrg1->isVisible());
    EXPECT_FALSE(w->ToolButtonTst->isVisible());
    EXPECT_FALSE(w->CheckBox->isVisible());
    EXPECT_EQ(w->CheckBox->text(), "Внутреннее HUcc");
    // Positions are compared in window coordinates through mapTo, because the widgets have
    // different parents. The tool bar lies right of Panel2, and the log lies above Panel3.
    EXPECT_GT(w->ToolBar1->mapTo(w.get(), QPoint()).x(), w->Panel2->mapTo(w.get(), QPoint()).x());
    EXPECT_LT(w->Edit->mapTo(w.get(), QPoint()).y(), w->Panel3->mapTo(w.get(), QPoint()).y());
    EXPECT_EQ(w->JvProgressBar1->height(), 17);
    // 383 is the highest page index the read tests use (pages 0..383), so the bar counts pages.
    EXPECT_EQ(w->JvProgressBar1->maximum(), 383);
    EXPECT_EQ(w->JvProgressBar1->state(), ProgressBar::pbsPaused);
    EXPECT_EQ(w->ComboV->currentText(), "2.7 B");
    EXPECT_EQ(w->ComboBoxF->currentText(), "0x00");
    EXPECT_EQ(w->ComboBoxN->currentText(), "1");
    EXPECT_EQ(w->Label5->text(), "Номер микросхемы");
    EXPECT_EQ(w->Label2->text(), "Напряжение чтения");
    EXPECT_EQ(w->Label4->text(), "Заполнение данными");
    EXPECT_EQ(w->mniClearScreen1->text(), "Clear Screen");

    // Splitters keep both neighbours at 200 pixels at least.
    w->Splitter1->setSizes({20, 900});
    EXPECT_GE(w->Panel1->width(), 200);
    w->Splitter2->setSizes({600, 5});
    EXPECT_GE(w->Panel3->height(), 200);
}

// ---- Keyboard, geometry, fonts, dialogs, accessibility ----

void pressKey(int key, Qt::KeyboardModifiers mods = Qt::NoModifier, const QString& text = {})
{
    // Keys go to whatever widget has focus, as a real keyboard would. A fatal ASSERT in this void
    // helper returns from the helper only, and the calling test carries on.
    QWidget* target = QApplication::focusWidget();
    ASSERT_NE(target, nullptr);
    QKeyEvent press(QEvent::KeyPress, key, mods, text);
    // sendEvent delivers synchronously, so any focus change caused by the key is visible as soon
    // as pressKey returns.
    QCoreApplication::sendEvent(target, &press);
    QKeyEvent release(QEvent::KeyRelease, key, mods, text);
    QCoreApplication::sendEvent(target, &release);
}

void activate(QWidget* w)
{
    // Focus and key routing only work in the active window. processEvents lets the activation land
    // before the caller reads focusWidget.
    w->activateWindow();
    QApplication::setActiveWindow(w);
    QCoreApplication::processEvents();
}

TEST_F(Window, TabWalksTheControlsInTheirOrderAndLeavesTheEditor)
{
    open();
    activate(w.get());
    EXPECT_EQ(QApplication::focusWidget(), w->MPHexEditor1) << "the hex editor has the focus at start";

    const std::vector<QWidget*> order = {w->ToolButtonRd, w->ToolButtonVer, w->ToolButtonPrg, w->ToolButtonOpn,
                                         w->ToolButtonSav, w->ToolButtonStop, w->ToolButtonEx, w->MPHexEditor1,
                                         w->ComboV, w->ComboBoxF, w->ComboBoxN, w->Edit};
    // A null focus prints as "(none)" instead of dereferencing null, so a lost focus shows up as a
    // readable failure.
    auto name = [](QWidget* x) { return x ? x->objectName().toStdString() : std::string("(none)"); };
    w->ToolButtonRd->setFocus(Qt::TabFocusReason);
    // i runs from 1 to 12 and the expected widget is order[i % 12]. The twelfth Tab therefore
    // wraps from Edit back to ToolButtonRd, for example i = 12 gives order[0].
    for (size_t i = 1; i <= order.size(); ++i) {
        pressKey(Qt::Key_Tab);
        EXPECT_EQ(name(QApplication::focusWidget()), name(order[i % order.size()])) << "Tab number " << i;
    }
    // Starting from ToolButtonRd, where the wrap left the focus, Shift+Tab walks i = 11 down to 0.
    // The first press lands on Edit and the last back on ToolButtonRd.
    for (size_t i = order.size(); i-- > 0;) {
        pressKey(Qt::Key_Backtab, Qt::ShiftModifier);
        EXPECT_EQ(name(QApplication::focusWidget()), name(order[i])) << "Shift+Tab back to " << i;
    }

    // In the editor Ctrl+Tab switches fields and keeps the focus; Tab and Shift+Tab leave.
    w->MPHexEditor1->setFocus(Qt::TabFocusReason);
    // Ctrl+Tab moves the editor's cursor into the character column and leaves the focus in the
    // editor.
    pressKey(Qt::Key_Tab, Qt::ControlModifier);
    EXPECT_EQ(QApplication::focusWidget(), w->MPHexEditor1);
    EXPECT_TRUE(w->MPHexEditor1->cursorInCharField());
    pressKey(Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), w->ComboV);
    // From ComboV, the first Shift+Tab goes back into the editor and the second leaves it for
    // ToolButtonEx, the control just before the editor in the order.
    pressKey(Qt::Key_Backtab, Qt::ShiftModifier);
    pressKey(Qt::Key_Backtab, Qt::ShiftModifier);
    EXPECT_EQ(QApplication::focusWidget(), w->ToolButtonEx);

    // Without a programmer the disabled controls are passed over.
    w.reset();
    catalog.programmers.clear();
    open(false);
    activate(w.get());
    w->ComboBoxF->setFocus(Qt::TabFocusReason);
    pressKey(Qt::Key_Tab);
    // ComboBoxN lies between ComboBoxF and Edit in the order; being disabled, it is skipped.
    EXPECT_EQ(QApplication::focusWidget(), w->Edit) << "the chip-number selector is disabled";
    pressKey(Qt::Key_Tab);
    // Past Edit the order wraps to the tool bar, where Rd, Ver and Prg are disabled, so focus
    // lands on ToolButtonOpn.
    EXPECT_EQ(QApplication::focusWidget(), w->ToolButtonOpn);
}

TEST_F(Window, ResizingKeepsTheEditorsWidthAndTheLogsHeight)
{
    open();
    // Panel1, the editor (two pixels narrower) and the log height stay fixed, and Panel2 takes the
    // remaining width. For example, 956 − 91 − 537 − 3 = 325 at the default size, 619 at 1250 and
    // 269 at 900.
    auto check = [&](const char* when, int width) {
        SCOPED_TRACE(when);
        EXPECT_EQ(w->Panel1->width(), 537);
        EXPECT_EQ(w->MPHexEditor1->width(), 535);
        EXPECT_EQ(w->Edit->height(), 368);
        EXPECT_EQ(w->Panel2->width(), width - 91 - 537 - 3);
        EXPECT_EQ(w->ToolBar1->width(), 91);
        EXPECT_EQ(w->ToolBar1->mapTo(w.get(), QPoint()).x(), width - 91);
    };
    check("default size", 956);
    EXPECT_EQ(w->Panel3->height(), 207);
    EXPECT_EQ(w->StatusBar1->height(), 19);
    EXPECT_EQ(w->JvProgressBar1->height(), 17);

    w->resize(1250, 780);
    // The resize is applied through events, so they are processed before the geometry is read.
    QCoreApplication::processEvents();
    check("larger", 1250);
    // Panel3 absorbs all the added height: 780 − 616 = 164 more than its default 207, so 371.
    EXPECT_EQ(w->Panel3->height(), 207 + 780 - 616);

    w->resize(900, 616);
    QCoreApplication::processEvents();
    check("narrower", 900);
}

// Shrunk as far as it goes, and with the splitters dragged to their ends: every button on the
// tool bar (no overflow arrow), every selector with its whole label, the log and the editor.
TEST_F(Window, TheSmallestSizeKeepsEveryControlReachable)
{
    open();
    auto check = [&](const char* when) {
        SCOPED_TRACE(when);
        // Each check first lets pending layout events settle; otherwise the geometry read below
        // could be stale.
        QCoreApplication::processEvents();
        const QRect window = w->rect();
        for (QToolButton* b : {w->ToolButtonRd, w->ToolButtonVer, w->ToolButtonPrg, w->ToolButtonOpn,
                               w->ToolButtonSav, w->ToolButtonStop, w->ToolButtonEx}) {
            EXPECT_TRUE(b->isVisible()) << b->objectName().toStdString();
            // Each button's rectangle, mapped into window coordinates, must lie wholly inside the
            // window, not merely be visible.
            EXPECT_TRUE(window.contains(QRect(b->mapTo(w.get(), QPoint()), b->size()))) << b->objectName().toStdString();
        }
        // The tool bar's extension button carries this object name. It being hidden means all
        // seven buttons fitted without overflow.
        for (QToolButton* ext : w->ToolBar1->findChildren<QToolButton*>(QStringLiteral("qt_toolbar_ext_button")))
            EXPECT_FALSE(ext->isVisible()) << "no overflow arrow";
        const QRect panel3(w->Panel3->mapTo(w.get(), QPoint()), w->Panel3->size());
        EXPECT_TRUE(window.contains(panel3));
        // A label is whole when its x plus the pixel advance of its text does not pass Panel3's
        // right edge.
        for (QLabel* l : {w->Label2, w->Label4, w->Label5})
            EXPECT_LE(l->x() + l->fontMetrics().horizontalAdvance(l->text()), w->Panel3->width())
                << l->text().toStdString() << " is cut";
        for (QComboBox* c : {w->ComboBoxN, w->ComboV, w->ComboBoxF})
            EXPECT_TRUE(w->Panel3->rect().contains(c->geometry())) << c->objectName().toStdString();
        EXPECT_GE(w->Edit->height(), 100);
        EXPECT_GE(w->MPHexEditor1->width(), 100);
        EXPECT_TRUE(window.contains(QRect(w->StatusBar1->mapTo(w.get(), QPoint()), w->StatusBar1->size())));
        EXPECT_TRUE(window.contains(QRect(w->JvProgressBar1->mapTo(w.get(), QPoint()), w->JvProgressBar1->size())));
    };
    // resize(1, 1) only reaches the window's minimum size. That minimum must exceed 491 pixels:
    // the 91-pixel tool bar plus two 200-pixel splitter minimums.
    w->resize(1, 1);
    check("smallest");
    EXPECT_GT(w->width(), 91 + 400);
    // Sizes of 10000 against 1 push both splitters to one end; the reverse call below pushes them
    // to the other. The minimums must hold in each case.
    w->Splitter1->setSizes({10000, 1});
    w->Splitter2->setSizes({10000, 1});
    check("splitters dragged right and down");
    w->Splitter1->setSizes({1, 10000});
    w->Splitter2->setSizes({1, 10000});
    check("splitters dragged left and up");
}

// The tool bar's overflow arrow gets its picture only when first asked for it: the picture is
// then the style's own, in both directions, and a bar too short for its buttons draws it.
TEST_F(Window, OverflowArrowGetsTheStylesPictureWhenFirstShown)
{
    open();
    std::unique_ptr<QStyle> fusion(QStyleFactory::create(QStringLiteral("Fusion")));
    ASSERT_TRUE(fusion);
    // Icons are compared as 16×16 images, so two icons from different sources count as equal when
    // they draw the same pixels.
    auto picture = [](const QIcon& icon) { return icon.pixmap(QSize(16, 16)).toImage(); };
    QToolButton* ext = w->ToolBar1->findChild<QToolButton*>(QStringLiteral("qt_toolbar_ext_button"));
    ASSERT_NE(ext, nullptr);
    // Reading the icon here is the first request for it, which is when it is set.
    EXPECT_FALSE(ext->icon().isNull());
    const QImage arrow = picture(fusion->standardIcon(QStyle::SP_ToolBarVerticalExtensionButton));
    ASSERT_FALSE(arrow.isNull());
    EXPECT_EQ(picture(ext->icon()), arrow);
    // For each direction, both extension pictures from the application's style must equal
    // Fusion's, with the direction passed through a QStyleOption.
    for (Qt::LayoutDirection d : {Qt::LeftToRight, Qt::RightToLeft}) {
        QStyleOption o;
        o.direction = d;
        for (QStyle::StandardPixmap sp :
             {QStyle::SP_ToolBarHorizontalExtensionButton, QStyle::SP_ToolBarVerticalExtensionButton})
            EXPECT_EQ(picture(QApplication::style()->standardIcon(sp, &o)), picture(fusion->standardIcon(sp, &o)))
                << "arrow " << int(sp) << ", direction " << int(d);
    }
    // The same comparison, but with the direction taken from a widget passed to standardIcon
    // instead of from an option.
    QWidget rightToLeft;
    rightToLeft.setLayoutDirection(Qt::RightToLeft);
    EXPECT_EQ(picture(QApplication::style()->standardIcon(QStyle::SP_ToolBarHorizontalExtensionButton, nullptr, &rightToLeft)),
              picture(fusion->standardIcon(QStyle::SP_ToolBarHorizontalExtensionButton, nullptr, &rightToLeft)));
    EXPECT_EQ(QApplication::style()->standardIcon(QStyle::SP_ToolBarVerticalExtensionButton).actualSize(QSize(16, 16)),
              fusion->standardIcon(QStyle::SP_ToolBarVerticalExtensionButton).actualSize(QSize(16, 16)));

    // A separate vertical bar with twelve actions in 90×80 cannot show them all, so it must show
    // its own extension button.
    QToolBar bar;
    bar.setOrientation(Qt::Vertical);
    for (int i = 0; i < 12; ++i)
        bar.addAction(QStringLiteral("Кнопка %1").arg(i));
    bar.resize(90, 80);
    bar.show();
    QCoreApplication::processEvents();
    QToolButton* shown = bar.findChild<QToolButton*>(QStringLiteral("qt_toolbar_ext_button"));
    ASSERT_NE(shown, nullptr);
    EXPECT_TRUE(shown->isVisible());
    EXPECT_EQ(picture(shown->icon()), arrow);
    // The button is grabbed once with its icon and once without. Different images prove the arrow
    // is actually painted, not just set.
    const QImage drawn = shown->grab().toImage();
    shown->setIcon(QIcon());
    EXPECT_NE(drawn, shown->grab().toImage()) << "the arrow is drawn";
}

TEST_F(Window, CaptionsInTheBoldWindowFontFitTheirTiles)
{
    open();
    const QFont windowFont = w->font();
    EXPECT_TRUE(windowFont.bold());
    EXPECT_EQ(windowFont.pointSize(), 8);
    for (QToolButton* b : {w->ToolButtonRd, w->ToolButtonVer, w->ToolButtonPrg, w->ToolButtonOpn,
                           w->ToolButtonSav, w->ToolButtonStop, w->ToolButtonEx}) {
        // Every tool button must resolve to the window's bold family and pixel size. Its caption
        // must fit the 87-pixel tile less 6 for frame and margins: 81 pixels.
        const std::string caption = b->text().toStdString();
        const QFontInfo info(b->font());
        EXPECT_TRUE(info.bold()) << caption;
        EXPECT_EQ(info.family(), QFontInfo(windowFont).family()) << caption;
        EXPECT_EQ(info.pixelSize(), QFontInfo(windowFont).pixelSize()) << caption << ": every caption one size";
        // The caption's room: the tile less the button's frame and margins.
        EXPECT_LE(QFontMetrics(b->font()).horizontalAdvance(b->text()), 87 - 6) << caption;
    }
    for (QLabel* l : {w->Label2, w->Label4, w->Label5})
        EXPECT_TRUE(QFontInfo(l->font()).bold());
    // The log uses the window's pixel size but not bold, unlike the labels and captions.
    EXPECT_FALSE(QFontInfo(w->Edit->font()).bold()) << "the log is regular";
    EXPECT_EQ(QFontInfo(w->Edit->font()).pixelSize(), QFontInfo(windowFont).pixelSize());
}

TEST_F(Window, WholeHexRowsAtTheDefaultSize)
{
    open();
    const QFontInfo hexFont(w->MPHexEditor1->font());
    // A fixed-pitch hex font of at least 12 pixels must still let a whole row fit the viewport,
    // checked both by content width and by the right edge of the last character cell (byte 15).
    EXPECT_TRUE(hexFont.fixedPitch());
    EXPECT_GE(hexFont.pixelSize(), 12);
    EXPECT_FALSE(hexFont.bold());
    EXPECT_LE(w->MPHexEditor1->contentWidth(), w->MPHexEditor1->viewport()->width());
    const QRect lastChar = w->MPHexEditor1->byteRect(15, true);
    EXPECT_LE(lastChar.right(), w->MPHexEditor1->viewport()->width());

    // Bytes 0x80-0xFF in the character column as the operators' Windows showed them.
    const uint8_t row[16] = {0xC0, 0xC1, 0xE0, 0xFF, 0xA8, 0xB8, 0xB9, 0x88, 0x98, 0x41, 0x00, 0x1F, 0x7F, 0xAD, 0x96, 0xCF};
    // The 16 bytes go to offset 0x20, which is row 2 at 16 bytes a row. rowText(2).right(16) is
    // therefore that row's character column, and the expected string fixes one character per byte.
    std::memcpy(w->session().image->Buffer.data() + 0x20, row, 16);
    w->editorRefresh();
    EXPECT_EQ(w->MPHexEditor1->rowText(2).right(16), QStringLiteral("АБаяЁё№€.A....–П"));
}

TEST_F(Window, DialogsSpeakRussianAndListTheFilters)
{
    open();
    // Button texts have their mnemonic '&' removed, so "&Открыть" compares as "Открыть".
    auto texts = [](QFileDialog* d) {
        QStringList out;
        if (auto* box = d->findChild<QDialogButtonBox*>())
            for (QAbstractButton* b : box->buttons())
                out << b->text().remove(QLatin1Char('&'));
        return out;
    };
    // Built when first needed, not at start: building one looks up thousands of theme icons.
    EXPECT_TRUE(w->findChildren<QFileDialog*>().isEmpty());
    w->openDialog()->show();
    QCoreApplication::processEvents();
    // fileTypeCombo is the object name of the filter box in Qt's own (non-native) file dialog.
    // Finding it shows the dialog is the widget-based one.
    auto* types = w->OpenDialog1->findChild<QComboBox*>(QStringLiteral("fileTypeCombo"));
    ASSERT_NE(types, nullptr);
    QStringList shown;
    for (int i = 0; i < types->count(); ++i)
        shown << types->itemText(i);
    EXPECT_EQ(shown, (QStringList{"RBF (*.RBF)", "HEXOUT (*.HEXOUT)", "HEX (*.HEX)", "BIN (*.BIN)", "All files"}));
    EXPECT_EQ(types->currentIndex(), 0);
    EXPECT_TRUE(texts(w->OpenDialog1).contains("Открыть")) << texts(w->OpenDialog1).join(", ").toStdString();
    EXPECT_TRUE(texts(w->OpenDialog1).contains("Отмена")) << texts(w->OpenDialog1).join(", ").toStdString();
    // Each entry lists its files in either letter case; "All files" lists everything.
    namespace fs = std::filesystem;
    const kestro::test::ScratchDir scratch("kestro-filters");
    ASSERT_TRUE(scratch);
    const fs::path dir = scratch.path();
    // Five files test matching: RBF in two letter cases, hex, HexOut, and a txt that only "All
    // files" may show.
    for (const char* n : {"a.RBF", "b.rbf", "c.hex", "d.HexOut", "e.txt"})
        std::ofstream(dir / n) << "x";
    auto* files = w->OpenDialog1->findChild<QFileSystemModel*>();
    ASSERT_NE(files, nullptr);
    w->OpenDialog1->setDirectory(QString::fromStdString(dir.string()));
    // QFileSystemModel lists a folder asynchronously, so events are pumped for up to five seconds
    // until five rows exist. Only enabled rows count, because names that fail the filter may stay
    // in the model disabled.
    auto listed = [&] {
        QStringList names;
        const QModelIndex root = files->index(QString::fromStdString(dir.string()));
        QElapsedTimer t;
        t.start();
        while (files->rowCount(root) < 5 && t.elapsed() < 5000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        for (int i = 0; i < files->rowCount(root); ++i) {
            const QModelIndex ix = files->index(i, 0, root);
            if (files->flags(ix) & Qt::ItemIsEnabled)
                names << files->fileName(ix);
        }
        names.sort();
        return names;
    };
    // Filter 0 matches both a.RBF and b.rbf, so matching ignores letter case; c.hex is left out.
    EXPECT_EQ(listed(), (QStringList{"a.RBF", "b.rbf"}));
    types->setCurrentIndex(1);
    // Setting the index alone does not apply the filter; the dialog reacts to activated, so it is
    // emitted as a user's pick would emit it.
    emit types->activated(1);
    // HEXOUT shows only d.HexOut: c.hex does not match *.HEXOUT.
    EXPECT_EQ(listed(), (QStringList{"d.HexOut"}));
    types->setCurrentIndex(4);
    emit types->activated(4);
    EXPECT_EQ(listed(), (QStringList{"a.RBF", "b.rbf", "c.hex", "d.HexOut", "e.txt"}));

    ASSERT_NE(w->OpenDialog1->iconProvider(), nullptr);
    // The dialog's icon provider must describe a folder with the Russian type name, checked on the
    // system temp folder.
    EXPECT_EQ(w->OpenDialog1->iconProvider()->type(QFileInfo(QDir::tempPath())), "Папка");
    w->OpenDialog1->reject();

    // saveDialog() builds the second dialog on demand; its first filter is BIN and its accept
    // button says "Сохранить".
    w->saveDialog()->show();
    QCoreApplication::processEvents();
    types = w->SaveDialog1->findChild<QComboBox*>(QStringLiteral("fileTypeCombo"));
    ASSERT_NE(types, nullptr);
    EXPECT_EQ(types->itemText(0), "BIN (*.BIN)");
    EXPECT_TRUE(texts(w->SaveDialog1).contains("Сохранить")) << texts(w->SaveDialog1).join(", ").toStdString();
    w->SaveDialog1->reject();
}

TEST_F(Window, TypedTextStaysInTheLogAndAVerifyWritesAfterIt)
{
    open();
    activate(w.get());
    w->Edit->setFocus();
    w->Edit->setCaret({1, 0});
    // Each character goes as a key event with code 0 and only its text, so only the text decides
    // what is inserted.
    for (QChar c : QStringLiteral("Партия 7"))
        pressKey(0, Qt::NoModifier, QString(c));
    pressKey(Qt::Key_Return);
    pressKey(Qt::Key_End, Qt::ControlModifier);
    pressKey(Qt::Key_Return);
    for (QChar c : QStringLiteral("ok"))
        pressKey(0, Qt::NoModifier, QString(c));
    EXPECT_EQ(w->Edit->lineText(1).toStdString(), "Партия 7");
    EXPECT_EQ(w->Edit->lineText(2).toStdString(), "Программатор подключен.");
    EXPECT_EQ(w->Edit->lineText(3).toStdString(), "ok");

    // The chip byte at 0x10 gets 0x3C ORed in while the image holds 0x0F, so verify finds one
    // differing byte there.
    model->orChip(0x10, 0x3C);
    w->MPHexEditor1->WriteBuffer((const uint8_t*)"\x0F", 0x10, 1);
    w->ToolButtonVer->click();
    QCoreApplication::processEvents();
    auto l = log();
    // Eight lines: the version line, typed text, notice, "ok", then the four verify lines appended
    // after everything typed.
    ASSERT_EQ(l.size(), 8u);
    EXPECT_EQ(l[1], a("Партия 7"));
    EXPECT_EQ(l[3], a("ok"));
    EXPECT_EQ(l[4], a("Верификация."));
    EXPECT_EQ(l[5], a("Oшибка сравнения по адресу: 00010: 00001111"));
    EXPECT_EQ(l[6], r("Несовпадений: 1"));
    EXPECT_EQ(l[7], a("Операция выполнена."));
    // The line ends with eight bit characters, so bits is the column of the first one. bits + 2 is
    // the third, which is highlighted as in the bit rendering test.
    const int bits = w->Edit->lineText(5).size() - 8;
    EXPECT_TRUE(w->Edit->formatAt(5, bits + 2).hasBackground);
    EXPECT_EQ(w->Edit->caret(), (LogView::Pos{7, 0})) << "the caret at the start of the last line";
    EXPECT_EQ(QApplication::focusWidget(), w->Edit);

    // Clear Screen takes the typed text too.
    w->mniClearScreen1->trigger();
    // Clear Screen removes every line, the typed ones included, leaving zero lines.
    EXPECT_EQ(w->Edit->lineCount(), 0);
}

TEST_F(Window, LogAndEditorTellTheirTextToAssistiveTechnology)
{
    open();
    QAccessibleInterface* logAcc = QAccessible::queryAccessibleInterface(w->Edit);
    ASSERT_NE(logAcc, nullptr);
    EXPECT_EQ(logAcc->role(), QAccessible::EditableText);
    EXPECT_EQ(logAcc->text(QAccessible::Name), "Журнал");
    QAccessibleTextInterface* t = logAcc->textInterface();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->text(0, t->characterCount()), w->Edit->toPlainText());
    int start = 0, end = 0;
    const int second = w->Edit->lineText(0).size() + 1;
    EXPECT_EQ(t->textAtOffset(second + 3, QAccessible::LineBoundary, &start, &end).toStdString(),
              "Программатор подключен.");
    EXPECT_EQ(start, second);
    EXPECT_EQ(t->cursorPosition(), second) << "the caret at the start of the last line";
    logAcc->editableTextInterface()->insertText(second, QStringLiteral("> "));
    EXPECT_EQ(w->Edit->lineText(1).toStdString(), "> Программатор подключен.");

    QAccessibleInterface* hexAcc = QAccessible::queryAccessibleInterface(w->MPHexEditor1);
    ASSERT_NE(hexAcc, nullptr);
    EXPECT_EQ(hexAcc->text(QAccessible::Name), "Образ памяти");
    QAccessibleTextInterface* h = hexAcc->textInterface();
    ASSERT_NE(h, nullptr);
    // Bytes 0xC0 and 0x41 go to 0x11 and 0x12, so row 2 below shows them in hex and as characters.
    w->MPHexEditor1->WriteBuffer((const uint8_t*)"\xC0\x41", 0x11, 2);
    const QString row1 = h->textAtOffset(0, QAccessible::LineBoundary, &start, &end);
    EXPECT_EQ(row1.toStdString(), "00000  00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00  ................\n");
    const QString row2 = h->textAtOffset(end, QAccessible::LineBoundary, &start, &end);
    EXPECT_EQ(row2.toStdString(), "00010  00 C0 41 00 00 00 00 00 00 00 00 00 00 00 00 00  .АA.............\n");
    // Each row is 73 characters: 5 address, 2 spaces, 47 for sixteen hex pairs, 2 spaces, 16
    // characters and a newline. 0x6000 rows of 16 bytes cover 0x60000 bytes, and the last row has
    // no newline, hence the −1.
    EXPECT_EQ(h->characterCount(), 0x6000 * row1.size() - 1);
    w->MPHexEditor1->setSelStart(0x12);
    // With the cursor on byte 0x12, the accessible cursor offset points at that byte's hex pair,
    // "41".
    EXPECT_EQ(h->text(h->cursorPosition(), h->cursorPosition() + 2), "41");
    // Offset 73·3 + 7 + 15 is row 3 (address 0x30), past the address and its two spaces, then five
    // 3-character cells: byte 0x35.
    h->setCursorPosition(row1.size() * 3 + 7 + 3 * 5);
    EXPECT_EQ(w->MPHexEditor1->GetCursorPos(), 0x35);
}

TEST_F(Window, FillSlotJumpAndStatusBar)
{
    open();
    w->MPHexEditor1->setFocus();
    QKeyEvent key(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, "a");
    // A key typed at the editor's start edits byte 0; the fill right after must still leave that
    // byte 0xFF.
    QCoreApplication::sendEvent(w->MPHexEditor1, &key);
    selectCombo(w->ComboBoxF, 0);
    // The positions span the start and end of the first slot, the second slot and the image's last
    // byte. The fill covers the whole image, and the session buffer agrees at 0x30000.
    for (int pos : {0, 0x17FFF, 0x18000, 0x5FFFF})
        EXPECT_EQ(w->MPHexEditor1->byteAt(pos), 0xFF) << pos;
    EXPECT_EQ(w->session().image->Buffer[0x30000], 0xFF);

    // The indices come in mixed order so each jump leaves a different slot. Index n puts the top
    // row at n·0x1800 and the cursor at n·0x18000; for example, 3 gives row 0x4800, cursor 0x48000
    // and "Address: 48000".
    const std::pair<int, const char*> jumps[] = {{3, "48000"}, {0, "00000"}, {2, "30000"}, {1, "18000"}};
    for (auto [index, text] : jumps) {
        selectCombo(w->ComboBoxN, index);
        QCoreApplication::processEvents();
        EXPECT_EQ(w->MPHexEditor1->topRow(), index * 0x1800);
        EXPECT_EQ(w->MPHexEditor1->GetCursorPos(), index * 0x18000);
        EXPECT_EQ(w->StatusBar1->currentMessage().toStdString(), std::string("Address: ") + text);
    }
}

TEST_F(Window, DiscoveryNoticesAndDrivesTried)
{
    // Device 1 is marked as a plain disk and the programmer is added as device 3. Discovery opens
    // 1, 2 and 3 in turn and the session keeps 3.
    catalog.plainDisks[1] = true;
    model = catalog.addProgrammer(3);
    open();
    EXPECT_EQ(catalog.opened, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(w->session().Device, 3);

    model->unplug();
    // The first argument marks an arrival and the second a removal. After the unplug, only the
    // removal notice logs the disconnected line and turns the guard off; the replug with an
    // arrival brings both back.
    w->deviceNotice(true, false); // arrival while known: nothing
    EXPECT_EQ(log().size(), 2u);
    w->deviceNotice(false, true);
    EXPECT_EQ(log().back(), (Seen{"Программатор отключен.", 'r'}));
    EXPECT_FALSE(guardEnabled());
    model->plug();
    w->deviceNotice(true, false);
    EXPECT_EQ(log().back(), (Seen{"Программатор подключен.", 'a'}));
    EXPECT_TRUE(guardEnabled());
}

TEST_F(Window, DeviceWatcherCoalescesABurst)
{
    // A watcher with no parent is driven by hand through feedKernelMessage; its notice signal
    // carries an arrival flag and a removal flag.
    DeviceWatcher watcher(nullptr, 20);
    std::vector<std::pair<bool, bool>> notices;
    QObject::connect(&watcher, &DeviceWatcher::notice, [&](bool a, bool r) { notices.emplace_back(a, r); });
    // Each message is NUL-separated in kernel uevent form: "action@path" followed by KEY=VALUE
    // fields. sizeof includes the final terminator.
    const char addBlock[] = "add@/devices/virtual/block/loop9\0ACTION=add\0SUBSYSTEM=block\0DEVNAME=loop9";
    const char removeBlock[] = "remove@/devices/virtual/block/loop9\0ACTION=remove\0SUBSYSTEM=block";
    const char addNet[] = "add@/devices/virtual/net/x\0ACTION=add\0SUBSYSTEM=net";
    // Four messages in quick succession: a net add, a block remove, and the same block add twice.
    watcher.feedKernelMessage(addNet, sizeof addNet);
    watcher.feedKernelMessage(removeBlock, sizeof removeBlock);
    watcher.feedKernelMessage(addBlock, sizeof addBlock);
    watcher.feedKernelMessage(addBlock, sizeof addBlock);
    QElapsedTimer t;
    t.start();
    // Events are pumped for up to five seconds until the first notice. Exactly one notice must
    // then exist, carrying both an arrival and a removal.
    while (notices.empty() && t.elapsed() < 5000)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    EXPECT_EQ(notices, (std::vector<std::pair<bool, bool>>{{true, true}}));
}

// ---- The operations, path by path ----

struct PathCase {
    const char* name;
    // A pointer to member lets the case table name a button before any window exists; the test
    // resolves it on the live window.
    QToolButton* TForm1::*button;
    // setup runs after open() and before the click, so it can program faults into the model and
    // edit the image.
    std::function<void(Window&)> setup;
    SeenLines expected;    // after the two start-up lines
};
// googletest prints a parameter through PrintTo, so a failing case shows its name instead of raw
// bytes.
void PrintTo(const PathCase& c, std::ostream* os) { *os << c.name; }


// A fixed seed makes the same chip for the same argument on every run. The 0x7E mask keeps only
// even values from 0x00 to 0x7E.
std::array<uint8_t, sim::ChipSize> pattern(uint8_t seed)
{
    std::array<uint8_t, sim::ChipSize> c;
    std::mt19937 rng(seed);
    for (auto& b : c)
        b = uint8_t(rng() & 0x7E);
    return c;
}

// Chip and slot 0 hold the same pattern(1), so verify finds no difference and programming has
// nothing to change.
void chipEqualsSlot(Window& f)
{
    f.model->setChip(pattern(1));
    // Only the first BlkSize bytes are copied, the slot that ComboBoxN's default first entry
    // selects.
    std::memcpy(f.w->session().image->Buffer.data(), pattern(1).data(), BlkSize);
    f.w->editorRefresh();
}

// Lines built with a() are expected in colour 'a' and those with r() in colour 'r'; each list
// follows the two start-up lines.
const PathCase pathCases[] = {
    {"ReadCompletes", &TForm1::ToolButtonRd, [](Window& f) { f.model->setChip(pattern(2)); },
     {a("Чтение."), a("Операция выполнена.")}},
    {"ReadSupplyNoAnswer", &TForm1::ToolButtonRd, [](Window& f) { f.model->faults.badSignature = true; },
     {r("Ошибка чтения!")}},
    {"ReadSupplyOverload", &TForm1::ToolButtonRd, [](Window& f) { f.model->faults.statusFor[2] = 0; },
     {r("Перегрузка питания!")}},
    {"ReadSupplyAllErrorBits", &TForm1::ToolButtonRd, [](Window& f) { f.model->faults.statusFor[2] = 0xFF; },
     {r("Ошибка записи команды!"), r("Превышение времени записи!"), r("Ошибка обмена данными!")}},
    {"ReadSupplyUnexpectedAnswer", &TForm1::ToolButtonRd, [](Window& f) { f.model->faults.statusFor[2] = 3; },
     {r("Неожиданный ответ программатора: 3")}},
    {"ReadWrongPage", &TForm1::ToolButtonRd, [](Window& f) { f.model->faults.wrongPageAt = 200; },
     {a("Чтение."), r("Oшибка чтения!"), a("Операция прервана.")}},
    {"ReadStopped", &TForm1::ToolButtonRd,
     [](Window& f) { f.model->onStreamRead = [&f](int page) { if (page == 10) f.postStop(); }; },
     {a("Чтение."), a("Операция прервана.")}},
    {"ReadStoppedTwice", &TForm1::ToolButtonRd,
     [](Window& f) { f.model->onStreamRead = [&f](int page) { if (page == 10) { f.postStop(); f.postStop(); } }; },
     {a("Чтение."), a("Операция прервана.")}},
    {"VerifyEqual", &TForm1::ToolButtonVer, chipEqualsSlot, {a("Верификация."), a("Операция выполнена.")}},
    {"VerifyDifferences", &TForm1::ToolButtonVer,
     [](Window& f) { f.model->orChip(0, 0x3C); f.model->orChip(0x17FFF, 0x01); f.w->MPHexEditor1->WriteBuffer((const uint8_t*)"\x0F", 0, 1); },
     {a("Верификация."), a("Oшибка сравнения по адресу: 00000: 00001111"),
      a("Oшибка сравнения по адресу: 17FFF: 00000000"), r("Несовпадений: 2"), a("Операция выполнена.")}},
    {"VerifyStoppedAfterThreeDifferences", &TForm1::ToolButtonVer,
     [](Window& f) {
         // The chip starts blank here, so setting bit 0 in bytes 0..9 makes ten differing bytes.
         for (int i = 0; i < 10; ++i)
             f.model->orChip(i, 0x01);
         // The Stop is posted when page 0 arrives, before any of its bytes are compared.
         f.model->onStreamRead = [&f](int page) { if (page == 0) f.postStop(); };
         // A clock a millisecond on at every look: events go through after every differing
         // byte, so the Stop click is handled at the first one.
         f.w->session().pace.now = [t = kestro::Session::EventPace::Clock::time_point()]() mutable {
             // The mutable lambda keeps t between calls, so every read of the clock returns one
             // millisecond more than the last, counted from the clock's epoch.
             return t += std::chrono::milliseconds(1);
         };
     },
     {a("Верификация."), a("Oшибка сравнения по адресу: 00000: 00000000"), a("Операция прервана."),
      r("Несовпадений: 1")}},
    {"VerifyWrongPage", &TForm1::ToolButtonVer, [](Window& f) { f.model->faults.wrongPageAt = 0; },
     {a("Верификация."), r("Oшибка чтения!"), a("Операция прервана.")}},
    {"ProgramEqualChip", &TForm1::ToolButtonPrg, chipEqualsSlot,
     {a("Программирование микросхемы."), a("Верификация при 3.6B"), a("Операция выполнена.")}},
    {"ProgramBlankChip", &TForm1::ToolButtonPrg,
     [](Window& f) { std::memcpy(f.w->session().image->Buffer.data(), pattern(3).data(), BlkSize); f.w->editorRefresh(); },
     {a("Программирование микросхемы."), a("Верификация при 3.6B"), a("Операция выполнена.")}},
    {"ProgramSupplyRefused", &TForm1::ToolButtonPrg, [](Window& f) { f.model->faults.statusFor[2] = 0x41; },
     {r("Превышение времени записи!")}},
    {"ProgramBlockedBytes", &TForm1::ToolButtonPrg,
     [](Window& f) { f.model->orChip(0x105, 0x81); f.w->MPHexEditor1->WriteBuffer((const uint8_t*)"\x7F", 0x105, 1); },
     {a("Программирование микросхемы."), a("Запись невозможна по адресу: 00105: 01111111")}},
    {"ProgramPageRefused", &TForm1::ToolButtonPrg,
     [](Window& f) { f.model->faults.statusForPage[0] = 0x05; f.w->MPHexEditor1->WriteBuffer((const uint8_t*)"\x01", 0, 1); },
     {a("Программирование микросхемы."), r("Ошибка записи команды!")}},
    {"ProgramPageAnsweredOne", &TForm1::ToolButtonPrg,
     [](Window& f) { f.model->faults.statusForPage[0] = 0x01; f.w->MPHexEditor1->WriteBuffer((const uint8_t*)"\x01", 0, 1); },
     {a("Программирование микросхемы."), r("Неожиданный ответ программатора: 1")}},
    {"ProgramSupplyRefusedAfterPass", &TForm1::ToolButtonPrg,
     [](Window& f) { f.model->faults.statusQueue[2] = {-1, 0}; f.w->MPHexEditor1->WriteBuffer((const uint8_t*)"\x01", 0, 1); },
     {a("Программирование микросхемы."), r("Перегрузка питания!")}},
    {"ProgramHighSupplyRefused", &TForm1::ToolButtonPrg,
     [](Window& f) { f.model->faults.statusFor[3] = 0x81; f.w->MPHexEditor1->WriteBuffer((const uint8_t*)"\x01", 0, 1); },
     {a("Программирование микросхемы."), r("Ошибка обмена данными!")}},
    {"ProgramFinalVerificationDiffers", &TForm1::ToolButtonPrg,
     [](Window& f) { f.model->faults.strayBitAt = 0x10; f.w->MPHexEditor1->WriteBuffer((const uint8_t*)"\x01", 0, 1); },
     {a("Программирование микросхемы."), a("Верификация при 3.6B"),
      a("Oшибка сравнения по адресу: 00010: 00000000"), r("Ошибка записи 1 байт.")}},
    {"ProgramNotAllWritten", &TForm1::ToolButtonPrg,
     [](Window& f) { f.model->faults.ignorePrograms = 1000; f.w->MPHexEditor1->WriteBuffer((const uint8_t*)"\x01\x02", 0, 2); },
     SeenLines(1, a("Программирование микросхемы."))}, // + 30 lines, checked below
    {"ProgramStoppedWhileProgramming", &TForm1::ToolButtonPrg,
     [](Window& f) {
         // A pattern(4) slot over a blank chip gives pages to program. The Stop is posted at the
         // first command with code 7 for page 3.
         std::memcpy(f.w->session().image->Buffer.data(), pattern(4).data(), BlkSize);
         f.w->editorRefresh();
         f.model->onCommand = [&f](const sim::DeviceModel::Command& c) { if (c.code == 7 && c.page == 3) f.postStop(); };
     },
     {a("Программирование микросхемы."), a("Операция прервана.")}},
    {"ProgramWrongPageInFirstPass", &TForm1::ToolButtonPrg,
     [](Window& f) { f.model->faults.wrongPageAt = 383; f.w->MPHexEditor1->WriteBuffer((const uint8_t*)"\x01", 0, 1); },
     {a("Программирование микросхемы."), r("Oшибка чтения!"), a("Операция прервана.")}},
};

// The fixture gives each case the window rig; the parameter interface supplies one PathCase per
// instance.
struct Paths : Window, ::testing::WithParamInterface<PathCase> {};

TEST_P(Paths, LogButtonsAndSupply)
{
    const PathCase& c = GetParam();
    open();
    c.setup(*this);
    // Commands sent during open() and setup are cleared, so commands() holds only what the click
    // sends.
    model->clearCommands();
    (w.get()->*c.button)->click();
    QCoreApplication::processEvents();
    SeenLines expected = c.expected;
    // The thirty repeated lines are appended here rather than written out in the table.
    if (std::string(c.name) == "ProgramNotAllWritten")
        for (int i = 0; i < 30; ++i)
            expected.push_back(a("Не записано байт: 2"));
    EXPECT_EQ(logAfterStart(), expected);
    EXPECT_TRUE(guardEnabled());
    // StopFlag is set at the end of every path, whether it completed, failed or was stopped.
    EXPECT_TRUE(w->session().StopFlag);
    // Every path ends with the supply off, a refused switch-on too: a refusal with bit 0 set may
    // leave the supply on.
    EXPECT_EQ(model->supplyLevel(), 0);
    // ASSERT guards back() against an empty list, so the last command must be the power-off.
    ASSERT_FALSE(model->commands().empty());
    EXPECT_EQ(model->commands().back().code, CmdPowerOff);
    // The bar returns to 0 and pauses after every path, including the ones that fail before the
    // first page.
    EXPECT_EQ(w->JvProgressBar1->value(), 0);
    EXPECT_EQ(w->JvProgressBar1->state(), ProgressBar::pbsPaused);
    EXPECT_TRUE(boxes.empty());
}

// Each case's name becomes the instance suffix, so names in pathCases must be unique and valid
// test identifiers.
INSTANTIATE_TEST_SUITE_P(Operations, Paths, ::testing::ValuesIn(pathCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Window, BitRenderingColoursInTheLog)
{
    open();
    model->orChip(0, 0x3C);
    w->MPHexEditor1->WriteBuffer((const uint8_t*)"\x0F", 0, 1);
    w->ToolButtonVer->click();
    const int line = 3;
    ASSERT_EQ(w->Edit->lineText(line).toStdString(), "Oшибка сравнения по адресу: 00000: 00001111");
    // The eight bit characters run from most significant bit to least. The image's 0x0F against
    // the chip's 0x3C differ in 0x33, at columns 2, 3, 6 and 7.
    const int first = w->Edit->lineText(line).size() - 8;
    for (int i = 0; i < 8; ++i) {
        auto f = w->Edit->formatAt(line, first + i);
        EXPECT_TRUE(f.bold) << i;
        // Columns 2 and 3 (bits 5 and 4) are 1 in the chip and 0 in the image and get a
        // background. Columns 6 and 7 (bits 1 and 0) are 1 only in the image and are drawn in pure
        // red.
        EXPECT_EQ(f.hasBackground, i == 2 || i == 3) << i;
        EXPECT_EQ(!f.autoColor && f.color == QColor(255, 0, 0), i == 6 || i == 7) << i;
    }
}

TEST_F(Window, ReadFillsTheSlotAndDropsUncapturedEdits)
{
    open();
    model->setChip(pattern(5));
    // Voltage entry 1 and slot 2, which starts at 0x30000; the first command sent must be
    // CmdPowerV2.
    selectCombo(w->ComboV, 1);
    selectCombo(w->ComboBoxN, 2);
    w->MPHexEditor1->WriteBuffer((const uint8_t*)"\x99", 0x100, 1); // an edit outside the slot
    model->clearCommands();
    w->ToolButtonRd->click();
    EXPECT_EQ(model->commands().front().code, CmdPowerV2) << "3.6 B selected";
    std::vector<uint8_t> shown(BlkSize);
    w->MPHexEditor1->ReadBuffer(shown.data(), 0x30000, BlkSize);
    EXPECT_TRUE(std::equal(shown.begin(), shown.end(), pattern(5).begin()));
    // The image held 0x00 at 0x100, so a read that refreshes the whole editor leaves 0x00 there
    // and drops the typed 0x99.
    EXPECT_EQ(w->MPHexEditor1->byteAt(0x100), 0x00) << "the refresh replaced the uncaptured edit";
}

// Calls back on every event of one type that reaches an object.
class EventSpy : public QObject {
public:
    // The filter is installed at construction and removed in the destructor, so it is only active
    // for the spy's scope.
    EventSpy(QObject* target, QEvent::Type type, std::function<void()> seen)
        : target_(target), type_(type), seen_(std::move(seen))
    {
        target_->installEventFilter(this);
    }
    ~EventSpy() override { target_->removeEventFilter(this); }
    bool eventFilter(QObject*, QEvent* e) override
    {
        if (e->type() == type_)
            seen_();
        // Returning false lets every event go on to its target; the spy only observes.
        return false;
    }

private:
    QObject* target_;
    QEvent::Type type_;
    std::function<void()> seen_;
};

// A chip read as the operator sees it in the editor: page by page, what the editor holds and
// paints is the image; a Stop leaves the pages read so far; bytes typed meanwhile are replaced
// as every refresh replaces them, also outside the page that came.
struct EditorDuringARead : Window {
    // The chip is fixed for the whole fixture, and every test compares against this same copy.
    std::array<uint8_t, sim::ChipSize> chip = pattern(7); // bytes 0x00..0x7E: never the fill 0xFF
    void SetUp() override
    {
        open();
        model->setChip(chip);
        // Filling with 0xFF makes any byte read from the chip (at most 0x7E) distinguishable from
        // one left as it was.
        selectCombo(w->ComboBoxF, 0); // the image and the editor all 0xFF
    }
    std::vector<uint8_t> shown() const
    {
        // Reads the full MSize bytes from the editor, so bytes outside the read slot are compared
        // too.
        std::vector<uint8_t> v(MSize);
        w->MPHexEditor1->ReadBuffer(v.data(), 0, int(MSize));
        return v;
    }
    std::vector<uint8_t> image() const
    {
        const auto& b = w->session().image->Buffer;
        return {b.begin(), b.end()};
    }
    // Posts keys typed into the editor, handled at the operation's next event dispatch.
    void postTyping(const QString& text)
    {
        for (QChar c : text)
            QCoreApplication::postEvent(w->MPHexEditor1, new QKeyEvent(QEvent::KeyPress, 0, Qt::NoModifier, QString(c)));
    }
};

TEST_F(EditorDuringARead, AStopLeavesThePagesReadSoFar)
{
    // Slot 1 starts at BlkSize. A Stop posted while page 10 arrives leaves pages 0..10, 11 pages,
    // in the slot.
    selectCombo(w->ComboBoxN, 1);
    model->onStreamRead = [this](int page) {
        if (page == 10)
            postStop();
    };
    w->ToolButtonRd->click();
    ASSERT_EQ(logAfterStart().back(), a("Операция прервана."));
    const std::vector<uint8_t> v = shown();
    EXPECT_TRUE(v == image()) << "the editor holds the image";
    const auto slot = v.begin() + BlkSize;
    EXPECT_TRUE(std::equal(chip.begin(), chip.begin() + 11 * PageSize, slot)) << "pages 0..10 as read";
    EXPECT_TRUE(std::all_of(slot + 11 * PageSize, v.end(), [](uint8_t b) { return b == 0xFF; }))
        << "the rest of the slot and the image after it as before the read";
    // Everything before the slot, slot 0, must still be the 0xFF fill.
    EXPECT_TRUE(std::all_of(v.begin(), slot, [](uint8_t b) { return b == 0xFF; }));
}

TEST_F(EditorDuringARead, BytesTypedDuringTheReadAreReplacedAsByAWholeRefresh)
{
    // The cursor in slot 3, away from the pages read into slot 1; the operator types two digits
    // while page 5 comes.
    w->MPHexEditor1->setSelStart(0x30010);
    bool typedSeen = false;
    model->onStreamRead = [this, &typedSeen](int page) {
        if (page == 5)
            postTyping("12");
        if (page == 6) // the next page, before it reaches the editor
            typedSeen = w->MPHexEditor1->isChanged(0x30010) && w->MPHexEditor1->byteAt(0x30010) == 0x12;
    };
    w->ToolButtonRd->click();
    ASSERT_EQ(logAfterStart().back(), a("Операция выполнена."));
    ASSERT_TRUE(typedSeen) << "the typing reached the editor while the read ran";
    // The edit is gone after the read and no byte counts as changed: the editor was refreshed from
    // the image as a whole.
    EXPECT_EQ(w->MPHexEditor1->byteAt(0x30010), 0xFF) << "replaced by the image, as a whole refresh does";
    EXPECT_EQ(w->MPHexEditor1->model().changedCount(), 0);
    const std::vector<uint8_t> v = shown();
    EXPECT_TRUE(v == image());
    // The chip's bytes fill slot 0, and the whole editor equals the image.
    EXPECT_TRUE(std::equal(chip.begin(), chip.end(), v.begin()));
}

// Whatever rows the view shows, the frames of a read end with the chip's bytes there, and the bar
// moves while it runs. Any frame owed before the page that shows on screen is made while that page
// comes: only the page itself can bring a frame after it.
TEST_F(EditorDuringARead, TheLastFrameShowsTheBytesReadOnScreen)
{
    // Spins the event loop for n frame periods in 5 ms slices, so frames due in that time get
    // drawn.
    const auto frames = [](int n) {
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < n * FrameThrottle::kFrameMs)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    };
    // Pages at the start, middle and end of the chip. Each round refills 0xFF first, so the
    // painted byte can only come from this read.
    for (const int page : {0, 200, 383}) {
        SCOPED_TRACE(page);
        selectCombo(w->ComboBoxF, 0);
        const int at = page * int(PageSize) + 0x40;
        w->MPHexEditor1->setSelStart(at);
        // The test needs the cursor's byte to be in the rows on screen, otherwise no paint would
        // carry it.
        ASSERT_TRUE(w->MPHexEditor1->model().shown(at, 1));
        model->onStreamRead = [&](int p) {
            // Holding events for two frame periods while the cursor's page arrives means a frame
            // owed earlier must be made during that wait.
            if (p == page)
                frames(2);
        };
        std::vector<uint8_t> painted;
        // Each paint of the viewport records the byte at the cursor position as it stands then.
        EventSpy paints(w->MPHexEditor1->viewport(), QEvent::Paint, [&] { painted.push_back(w->MPHexEditor1->byteAt(at)); });
        std::vector<int> bar;
        auto c = QObject::connect(w->JvProgressBar1, &QProgressBar::valueChanged, [&](int v) { bar.push_back(v); });
        w->ToolButtonRd->click();
        QObject::disconnect(c);
        ASSERT_EQ(logAfterStart().back(), a("Операция выполнена."));
        // Three more frame periods let a frame still owed after the operation be drawn before the
        // last paint is checked.
        frames(3);
        ASSERT_FALSE(painted.empty());
        EXPECT_EQ(painted.back(), chip[size_t(at)]);
        ASSERT_GE(bar.size(), 2u) << "at least one step shown, then the return to 0";
        EXPECT_GT(bar.front(), 0);
        // All values but the last must not decrease; the last is the return to 0, which is
        // excluded from the order check.
        EXPECT_TRUE(std::is_sorted(bar.begin(), bar.end() - 1));
        EXPECT_EQ(bar.back(), 0);
        EXPECT_EQ(w->JvProgressBar1->value(), 0);
    }
}

// The window draws one frame a display refresh, whichever of its views asks: a view asking
// within a refresh of the last frame (another view's) is drawn at that refresh's end.
TEST_F(Window, OneFrameARefreshWhicheverViewAsks)
{
    open();
    const auto frames = [](int n) {
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < n * FrameThrottle::kFrameMs)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    };
    int barPaints = 0;
    EventSpy spy(w->JvProgressBar1, QEvent::Paint, [&] { ++barPaints; });
    // Up to five attempts. Each waits two idle frames, forces an editor frame, then repaints the
    // bar.
    for (int attempt = 0; attempt < 5; ++attempt) {
        frames(2);
        const int64_t start = FrameThrottle::nowMs();
        w->MPHexEditor1->viewport()->repaint(); // a frame now: none for two refreshes
        barPaints = 0;
        w->JvProgressBar1->repaint();
        // If the editor's repaint itself took almost a whole period, the bar's request falls into
        // the next period and proves nothing, so the attempt is repeated.
        if (FrameThrottle::nowMs() - start >= FrameThrottle::kFrameMs - 1)
            continue; // the first frame took a refresh of its own: no second one in that refresh
        // A request within the same period is held: no bar paint yet, then exactly one after two
        // more periods.
        EXPECT_EQ(barPaints, 0) << "a second frame in one refresh";
        frames(2);
        EXPECT_EQ(barPaints, 1) << "drawn at the refresh's end";
        return;
    }
    // Reached only when all five attempts were too slow to test the throttle.
    GTEST_SKIP() << "every frame took a whole refresh on this machine";
}

TEST_F(Window, ProgrammedChipReadsBackAndASecondProgramSendsNothing)
{
    open();
    // Slot 3 starts at 0x48000, so the chip must end up equal to the random image from there.
    selectCombo(w->ComboBoxN, 3);
    std::vector<uint8_t> img(MSize);
    std::mt19937 rng(9);
    for (auto& b : img)
        b = uint8_t(rng());
    w->MPHexEditor1->WriteBuffer(img.data(), 0, int(MSize));
    w->ToolButtonPrg->click();
    EXPECT_EQ(log().back(), a("Операция выполнена."));
    auto chip = model->chip();
    EXPECT_TRUE(std::equal(chip.begin(), chip.end(), img.begin() + 0x48000));

    model->clearCommands();
    w->ToolButtonPrg->click();
    // The second run finds chip and slot equal and sends no page-program command. It ends with the
    // verify line and the completed line.
    for (auto& c : model->commands())
        EXPECT_NE(c.code, CmdPrgPage);
    auto l = log();
    EXPECT_EQ(l[l.size() - 2], a("Верификация при 3.6B"));
    EXPECT_EQ(l.back(), a("Операция выполнена."));
}

TEST_F(Window, NoticeDuringAnOperationWaitsAndRemovalIsReportedAfter)
{
    open();
    // The programmer vanishes at page 100, and a removal notice is queued at page 99. The notice
    // must wait for the read to fail and finish, and only then log the disconnected line and turn
    // the guard off.
    model->faults.unplugAtPage = 100;
    model->onStreamRead = [this](int page) {
        if (page == 99)
            QMetaObject::invokeMethod(w.get(), [this] { w->deviceNotice(false, true); }, Qt::QueuedConnection);
    };
    w->ToolButtonRd->click();
    EXPECT_EQ(logAfterStart(), (SeenLines{a("Чтение."), r("Oшибка чтения!"), a("Операция прервана."),
                                          r("Программатор отключен.")}));
    EXPECT_FALSE(guardEnabled());
}

TEST_F(Window, LoadEditSaveThroughTheButtons)
{
    namespace fs = std::filesystem;
    open();
    const kestro::test::ScratchDir scratch("kestro-window");
    ASSERT_TRUE(scratch);
    const fs::path dir = scratch.path();
    // An Intel HEX type 04 record sets the upper address to 0x0001, so the data record's AB CD
    // lands at 0x10000 and 0x10001.
    std::ofstream(dir / "image.HEX") << ":020000040001F9\n:02000000ABCD86\n:00000001FF\n";
    openName = QString::fromStdString((dir / "image.HEX").string());
    w->ToolButtonOpn->click();
    EXPECT_EQ(log().back().text, "Загрузка файла " + openName.toStdString());
    EXPECT_EQ(w->MPHexEditor1->byteAt(0x10000), 0xAB);
    EXPECT_EQ(w->MPHexEditor1->byteAt(0x10001), 0xCD);

    // The operator types 5A over byte 2.
    w->MPHexEditor1->setSelStart(2);
    for (auto k : {Qt::Key_5, Qt::Key_A}) {
        // Key 5, then A with text "a", give the two hex digits 5A at byte 2.
        QKeyEvent key(QEvent::KeyPress, k, Qt::NoModifier, QString(QChar(k == Qt::Key_5 ? '5' : 'a')));
        QCoreApplication::sendEvent(w->MPHexEditor1, &key);
    }
    saveName = QString::fromStdString((dir / "out.hex").string());
    w->ToolButtonSav->click();
    // Although out.hex was chosen, the log and the file name out.bin, and the file holds the whole
    // MSize image as raw bytes.
    EXPECT_EQ(log().back().text, "Сохранение файла " + (dir / "out.bin").string());
    std::ifstream in(dir / "out.bin", std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
    ASSERT_EQ(bytes.size(), MSize);
    EXPECT_EQ(uint8_t(bytes[2]), 0x5A);
    EXPECT_EQ(uint8_t(bytes[0x10000]), 0xAB);

    // A broken HEX file: the default error box names the line, the image stays as it was.
    std::ofstream(dir / "bad.hex") << ":02000000ABCD86\n:0100000011EF\n";
    openName = QString::fromStdString((dir / "bad.hex").string());
    w->ToolButtonOpn->click();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].caption, "Kestro");
    EXPECT_EQ(boxes[0].text, "Ошибка контрольной суммы в строке 2!");
    // The bad file's first line would have put 0xAB at byte 0. Its 0x00 shows that nothing from
    // the broken file reached the image.
    EXPECT_EQ(w->session().image->Buffer[0], 0x00);

    // Cancelled dialogs change nothing.
    const auto lines = log().size();
    // With empty names both dialogs come back without a file, and neither Load nor Save logs a
    // line.
    openName.clear();
    saveName.clear();
    w->ToolButtonOpn->click();
    w->ToolButtonSav->click();
    EXPECT_EQ(log().size(), lines);

    // Saving into a folder that does not exist.
    saveName = QString::fromStdString((dir / "missing" / "x.bin").string());
    w->ToolButtonSav->click();
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[1].caption, "Ошибка");
    EXPECT_EQ(boxes[1].text, "Ошибка записи файла");
}

// A FIFO (no writer ever comes), a device or a folder chosen for Load gives the read error box at
// once, also when Load is clicked in the middle of a chip read, which then goes on to its end.
TEST_F(Window, LoadOfAFifoADeviceOrAFolderIsRefusedAtOnce)
{
    namespace fs = std::filesystem;
    open();
    const kestro::test::ScratchDir scratch("kestro-window-fifo");
    ASSERT_TRUE(scratch);
    const fs::path dir = scratch.path();
    // Two FIFOs under both accepted extensions, /dev/zero, and a folder with a .hex name. Each
    // must be refused with the read error box after the loading line, leaving byte 0 as it was.
    ASSERT_EQ(::mkfifo((dir / "image.bin").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo((dir / "image.hex").c_str(), 0600), 0);
    fs::create_directory(dir / "folder.hex");
    const uint8_t before = w->MPHexEditor1->byteAt(0);
    for (const std::string& name : {(dir / "image.bin").string(), (dir / "image.hex").string(), std::string("/dev/zero"),
                                   (dir / "folder.hex").string()}) {
        SCOPED_TRACE(name);
        boxes.clear();
        openName = QString::fromStdString(name);
        w->ToolButtonOpn->click();
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0].caption, "Ошибка");
        EXPECT_EQ(boxes[0].text, "Ошибка чтения файла");
        EXPECT_EQ(log().back(), a(("Загрузка файла " + name).c_str()));
        EXPECT_EQ(w->MPHexEditor1->byteAt(0), before);
    }

    boxes.clear();
    openName = QString::fromStdString((dir / "image.bin").string());
    // A Load click queued while page 10 arrives opens the FIFO during the read. The read must
    // still finish with its completed line.
    model->onStreamRead = [this](int page) {
        if (page == 10)
            QMetaObject::invokeMethod(w->ToolButtonOpn, &QToolButton::click, Qt::QueuedConnection);
    };
    w->ToolButtonRd->click();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, "Ошибка чтения файла");
    EXPECT_EQ(log().back(), a("Операция выполнена."));
}

// Run as root: Save onto a name that another user made a link in a shared folder does not write
// through the link; the operator gets the write error box and the link's target is untouched.
TEST_F(Window, SaveDoesNotFollowALinkPlantedByAnotherUser)
{
    KESTRO_NEEDS_ROOT();
    namespace fs = std::filesystem;
    open();
    const kestro::test::ScratchDir scratch("kestro-window-link");
    ASSERT_TRUE(scratch);
    const fs::path dir = scratch.path();
    ::chmod(dir.c_str(), 0755);
    const fs::path shared = dir / "shared", victim = dir / "victim.bin";
    ASSERT_TRUE(makeSharedFolder(shared.string()));
    std::ofstream(victim) << "root's file";
    ASSERT_TRUE(nobodyLinks(victim.string(), (shared / "image.bin").string()));
    saveName = QString::fromStdString((shared / "image.bin").string());
    w->ToolButtonSav->click();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].caption, "Ошибка");
    EXPECT_EQ(boxes[0].text, "Ошибка записи файла");
    std::ifstream in(victim);
    // The link target keeps its text and the name is still a symlink, so the save wrote nothing
    // through it.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "root's file");
    EXPECT_TRUE(fs::is_symlink(shared / "image.bin"));
}

TEST_F(Window, ErrorsFromHandlersReachTheDefaultBox)
{
    open();
    // A message ending in "!" is shown unchanged, while one without it gains a final period. Both
    // appear in boxes captioned "Kestro".
    w->showDefaultError("Строка 3 слишком короткая!");
    w->showDefaultError("Не удалось открыть файл x");
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[0].text, "Строка 3 слишком короткая!");
    EXPECT_EQ(boxes[1].text, "Не удалось открыть файл x.");
    EXPECT_EQ(boxes[1].caption, "Kestro");
}

TEST_F(Window, ClosingSwitchesTheSupplyOff)
{
    open();
    model->clearCommands();
    w->ToolButtonEx->click();
    // Exit sends exactly one command, the power-off, and hides the window.
    ASSERT_EQ(model->commands().size(), 1u);
    EXPECT_EQ(model->commands()[0].code, CmdPowerOff);
    EXPECT_FALSE(w->isVisible());
}

TEST_F(Window, ClosingDuringAnOperationStopsIt)
{
    open();
    // The close is queued while page 5 arrives, so it runs when the verify next lets events
    // through.
    model->onStreamRead = [this](int page) {
        if (page == 5)
            QMetaObject::invokeMethod(w.get(), [this] { w->close(); }, Qt::QueuedConnection);
    };
    w->ToolButtonVer->click();
    EXPECT_FALSE(w->isVisible());
    EXPECT_TRUE(guardEnabled()) << "the operation still ran its closing steps";
    EXPECT_EQ(model->supplyLevel(), 0);
    // Nothing more went to the chip once its supply was off: the pass ended at the close.
    // Discovery 2, supply on 1, pages 0..5, then the power-off of the close and of the closing steps.
    EXPECT_EQ(model->readsServed(), 2 + 1 + 6 + 2);
    EXPECT_EQ(logAfterStart(), (SeenLines{a("Верификация."), a("Операция прервана.")}));
    EXPECT_EQ(model->commands().back().code, CmdPowerOff);
}

// A verify of a chip whose every byte differs: events go through about once a millisecond of
// work and after every page, not after each byte; a Stop still ends the pass right after the
// byte at which it was handled, and every line stays in its place.
TEST_F(Window, DifferingBytesLetEventsThroughAtTheirPace)
{
    open();
    std::array<uint8_t, sim::ChipSize> chip;
    // Every chip byte is 0x5A against a zeroed slot 0, so each compared byte differs.
    chip.fill(0x5A);
    model->setChip(chip);
    w->MPHexEditor1->WriteBuffer(std::vector<uint8_t>(BlkSize, 0x00).data(), 0, BlkSize);
    model->onStreamRead = [this](int page) {
        if (page == 100)
            postStop();
    };
    int dispatches = 0;
    // awake fires each time the event dispatcher wakes, counting dispatches. w is the context, so
    // the connection ends with the window.
    QObject::connect(QAbstractEventDispatcher::instance(), &QAbstractEventDispatcher::awake, w.get(),
                     [&dispatches] { ++dispatches; });
    w->ToolButtonVer->click();
    const SeenLines lines = logAfterStart();
    ASSERT_GE(lines.size(), 4u);
    // Every line except the heading, the stopped line and the count line is a difference. The
    // bounds assume 256 bytes a page: more than pages 0..99, at most through page 100.
    const size_t differing = lines.size() - 3;
    EXPECT_GT(differing, 100u * 256) << "the Stop was clicked while page 100 came";
    EXPECT_LE(differing, 101u * 256);
    // Fewer than one dispatch per four differing bytes, so events are not let through per byte.
    EXPECT_LT(dispatches, int(differing) / 4) << "one dispatch per differing byte: " << differing;
    EXPECT_EQ(lines.front(), a("Верификация."));
    // Line i names address i in five hex digits with the image's 00000000, so no line is lost or
    // moved.
    for (size_t i = 0; i < differing; ++i)
        ASSERT_EQ(lines[1 + i], a(("Oшибка сравнения по адресу: " + kestro::Session::hex5(uint32_t(i)) + ": 00000000").c_str()));
    EXPECT_EQ(lines[1 + differing], a("Операция прервана."));
    EXPECT_EQ(lines[2 + differing], r(("Несовпадений: " + std::to_string(differing)).c_str()));
    EXPECT_EQ(model->supplyLevel(), 0);
    EXPECT_TRUE(guardEnabled());
}

// ---- Clicks queued while the programmer is slow ----

// The programmer holds its answer to a command: clicks made meanwhile queue up and reach the
// window at its next event dispatch.
struct QueuedClicks : Window {
    void whileCommand(int code, std::function<void()> clicks)
    {
        // clicks is copied into the lambda, and the mutable done flag makes it fire at the first
        // matching command only.
        model->onCommand = [code, clicks, done = false](const sim::DeviceModel::Command& c) mutable {
            if (c.code == code && !done) {
                done = true;
                clicks();
            }
        };
    }
    int count(int code) const
    {
        int n = 0;
        // Counts the sent commands with the given code; bool adds as 0 or 1.
        for (auto& c : model->commands())
            n += c.code == code;
        return n;
    }
};

TEST_F(QueuedClicks, NoOperationStartsInsideAnother)
{
    const std::pair<QToolButton* TForm1::*, const char*> firsts[] = {
        {&TForm1::ToolButtonRd, "Чтение."}, {&TForm1::ToolButtonVer, "Верификация."}};
    for (auto [first, line] : firsts) {
        open();
        model->clearCommands();
        // During the first power-on, Verify, Read, Program and Verify clicks are posted. None may
        // start a second operation: one power-on and one chip read in all.
        whileCommand(CmdPowerV1, [this] {
            for (QToolButton* b : {w->ToolButtonVer, w->ToolButtonRd, w->ToolButtonPrg, w->ToolButtonVer})
                postClick(b);
        });
        (w.get()->*first)->click();
        QCoreApplication::processEvents();
        EXPECT_EQ(logAfterStart(), (SeenLines{a(line), a("Операция выполнена.")})) << line;
        EXPECT_EQ(count(CmdPowerV1), 1) << line;
        EXPECT_EQ(count(CmdRdChip), 1) << line;
        EXPECT_EQ(model->commands().back().code, CmdPowerOff) << line;
        EXPECT_TRUE(guardEnabled());
        // Window, model and programmers are dropped so that open() in the next round starts fresh.
        w.reset();
        model.reset();
        catalog.programmers.clear();
    }
}

TEST_F(QueuedClicks, StopWhileTheSupplyAnswerIsAwaitedIsHonoured)
{
    open();
    std::memcpy(w->session().image->Buffer.data(), pattern(5).data(), BlkSize);
    w->editorRefresh();
    model->clearCommands();
    // A Stop posted while the power-on answer is held is handled before the pass. No page is
    // programmed, the chip stays all zero, and the supply goes off.
    whileCommand(CmdPowerV1, [this] { postClick(w->ToolButtonStop); });
    w->ToolButtonPrg->click();
    QCoreApplication::processEvents();
    EXPECT_EQ(logAfterStart(), (SeenLines{a("Программирование микросхемы."), a("Операция прервана.")}));
    EXPECT_EQ(count(CmdPrgPage), 0) << "no page is programmed after a Stop clicked before the pass";
    EXPECT_EQ(count(CmdRdChip), 0) << "the chip is not even read";
    EXPECT_EQ(model->chip(), (std::array<uint8_t, sim::ChipSize>{}));
    EXPECT_EQ(model->commands().back().code, CmdPowerOff);
    EXPECT_EQ(model->supplyLevel(), 0);
    EXPECT_TRUE(guardEnabled());
    EXPECT_TRUE(w->session().StopFlag);
    // The window is as it was: the next operation runs normally.
    w->ToolButtonRd->click();
    EXPECT_EQ(logAfterStart().back(), a("Операция выполнена."));
}

// A click that arrives once the controls are enabled again, while the closing steps are still
// on their way to the supply-off, starts nothing either.
TEST_F(QueuedClicks, AClickDuringTheClosingStepsStartsNothing)
{
    open();
    struct ClickOnEnable : QObject {
        QToolButton* button;
        bool armed = true;
        bool eventFilter(QObject*, QEvent* e) override
        {
            // The first EnabledChange that leaves the button enabled posts one click. armed stops
            // any second one.
            if (e->type() == QEvent::EnabledChange && button->isEnabled() && armed) {
                armed = false;
                postClick(button);
            }
            return false;
        }
    } filter;
    filter.button = w->ToolButtonRd;
    w->ToolButtonRd->installEventFilter(&filter);
    model->clearCommands();
    w->ToolButtonRd->click();
    QCoreApplication::processEvents();
    EXPECT_FALSE(filter.armed) << "the controls were enabled again";
    EXPECT_EQ(logAfterStart(), (SeenLines{a("Чтение."), a("Операция выполнена.")}));
    // The click posted when the controls came back arrives during the closing steps and starts no
    // second chip read.
    EXPECT_EQ(count(CmdRdChip), 1);
    EXPECT_EQ(model->commands().back().code, CmdPowerOff);
    EXPECT_TRUE(guardEnabled());
    // The same posted click, once the operation is over, reads the chip.
    postClick(w->ToolButtonRd);
    QCoreApplication::processEvents();
    EXPECT_EQ(count(CmdRdChip), 2);
}

} // namespace
