#include "redeye/PictureCopy.h"

#include <cstring>
#include <functional>

#include "host/Sse2.h"
#include "redeye/RegionRows.h"

namespace redeye {

namespace {

constexpr std::size_t kLine = 64;

#if REDEYE_SSE2
void StreamLinesSse2(uint8_t* destination, const uint8_t* source, std::size_t lines) {
  for (std::size_t i = 0; i < lines; ++i, destination += kLine, source += kLine) {
    // Asked for ahead without a place in the outer caches: read once.
    _mm_prefetch(reinterpret_cast<const char*>(source) + 8 * kLine, _MM_HINT_NTA);
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + 16));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + 32));
    const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + 48));
    _mm_stream_si128(reinterpret_cast<__m128i*>(destination), a);
    _mm_stream_si128(reinterpret_cast<__m128i*>(destination + 16), b);
    _mm_stream_si128(reinterpret_cast<__m128i*>(destination + 32), c);
    _mm_stream_si128(reinterpret_cast<__m128i*>(destination + 48), d);
  }
}
#endif

} // namespace

bool CopyStreams(const uint8_t* destination, const uint8_t* source, std::size_t bytes, std::size_t streamFrom) {
  if (bytes == 0 || bytes < streamFrom) return false;
  // Compared as addresses: the blocks may belong to different allocations.
  const std::less<const uint8_t*> before;
  return !before(source, destination + bytes) || !before(destination, source + bytes);
}

void StreamBytes(uint8_t* destination, const uint8_t* source, std::size_t bytes) {
#if REDEYE_SSE2
  const RowLoops loops = ActiveRowLoops();
#else
  const RowLoops loops = RowLoops::kPlain;
#endif
  // Lines written in part are left to ordinary stores: a partial streamed
  // line costs a read of memory after all.
  const std::size_t head = (kLine - reinterpret_cast<uintptr_t>(destination) % kLine) % kLine;
  if (loops == RowLoops::kPlain || bytes < head + kLine) {
    std::memcpy(destination, source, bytes);
    return;
  }
  std::memcpy(destination, source, head);
  const std::size_t lines = (bytes - head) / kLine;
  if (loops == RowLoops::kAvx2) {
    avx2::StreamLines(destination + head, source + head, lines);
  } else {
#if REDEYE_SSE2
    StreamLinesSse2(destination + head, source + head, lines);
#endif
  }
  const std::size_t done = head + lines * kLine;
  std::memcpy(destination + done, source + done, bytes - done);
#if REDEYE_SSE2
  // Streamed stores are weakly ordered: all of them land before any later store.
  _mm_sfence();
#endif
}

} // namespace redeye
