#pragma once

// The calls of the engine's face that need no open archive: the texts the
// front ends show, the drives of this computer, media found where they are
// mounted, the recovery of a lost index and the activity log. Each is
// defined in the engine folder that does the work.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "archive/layout.h"
#include "engine/engine_records.h"

namespace kestrum {

// --- Texts ---

// The eight cells of the item table for one list row, under LIST_HEADINGS:
// id, name, mode, category (empty when absent), human size, first 24 digest
// characters, stored path, updated_at.
std::array<std::string, 8> list_cells(const ListRow& row);

// The detail lines of an item's identity: "System: {name} ({arch}),
// {kind}" (or that the system database does not know it, or that the
// image is not ISO 9660), "Starts: {BIOS and UEFI|BIOS only|UEFI only|no
// El Torito boot entry}" followed by ", from a stick" or "; not from a
// stick (no partition table)", for an ISO 9660 image "Volume: {volume id},
// made {date} by {application}" (each part only when known), and "Disc
// info: {text}" when the image has one. Without a record, the one line
// "System: not identified yet". Any thread.
std::vector<std::string> identity_lines(const std::optional<IdentityRecord>& identity);

// The text after "System: " in identity_lines.
std::string system_text(const std::optional<IdentityRecord>& identity);

// One line of `kestrum drives`: device, size, vendor and model, serial ("-"
// when none) and the mount points of its partitions (comma-separated, "-"
// when none), separated by tabs; then, when `refusal` is given, a tab and it.
std::string drive_line(const Drive& drive, const std::optional<std::string>& refusal = {});

// What is shown before the user confirms a write: "{device}: {model},
// {size}, serial {serial}", then one "  {partition} {label} {size}" line per
// partition ("(no label)" when it has none), lines joined by "\n".
std::string drive_description(const Drive& drive);

// "All data on {device} will be lost. Write {name}? [y/N]"; for several
// drives their devices are joined by ", ".
std::string write_question(const Drive& drive, const std::string& name);
std::string write_question(const std::vector<Drive>& drives, const std::string& name);

// One `kestrum media list` line: name, label, type, free and total size,
// images recorded and when last seen, separated by two spaces.
std::string medium_line(const MediumRecord& medium, std::int64_t images);

// One `kestrum watch list` line: id, URL, how many are kept and when last
// checked, separated by two spaces ("3  https://…/  keep 2  last checked
// {time}", "keep all" without a count, "never checked").
std::string watch_line(const WatchRecord& watch);

// True when `text` is 64 hexadecimal characters, in either case.
bool is_sha256_hex(std::string_view text);

// --- Files ---

// Appends "[%Y-%m-%d %H:%M:%S] {message}\n" (local time now) to the file at
// `log_path` in one write(2) on a descriptor opened with O_APPEND (creating
// the file), then closes it. Throws KestrumError naming the path on failure.
// Any thread; entries from several threads or processes never mix within a
// line.
void append_log_entry(const std::string& log_path, const std::string& message);

// The content of the small file at `path` (a key file). Throws the file
// system's message, "Not a regular file: {path}", or "{path} is larger than
// {MAX_SUMS_BYTES} bytes". Any thread.
std::string read_small_file(const std::string& path);

// Rebuilds the index of the archive at `paths` (whose folders exist) from its
// stored files, needing no open index. A damaged index file is first renamed
// to "{index}.damaged-{UTC time}" (with "_{n}" when taken), its journal beside
// it, never deleted, and "Moved the damaged index to {path}" is logged. Then
// every image in isos (a file whose name ends in ".iso", any case) and every
// container in shards with a readable manifest that no item names becomes an
// item: name, mode, size, parts and split size from the manifest (a whole
// image: its file name, without the "_{n}" the ingest adds to a taken name
// when a checksum file says so, and its size); the digest from the item's
// checksum file when the stored bytes have it, else the checksum file's
// digest and a mismatch, else the digest of the stored bytes; category by
// the category rule; created and updated from the stored file's (the
// manifest's) modification time; no source URL and no original path. Items
// are added in order of those times. A manifest that cannot be read is
// logged ("Cannot read manifest {path}: {reason}") and left out.
// The stored bytes of several items are hashed at once, on hash_workers()
// threads that are joined before this returns; the items are still
// recorded, and the sink and logger called, on the calling thread in the
// order above. A stop requested on `stop` records no further item and throws
// KestrumCancelled within a block; the items recorded before stay.
// `progress` gets Phase::verifying: the bytes hashed so far of all the
// candidates' stored bytes, called from the hashing threads one at a time.
// Throws the file system's or the index's message.
RecoverSummary recover_index(const KestrumPaths& paths, const Logger& logger,
                             const RecoverSink& sink, const CancelToken& stop = {},
                             const ProgressFn& progress = {});

// --- Drives ---

// The drives that `drives` makes a connection to (the machine's when null),
// each with the reason an image may not be written to it while the archive
// lives at `archive_root`, for a listing without an open archive
// (KestrumArchive::drives otherwise). Writes nothing. Throws KestrumError
// when the drives cannot be listed.
std::vector<DriveChoice> list_drives(const DriveSource& drives, const std::string& archive_root);

// --- Media ---

// Reads the file system mounted at `mount_point` (its UUID, label and type by
// libblkid, sizes by statvfs, the drive's model and serial from sysfs). Throws
// KestrumError("Nothing is mounted at {path}") when no file system is
// mounted there, ("Not a removable medium: {path}") when
// what is mounted there is not on a removable, USB or loop device (the
// system's root included), and ("Cannot read the file system on {device}:
// {reason}") when it has no UUID. Any thread.
MountedMedium probe_medium(const std::string& mount_point);

// Where the file system with the UUID of the registered `medium` is mounted
// now, looking only at mounts of removable, USB and loop devices; nullopt
// when it is not mounted. Throws KestrumError("Two mounted file systems carry
// the UUID of {name}: {devices}") when more than one device (a copy of the
// stick, say) carries it, since either could be taken for the other. Any
// thread.
std::optional<MountedMedium> find_medium(const MediumRecord& medium);

// The free and total bytes of the file system at `mount_point` into `medium`.
// Throws KestrumError with the system's message.
void read_medium_sizes(const std::string& mount_point, MediumRecord& medium);

}  // namespace kestrum
