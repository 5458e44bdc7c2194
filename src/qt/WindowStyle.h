// The window's visual style: Fusion for every control, whatever the desktop offers.
#pragma once
#include <QProxyStyle>

class WindowStyle : public QProxyStyle {
public:
    WindowStyle();
    // The tool bar's overflow arrow, which only a window too short for its buttons shows, gets
    // its picture when first drawn: making it at once has Qt try every image-format plugin it
    // has on one of its files, a good part of the window's start.
    QIcon standardIcon(StandardPixmap sp, const QStyleOption* option = nullptr,
                       const QWidget* widget = nullptr) const override;
};
