// Bytes of heap memory in use by the program, for tests that check that a
// run of operations gives back all it took: the sanitizer allocator's own count
// under AddressSanitizer, glibc's arena figures otherwise.
#ifndef REDEYE_TESTS_HEAP_USAGE_H
#define REDEYE_TESTS_HEAP_USAGE_H

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)
#define REDEYE_HEAP_FROM_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define REDEYE_HEAP_FROM_SANITIZER 1
#endif
#endif

#if defined(REDEYE_HEAP_FROM_SANITIZER)
// From the sanitizer runtime (GCC ships no header declaring it).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#elif defined(__GLIBC__)
#include <malloc.h>
#endif

namespace heap {

// How far InUse() may move without anything being kept: glibc counts the
// blocks held in its per-thread caches as in use; the sanitizer is exact.
#if defined(REDEYE_HEAP_FROM_SANITIZER)
inline constexpr std::size_t kCacheSlack = 0;
#else
inline constexpr std::size_t kCacheSlack = std::size_t{64} << 10;
#endif

inline std::size_t InUse() {
#if defined(REDEYE_HEAP_FROM_SANITIZER)
  return __sanitizer_get_current_allocated_bytes();
#elif defined(__GLIBC__)
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
#else
  return 0;
#endif
}

}  // namespace heap

#endif
