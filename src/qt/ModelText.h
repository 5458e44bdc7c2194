// Text between the plain C++ models (UTF-16 in std::u16string) and Qt (QString, also UTF-16).
#pragma once
#include <QString>
#include <QStringView>
#include <string>
#include <string_view>

inline QString toQString(std::u16string_view s)
{
    return QString(reinterpret_cast<const QChar*>(s.data()), qsizetype(s.size()));
}

inline std::u16string_view toU16(QStringView s)
{
    return std::u16string_view(s.utf16(), size_t(s.size()));
}
