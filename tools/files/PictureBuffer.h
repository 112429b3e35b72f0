// Whole-picture buffers (68 MB for a 24 MP photo). Filling one costs more in
// page faults than in writing: with 4 KiB pages, half the time of a JPEG save.
// The buffer is therefore asked for with huge pages, where the system offers
// them on request (a hint; nothing changes where it does not).
#ifndef REDEYE_TOOLS_FILES_PICTUREBUFFER_H
#define REDEYE_TOOLS_FILES_PICTUREBUFFER_H

#include <cstddef>
#include <cstdint>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace redeye::tool {

// `pixels` becomes `bytes` zero bytes.
inline void AssignZeroedPicture(std::vector<uint8_t>& pixels, size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr size_t kLarge = size_t{8} << 20;
  if (bytes >= kLarge && pixels.capacity() < bytes) {
    std::vector<uint8_t>().swap(pixels);
    pixels.reserve(bytes);  // not yet touched: the hint applies to every page
    const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    const uintptr_t start = (reinterpret_cast<uintptr_t>(pixels.data()) + page - 1) / page * page;
    const uintptr_t end = reinterpret_cast<uintptr_t>(pixels.data()) + bytes;
    if (end > start) madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
  }
#endif
  pixels.assign(bytes, 0);
}

}  // namespace redeye::tool

#endif
