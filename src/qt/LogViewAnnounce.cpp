// What the operator log tells a screen reader: insertions, removals and the caret. The program's
// lines reach it once a frame, as one insertion at the end: a verify writes a hundred thousand of
// them. (The text interface it reads through is in Accessible.cpp.)
#include "qt/LogView.h"

#include <QAccessible>

void LogView::queueAnnouncement(int offset, const QString& inserted)
{
    if (pendingInserted_.isEmpty())
        pendingAt_ = offset;
    pendingInserted_ += inserted;
}

void LogView::flushAnnouncements()
{
    if (pendingInserted_.isEmpty())
        return;
    const QString inserted = std::move(pendingInserted_);
    pendingInserted_.clear();
    announce(pendingAt_, inserted, {});
    announceCaret();
}

void LogView::announceCaret()
{
    if (listening() && !doc_.empty()) {
        QAccessibleTextCursorEvent ev(this, offsetOf(caret_));
        tell(&ev);
    }
}

void LogView::announce(int offset, const QString& inserted, const QString& removed)
{
    if (!listening())
        return;
    if (!inserted.isEmpty() && !removed.isEmpty()) {
        QAccessibleTextUpdateEvent ev(this, offset, removed, inserted);
        tell(&ev);
    } else if (!inserted.isEmpty()) {
        QAccessibleTextInsertEvent ev(this, offset, inserted);
        tell(&ev);
    } else if (!removed.isEmpty()) {
        QAccessibleTextRemoveEvent ev(this, offset, removed);
        tell(&ev);
    }
}
