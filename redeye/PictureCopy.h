// The correction pass's copy of the whole picture into the destination.
// A large picture is copied with streaming stores, which write whole cache
// lines to memory without reading them first and without pushing the
// caches' contents out; a copy that the caches cannot hold anyway takes
// about two thirds of the time that way.
#ifndef REDEYE_PICTURECOPY_H
#define REDEYE_PICTURECOPY_H

#include <cstddef>
#include <cstdint>

namespace redeye {

// Copies of this many bytes and more stream: below it, source and
// destination together fit a large last-level cache, where ordinary stores
// are faster and leave the result cached for the host.
inline constexpr std::size_t kStreamedCopyFrom = std::size_t{16} << 20;

// True when a copy of `bytes` bytes from source to destination streams:
// at least `streamFrom` bytes, and the two blocks do not overlap.
bool CopyStreams(const uint8_t* destination, const uint8_t* source, std::size_t bytes,
                 std::size_t streamFrom = kStreamedCopyFrom);

// Copies `bytes` bytes, as memcpy does, with streaming stores for the whole
// cache lines of the destination (AVX2 or SSE2 by the active row loops; the
// plain loops copy with memcpy). Every store is complete when it returns.
// REQUIRES: the two blocks do not overlap.
void StreamBytes(uint8_t* destination, const uint8_t* source, std::size_t bytes);

namespace avx2 {
// `lines` 64-byte lines to a destination aligned to 64 bytes, streamed;
// only in builds with the AVX2 loops.
void StreamLines(uint8_t* destination, const uint8_t* source, std::size_t lines);
} // namespace avx2

} // namespace redeye

#endif
