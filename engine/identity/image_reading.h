#pragma once

#include <cstddef>
#include <vector>

#include "engine/basics/file_ops.h"
#include "engine/reading/stored_bytes.h"
#include "index/identity_table.h"

namespace kestrum {

// How much of an image's start is read at once: the system area, the volume
// descriptors and (as images are laid out) the boot catalog and the top of
// the directory tree; also what the kept head digest covers.
inline constexpr std::size_t IMAGE_HEAD_SIZE = 1 << 20;

// Reads what an image says about itself from its stored files `sources` (a
// whole item's file, or a split item's parts in order, each opened as a file
// of the archive, so a link or FIFO there is refused): its first MiB through
// the stored-item reader (descriptors, boot catalog, partition table and
// the SHA-256 of those bytes), then, for an ISO 9660 image, whether
// /boot/grub/loopback.cfg exists and the text of /.disk/info (at most 4 KiB,
// trailing blanks trimmed) through libiso9660's directory reading. Reads a
// few blocks beyond the head at most. Leaves os and identified_at alone.
// Any thread; the directory reading takes one thread at a time.
// Throws KestrumError with the system's message when the first file cannot
// be opened or read; what it cannot make sense of is left unset.
IdentityRecord read_image_identity(const std::vector<ByteSource>& sources, const FileOps& ops);

}  // namespace kestrum
