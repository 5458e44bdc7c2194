#include "qt/WindowStyle.h"

#include <QGuiApplication>
#include <QIconEngine>
#include <QPainter>
#include <QPointer>
#include <QStyleOption>
#include <functional>

namespace {

// An icon whose pictures come from another, made at the first question about it.
class DeferredIconEngine : public QIconEngine {
public:
    explicit DeferredIconEngine(std::function<QIcon()> make) : make_(std::move(make)) {}

    void paint(QPainter* p, const QRect& rect, QIcon::Mode mode, QIcon::State state) override
    {
        icon().paint(p, rect, Qt::AlignCenter, mode, state);
    }
    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override
    {
        return icon().pixmap(size, 1.0, mode, state);
    }
    QSize actualSize(const QSize& size, QIcon::Mode mode, QIcon::State state) override
    {
        return icon().actualSize(size, mode, state);
    }
    QList<QSize> availableSizes(QIcon::Mode mode, QIcon::State state) override
    {
        return icon().availableSizes(mode, state);
    }
    bool isNull() override { return icon().isNull(); }
    QString key() const override { return QStringLiteral("DeferredIconEngine"); }
    QIconEngine* clone() const override
    {
        auto* e = new DeferredIconEngine(make_);
        e->icon_ = icon_;
        e->made_ = made_;
        return e;
    }
    void virtual_hook(int id, void* data) override
    {
        if (id != QIconEngine::ScaledPixmapHook) {
            QIconEngine::virtual_hook(id, data);
            return;
        }
        // A pixmap for a screen of more than one device pixel a pixel: the size asked is in
        // device pixels.
        auto& arg = *static_cast<QIconEngine::ScaledPixmapArgument*>(data);
        const qreal scale = arg.scale > 0 ? arg.scale : 1.0;
        arg.pixmap = icon().pixmap(arg.size / scale, scale, arg.mode, arg.state);
    }

private:
    const QIcon& icon()
    {
        if (!made_) {
            icon_ = make_();
            made_ = true;
        }
        return icon_;
    }

    std::function<QIcon()> make_;
    QIcon icon_;
    bool made_ = false;
};

} // namespace

WindowStyle::WindowStyle() : QProxyStyle(QStringLiteral("Fusion")) {}

QIcon WindowStyle::standardIcon(StandardPixmap sp, const QStyleOption* option, const QWidget* widget) const
{
    if (sp != SP_ToolBarHorizontalExtensionButton && sp != SP_ToolBarVerticalExtensionButton)
        return QProxyStyle::standardIcon(sp, option, widget);
    // The arrow points the other way in a right-to-left layout: the option's, else the
    // application's at the time of asking, as the style itself decides.
    const Qt::LayoutDirection direction = option ? option->direction : QGuiApplication::layoutDirection();
    QPointer<QStyle> base = baseStyle();
    return QIcon(new DeferredIconEngine([base, sp, direction] {
        QStyleOption o;
        o.direction = direction;
        return base ? base->standardIcon(sp, &o) : QIcon();
    }));
}
