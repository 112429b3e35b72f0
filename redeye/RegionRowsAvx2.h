// The AVX2 row loops of the search, compiled for AVX2 in a file of their own
// and called only when the processor has it (see RowLoops). Each works
// through as many whole rounds as fit from `from` and returns where it
// stopped; the caller finishes the row with its SSE2 or plain loop, which
// give the same bytes.
#ifndef REDEYE_REGIONROWSAVX2_H
#define REDEYE_REGIONROWSAVX2_H

#include <cstddef>
#include <cstdint>

#include "redeye/LabelTable.h"

namespace redeye::avx2 {

// True when this build holds the AVX2 loops (x86-64, GCC or Clang).
bool Built();

// The whole row when count >= 16 (the last round overlapping the one before);
// *first and *last take in the columns of the non-zero bytes written.
long MarkRedPixels(const uint8_t* pixels, const uint8_t* keep, uint8_t* out, long count, float threshold, int32_t* red,
                   long* first, long* last);
// The whole row when count >= 16; `padded` holds -infinity, the `levels`
// thresholds ascending, +infinity. With `sureFrom` and `sureBelow` (24
// floats each, levels <= 23), a rank r guessed from the float quotient is
// taken when sureFrom[r] <= quotient < sureBelow[r]: float bounds that many
// rounding errors inside thresholds r - 1 and r (see RankRedPixels). With
// `present`, bit r of it is set for each rank r given (levels <= 31).
// With `evenly` as well (the thresholds spread evenly: every
// padded[k] * float(scale) within kEvenlyMargin - 24 * 2^-22 of k), a
// rank is guessed as the whole part of u = quotient * float(scale) (at
// most levels + 1/2), and taken when u's fraction lies at least
// kEvenlyMargin from 1 and, unless the guess is 0, from 0: no look-ups.
inline constexpr float kEvenlyMargin = 1.0f / 65536;
long RankRedPixels(const uint8_t* pixels, uint8_t* ranks, long count, const double* padded, int levels,
                   double scale, const float* sureFrom, const float* sureBelow, bool evenly, uint32_t* present);
// The whole block (see redeye::MarkRedBlock) when width >= 16, adding its
// red pixels to *red; false without writing otherwise.
// With `copy`, the rows are copied there too, and with `everyRedAtDouble`
// it is set (see redeye::MarkRedBlock).
bool MarkRedBlock(const uint8_t* pixels, std::ptrdiff_t pixelStep, const uint8_t* keep, std::ptrdiff_t keepStep,
                  uint8_t* out, std::ptrdiff_t outStep, long width, long height, float threshold, int32_t* red,
                  long* top, long* bottom, long* left, long* right, uint8_t* copy, std::ptrdiff_t copyStep,
                  bool* everyRedAtDouble);
// The whole row when count >= 32.
long MarkRankedPixels(const uint8_t* ranks, const uint8_t* keep, uint8_t* out, long count, uint8_t level,
                      int32_t* red);
// The whole row: the last bytes are one more vector ending at count when
// count >= 32; returns 0 without writing when count < 32.
long PickEach(uint8_t* out, const uint8_t* a, const uint8_t* b, long count, bool larger);

// The closing and opening of the search (see CloseAndOpenRows) with
// 32-byte lanes; false when this build has no AVX2 loops.
bool CloseAndOpenRows(uint8_t* first, std::ptrdiff_t step, long width, long height, uint8_t* scratch);
bool CloseAndOpenRankedRows(const uint8_t* ranks, std::ptrdiff_t ranksStep, const uint8_t* keep,
                            std::ptrdiff_t keepStep, uint8_t level, uint8_t* out, std::ptrdiff_t outStep, long width,
                            long height, uint8_t* scratch);

// One run of the labelling pass with AVX2 rounds (see LabelRun in
// redeye/LabelRuns.h): from the current pixel x to the first column after
// it that is 0, or last + 1; returns where the run ended.
long LabelRun(uint8_t* row, uint8_t* below, long x, long last, labelling::LabelTable& table);
// The labelling's rows where every table entry is 0 and no label is given
// out, with AVX2 rounds (see FillDeadRows in redeye/LabelRuns.h); returns
// the rows worked.
long FillDeadRows(uint8_t* first, std::ptrdiff_t step, long rows, long from, long last);
// The labelling's last pass with AVX2 rounds (see KeepLabels in
// redeye/LabelRuns.h); returns the bytes kept.
int32_t KeepLabels(uint8_t* first, std::ptrdiff_t step, long rows, long x, long end, const uint8_t* labels,
                   int listed);

// The chroma reduction's constants, each the 32-bit float ReduceChroma uses
// widened to double.
struct ChromaConstants {
  double lumaBlue, lumaGreen, lumaRed;
  double half, greenInCb, redInCb, greenInCr, blueInCr;
  double maskScale, chromaFactor;
  double redFromCr, greenFromCb, greenFromCr, blueFromCb, outputScale;
};
// The chroma reduction of the pixels (blue, green, red) first .. end - 1 of
// one row of `width` whose mask byte is not 0, the same arithmetic in the
// same order as one pixel alone, four pixels a lane set; each sixteen is
// written whole, pixels under 0 with the bytes they had (fours all under 0
// and sixteen under 255 take less work). The last few pixels are a round
// placed within the row, the pixels beyond them taken as under 0, or in a
// padded copy when the row is narrower than sixteen. Returns end.
long ReduceChromaRow(uint8_t* row, const uint8_t* mask, long width, long first, long end, const ChromaConstants& k);

// The whole row when count >= 16 (the last round overlapping the one before).
long MeasureLumaRow(const uint8_t* pixels, uint8_t* luma, long count);
// Columns x .. end - 1 when there are at least 16 (the last round
// overlapping; the first and last columns of the row too); returns where
// it stopped. With `marks`, those columns of it are ANDed with the result.
long KeepFromEdgeRow(const uint8_t* up, const uint8_t* centre, const uint8_t* down, uint8_t* out, long x, long end,
                     long width, uint8_t* marks = nullptr);

// redeye::KeepFromEdgeRows on the block when the span holds at least 16
// columns (false, nothing written, when not): sixteen columns at a time down
// the rows, where KeepFromEdgeRow puts its rounds.
bool KeepFromEdgeBlock(const uint8_t* luma, std::ptrdiff_t lumaStep, uint8_t* out, std::ptrdiff_t outStep, long begin,
                       long end, long width, long top, long bottom, long height, uint8_t* marks,
                       std::ptrdiff_t marksStep);

// All `count` (16 to 64) pixels' bits of redeye::BrightRedBits.
uint64_t BrightRedBits(const uint8_t* pixels, long count);
// redeye::TallyBrightRed for 16 to 64 pixels, a processor popcount a ring.
void TallyBrightRed(const uint8_t* pixels, long count, int shift, const uint64_t* rings, int ringCount,
                    int32_t* tallies);

} // namespace redeye::avx2

#endif
