// The snapshot of the game's log that a report sends: read as the C run time's text mode
// gives it, bounded in size, and taken on a thread of its own while the window comes up.
//
// A log of at most kMaxLogBytes bytes in the file goes out whole, as text mode reads it:
// each CR LF pair as LF, a lone CR as it is, and the text ends before the first Ctrl-Z. A
// longer one (a game that logged an error in a loop can leave gigabytes) is read only at
// its two ends: its first kLogHeadBytes bytes, one marker line
//
//   [crashreporter: 3221225472 bytes of core.log left out here]
//
// and its last bytes, so that the whole is at most kMaxLogBytes. Each end is read in text
// mode, the seams included: a CR LF pair that the head's end cuts in two belongs to the
// head, and one that the tail's start cuts is read as the LF it stands for. The count is of
// the file's bytes between the two ends, which are never read.
//
// Whether a log fits is decided by its length in the file: the length of its text-mode
// reading is known only once all of it has been read, and reading gigabytes is what the
// bound is there to spare the player. For the same reason only the Ctrl-Z bytes that are
// read count: one in the head ends the text there (no marker, no tail, exactly the text
// mode's reading), one in the tail ends the tail there, and one in the part left out is
// never seen, so the tail still goes out after the marker.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "report/text_mode.h"

#ifndef MAX_LOG_BYTES
#error "MAX_LOG_BYTES must be set by the build"
#endif

constexpr std::uint64_t kMaxLogBytes = MAX_LOG_BYTES;
constexpr std::uint64_t kLogHeadBytes = std::uint64_t{1} << 20;
// The head, the marker and a tail of some use must fit; and the snapshot is one block of
// the 32-bit program's memory.
static_assert(kMaxLogBytes >= 2 * kLogHeadBytes && kMaxLogBytes <= (std::uint64_t{1} << 30),
              "MAX_LOG_BYTES must be from 2 MiB to 1 GiB");

// The marker line's fixed parts, around the decimal count of bytes left out. It starts on a
// line of its own: a line break goes before it unless the head's text ends with one.
constexpr char kLogOmissionPrefix[] = "[crashreporter: ";
constexpr char kLogOmissionSuffix[] = " bytes of core.log left out here]\n";

// The snapshot of the file at `path` as described above; empty when the file is missing or
// unreadable. The bounds are the build's; tests give small ones (maxBytes must leave room
// for headBytes, a line break and the marker).
std::string ReadLogSnapshot(const char* path, std::uint64_t maxBytes = kMaxLogBytes,
                            std::uint64_t headBytes = kLogHeadBytes);

// Takes the snapshot of the log at `path` into g_logText on a thread of its own, so that a
// large log is read while the window and the device come up instead of before them. Reads
// it at once when no thread can be made. `path` must stay valid until the snapshot is
// finished.
void StartLogSnapshot(const char* path);

// Waits until a snapshot started above is in g_logText. Does nothing when none is pending,
// so any number of calls are safe; whatever reads g_logText calls it first.
void FinishLogSnapshot();
