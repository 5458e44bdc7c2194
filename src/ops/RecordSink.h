// Where an operation's record goes after the journal has its line: a front end may send it on
// (kestro-cli to the floor's database). The engine knows only this interface.
#pragma once
#include "ops/Journal.h"

namespace kestro {

class RecordSink {
public:
    virtual ~RecordSink() = default;
    // The entry just given to the journal; `journalWritten`: the journal took its line.
    virtual void recorded(const JournalEntry& entry, bool journalWritten) = 0;
};

} // namespace kestro
