// Intel HEX text into the memory image: from bytes already read, or from a file as it is read.
#pragma once
#include "image/ImageFiles.h"

#include <string>
#include <string_view>

namespace kestro {

// The whole text into image, atomically: on any outcome but Loaded or OutOfBounds the image is as
// before. A NUL ends the text.
LoadOutcome parseHex(std::string_view text, ImageBytes& image, StoredBytes* stored = nullptr);

// An Intel HEX file parsed as it is read, a piece at a time through one small buffer, straight
// into `image`: nothing holds the whole text. The outcome is that of reading the whole text first
// and parsing it then (parseHex): the file is read to its end even when the records end earlier,
// and a read failure or an oversized file wins over whatever the records said. On any outcome but
// Loaded the image holds what was parsed before the load stopped. `notes`: see LoadNotes.
LoadOutcome streamHexFile(const std::string& path, ImageBytes& image, const LoadNotes* notes = nullptr);

} // namespace kestro
