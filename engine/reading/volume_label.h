#pragma once

#include <optional>
#include <string>

#include "engine/basics/file_ops.h"

namespace kestrum {

// The volume label of the ISO 9660 image whose first bytes are in the file
// at `path`: the 32-byte volume identifier (offset 32808) of the primary
// volume descriptor at sector 16, with blanks and NULs trimmed from both ends
// and every byte outside printable ASCII shown as "?". nullopt when the file
// holds no primary volume descriptor there, the label is blank, or the file
// cannot be read. The file is opened as every stored file is
// (open_stored_file): a FIFO, device or link there gives nullopt at once.
// Reads the first 34,816 bytes through `ops`; never throws. Any thread.
std::optional<std::string> read_volume_label(const std::string& path, const FileOps& ops);

}  // namespace kestrum
