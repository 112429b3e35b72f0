// Compiled for AVX2 (see the build); called only when the processor has it.
#include "redeye/PictureCopy.h"

#if defined(REDEYE_AVX2_LOOPS)
#include <immintrin.h>

namespace redeye::avx2 {

void StreamLines(uint8_t* destination, const uint8_t* source, std::size_t lines) {
  for (std::size_t i = 0; i < lines; ++i, destination += 64, source += 64) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(source));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(source + 32));
    _mm256_stream_si256(reinterpret_cast<__m256i*>(destination), a);
    _mm256_stream_si256(reinterpret_cast<__m256i*>(destination + 32), b);
  }
}

} // namespace redeye::avx2

#else

namespace redeye::avx2 {

// Never called: the AVX2 loops are not active in such a build.
void StreamLines(uint8_t*, const uint8_t*, std::size_t) {}

} // namespace redeye::avx2

#endif
