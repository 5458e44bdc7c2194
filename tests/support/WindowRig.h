// The real window on an in-process emulated programmer, with boxes and file dialogs answered by
// the test, and the log read back as the operator sees it.
#pragma once
#include "qt/HexEditor.h"
#include "qt/LogView.h"
#include "qt/ProgressBar.h"
#include "qt/TForm1.h"
#include "support/SeenLines.h"
#include "support/TestRig.h"

#include <QApplication>
#include <QComboBox>
#include <QMouseEvent>
#include <QToolButton>
#include <gtest/gtest.h>

namespace kestro::test {

struct Window : ::testing::Test {
    TestCatalog catalog;
    std::shared_ptr<sim::DeviceModel> model;
    std::vector<BoxRequest> boxes;
    std::unique_ptr<TForm1> w;
    QString openName, saveName;
    bool endOnSignals = false; // the window closes on SIGTERM and SIGHUP, as the program's does

    void open(bool programmer = true, const QString& platform = "linux")
    {
        if (programmer && !model)
            model = catalog.addProgrammer(1);
        TForm1::Config c;
        c.platform = platform;
        c.catalog = &catalog;
        c.watchDevices = false;
        c.showBox = [this](const BoxRequest& b) { boxes.push_back(b); };
        c.chooseOpenFile = [this] { return openName; };
        c.chooseSaveFile = [this] { return saveName; };
        c.endOnSignals = endOnSignals;
        w = std::make_unique<TForm1>(c);
        w->show();
        QCoreApplication::processEvents();
    }
    SeenLines log() const
    {
        SeenLines out;
        for (int i = 0; i < w->Edit->lineCount(); ++i) {
            auto f = w->Edit->formatAt(i, 0);
            char c = f.autoColor ? 'a' : f.color == QColor(255, 0, 0) ? 'r' : '?';
            out.push_back({w->Edit->lineText(i).toStdString(), c});
        }
        return out;
    }
    SeenLines logAfterStart() const
    {
        auto l = log();
        l.erase(l.begin(), l.begin() + std::min<size_t>(2, l.size()));
        return l;
    }
    std::vector<QWidget*> guarded() const
    {
        return {w->ToolButtonPrg, w->ToolButtonPrg1, w->ToolButtonVer, w->ToolButtonRd, w->ToolButtonTst, w->ComboBoxN};
    }
    bool guardEnabled() const
    {
        bool all = true, none = true;
        for (auto* g : guarded()) {
            all = all && g->isEnabled();
            none = none && !g->isEnabled();
        }
        EXPECT_TRUE(all || none) << "the six guarded controls move together";
        return all;
    }
    // Posts a click of the Stop button, handled at the operation's next event dispatch.
    void postStop() { QMetaObject::invokeMethod(w->ToolButtonStop, &QToolButton::click, Qt::QueuedConnection); }
    // Posts a mouse click on a widget, as the window system queues one while the program is busy:
    // it reaches the widget at the next event dispatch, and only if the widget is enabled then.
    static void postClick(QWidget* target)
    {
        const QPointF at = QRectF(target->rect()).center();
        const QPointF global = target->mapToGlobal(at);
        for (QEvent::Type t : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease})
            QCoreApplication::postEvent(target, new QMouseEvent(t, at, global, Qt::LeftButton,
                                                                t == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton,
                                                                Qt::NoModifier));
    }
    void selectCombo(QComboBox* c, int index)
    {
        c->setCurrentIndex(index);
        emit c->activated(index);
    }
};

} // namespace kestro::test
