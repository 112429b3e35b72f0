// The first and last non-zero byte of a row: the blur and the chroma
// reduction pass the zero parts of a mask this way.
#ifndef REDEYE_HOST_ROWSPAN_H
#define REDEYE_HOST_ROWSPAN_H

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "host/Sse2.h"

namespace host {

// First and last index of a non-zero byte among `size`; false when all are 0.
inline bool NonZeroSpan(const unsigned char* bytes, std::size_t size, std::size_t* first, std::size_t* last) {
#if REDEYE_SSE2
  if (size >= 16) {
    // Sixteen bytes a step from either end, the last step overlapping.
    const __m128i zero = _mm_setzero_si128();
    auto nonZero = [&](std::size_t at) {
      const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + at));
      return ~static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(chunk, zero))) & 0xffffu;
    };
    std::size_t at = 0;
    unsigned bits = 0;
    for (;;) {
      if (at > size - 16) at = size - 16;
      bits = nonZero(at);
      if (bits != 0) break;
      if (at == size - 16) return false;
      at += 16;
    }
    *first = at + static_cast<std::size_t>(std::countr_zero(bits));
    at = size - 16;
    for (;;) {
      bits = nonZero(at);
      if (bits != 0) break;
      at = at >= 16 ? at - 16 : 0;
    }
    *last = at + 31 - static_cast<std::size_t>(std::countl_zero(bits));
    return true;
  }
#endif
  std::size_t begin = 0;
  while (begin + 8 <= size) {
    std::uint64_t word;
    std::memcpy(&word, bytes + begin, sizeof word);
    if (word != 0) break;
    begin += 8;
  }
  while (begin < size && bytes[begin] == 0) ++begin;
  if (begin == size) return false;
  std::size_t end = size;
  while (end >= begin + 8) {
    std::uint64_t word;
    std::memcpy(&word, bytes + end - 8, sizeof word);
    if (word != 0) break;
    end -= 8;
  }
  while (bytes[end - 1] == 0) --end;
  *first = begin;
  *last = end - 1;
  return true;
}

}  // namespace host

#endif
