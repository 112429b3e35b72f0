// Row loops of the pupil search that run for every pixel of every attempt:
// the luma, the redness mask and the square maximum and minimum.
// Each is written in plain C++ and for SSE2, which every x86-64 processor
// has; the busiest also for AVX2 (redeye/RegionRowsAvx2.cpp), used when the
// processor has it. All give the same bytes.
#ifndef REDEYE_REGIONROWS_H
#define REDEYE_REGIONROWS_H

#include <cstddef>
#include <cstdint>

namespace redeye {

// Which loops the row functions run. The widest that the build and the
// processor allow is chosen on first use.
enum class RowLoops { kPlain, kSse2, kAvx2 };
RowLoops ActiveRowLoops();
// Later calls, from every thread, run `loops`; false (nothing changes) when
// the build or the processor lacks them. For tests and benchmarks.
bool UseRowLoops(RowLoops loops);

// One pixel's redness terms in one word: red in the top 8 bits and
// green^2 + blue^2 (at most 130050) in the low 17.
inline uint32_t RednessTerms(uint32_t red, uint32_t green, uint32_t blue) {
  return (red << 24) | (green * green + blue * blue);
}

// One row of `count` colour pixels (blue, green, red bytes) into its integer
// luma, (19595 red + 38469 green + 7471 blue) >> 16.
void MeasureLumaRow(const uint8_t* pixels, uint8_t* luma, long count);

// MeasureLumaRow on `rows` rows, row i of the pixels and of the luma at
// their first row + i * their step; the loops chosen once.
void MeasureLumaRows(const uint8_t* pixels, std::ptrdiff_t pixelStep, uint8_t* luma, std::ptrdiff_t lumaStep,
                     long count, long rows);

// For each of `count` colour pixels (blue, green, red bytes): out = keep
// when R^2 >= threshold * (G^2 + B^2 + 1) (the pixel is red), else 0.
// Returns the number of red pixels. The product is exact in double (a
// 32-bit float times a 17-bit integer), and the comparison gives the same
// answer as comparing the double quotient R^2 / (G^2 + B^2 + 1) with the
// threshold. REQUIRES: out overlaps neither pixels nor keep.
int32_t MarkRedPixels(const uint8_t* pixels, const uint8_t* keep, uint8_t* out, long count, float threshold);
// MarkRedPixels on each row of a width by height block (row i of pixels,
// keep and out at their first row + i * their step; a step of 0 repeats a
// row), and the box of the non-zero bytes written: rows *top .. *bottom
// (*top < 0 when none) and columns *left .. *right. Returns the number of
// red pixels. The block saves a pass over out for the box, and the wide
// loops work out what the threshold needs once. With `copy`, each row's
// 3 * width pixel bytes are also copied to copy + i * copyStep (overlapping
// nothing else), as they are read: one pass over the pixels for both.
// With `everyRedAtDouble`, it takes whether every pixel of the block is also
// red at twice the threshold when the threshold is 2^e (0 <= e <= 15), and
// false at any other threshold: from the same pass, the test at a second
// threshold that a pass of its own would cost.
int32_t MarkRedBlock(const uint8_t* pixels, std::ptrdiff_t pixelStep, const uint8_t* keep, std::ptrdiff_t keepStep,
                     uint8_t* out, std::ptrdiff_t outStep, long width, long height, float threshold, long* top,
                     long* bottom, long* left, long* right, uint8_t* copy = nullptr, std::ptrdiff_t copyStep = 0,
                     bool* everyRedAtDouble = nullptr);

// For each of `count` colour pixels: ranks[x] = the number of the `levels`
// (at most 127) thresholds, ascending, at which MarkRedPixels finds the
// pixel red, so it is red at thresholds[k] exactly when ranks[x] > k.
// `thresholds` hold 32-bit float values, ascending; the work is least when
// they are spread evenly from near 0 to the largest.
// REQUIRES: ranks overlaps no pixel.
void RankRedPixels(const uint8_t* pixels, uint8_t* ranks, long count, const double* thresholds, int levels);
// The same on `rows` rows, row i of the pixels at pixels + i * pixelsStep
// and of the ranks at ranks + i * ranksStep; the set-up made once. With
// `present` (levels <= 31), *present takes bit r for each rank r given.
void RankRedPixels(const uint8_t* pixels, std::ptrdiff_t pixelsStep, uint8_t* ranks, std::ptrdiff_t ranksStep,
                   long count, long rows, const double* thresholds, int levels, uint32_t* present = nullptr);

// out = keep when ranks[x] > level (the pixel is red at that threshold),
// else 0; returns the number of red pixels. The same bytes and count as
// MarkRedPixels at the threshold of that level.
// REQUIRES: out overlaps neither ranks nor keep.
int32_t MarkRankedPixels(const uint8_t* ranks, const uint8_t* keep, uint8_t* out, long count, uint8_t level);

// True when a pixel is bright red: red^2 > green^2 + blue^2 + 1 (in integers).
inline bool IsBrightRed(int32_t red, int32_t green, int32_t blue) {
  return red * red > green * green + blue * blue + 1;
}

// The number of `count` colour pixels (blue, green, red bytes) whose mask
// byte is not 0 and which are bright red (IsBrightRed).
int32_t CountBrightRedUnder(const uint8_t* pixels, const uint8_t* mask, long count);

// Bit x set when colour pixel x of `count` (at most 64) is bright red
// (IsBrightRed).
uint64_t BrightRedBits(const uint8_t* pixels, long count);

// For each d < ringCount: tallies[d] += the number of bright red pixels
// among `count` (at most 64) colour pixels whose bit, pixel x at bit
// x + shift (all within the word), is set in rings[d].
void TallyBrightRed(const uint8_t* pixels, long count, int shift, const uint64_t* rings, int ringCount,
                    int32_t* tallies);

// What a red pixel keeps of its luma's edge response, 255 minus the 3 by 3
// Laplacian 8 c - (sum of the eight neighbours) saturated to 0..255, for
// columns begin <= x < end of one row: `up`, `centre` and `down` are the
// luma rows above, at and below it (the edge row repeated at the top and
// bottom of the picture), columns beyond 0 .. width - 1 repeat the edge
// column. Reads luma columns begin - 1 .. end only (within the row).
void KeepFromEdgeRow(const uint8_t* up, const uint8_t* centre, const uint8_t* down, uint8_t* out, long begin,
                     long end, long width);

// KeepFromEdgeRow on rows top .. bottom of a luma image of `height` rows
// (row i at luma + i * lumaStep, the edge row repeated above and below),
// into rows top .. bottom of out (row i at out + i * outStep); the loops
// chosen once. With `marks` (row i at marks + i * marksStep, the same
// columns), each of its bytes there is ANDed with what was made for it, as
// it is made (the marks of red pixels take what they keep).
void KeepFromEdgeRows(const uint8_t* luma, std::ptrdiff_t lumaStep, uint8_t* out, std::ptrdiff_t outStep, long begin,
                      long end, long width, long top, long bottom, long height, uint8_t* marks = nullptr,
                      std::ptrdiff_t marksStep = 0);

// The closing and opening of the pupil search, in place on a width by
// height block of bytes whose row i starts at first + i * step: the maximum
// over the 5 by 5 square, then the minimum over 9 by 9, then the maximum
// over 5 by 5, each square clipped to the block. Worked on two planes of
// the block in `scratch` (CloseAndOpenScratchBytes(width, height) bytes,
// any alignment). Returns false without writing under the plain loops, whose
// caller works the passes one after another over whole planes.
std::size_t CloseAndOpenScratchBytes(long width, long height);
bool CloseAndOpenRows(uint8_t* first, std::ptrdiff_t step, long width, long height, uint8_t* scratch);
// The same from redness ranks (see MarkRankedPixels) into a block of its
// own: the input's row i holds keep where the rank is above `level`, else
// 0, from rows i of ranks and keep (at ranks + i * ranksStep, keep + i *
// keepStep); the result's row i goes to out + i * outStep. The bytes and the
// plain loops' answer are those of MarkRankedPixels and CloseAndOpenRows.
// REQUIRES: level < 127.
bool CloseAndOpenRankedRows(const uint8_t* ranks, std::ptrdiff_t ranksStep, const uint8_t* keep,
                            std::ptrdiff_t keepStep, uint8_t level, uint8_t* out, std::ptrdiff_t outStep, long width,
                            long height, uint8_t* scratch);

// out[x] = max(a[x], b[x]), respectively min, for `count` bytes.
// REQUIRES: out overlaps neither a nor b.
void LargerOf(uint8_t* out, const uint8_t* a, const uint8_t* b, long count);
void SmallerOf(uint8_t* out, const uint8_t* a, const uint8_t* b, long count);

} // namespace redeye

#endif
