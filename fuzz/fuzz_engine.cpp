// The engine's fast paths against its plain steps (tests/plain_steps.h) on
// regions and pictures of fuzzer-chosen content: flat colours, grey, all red,
// discs, wedges, many small blobs, noise and raw pixel bytes, sizes from 1 by
// 1 to 120 by 120, seeds anywhere, both storage orders.
//
// Checks, under every kind of row loops the machine runs: the pupil search
// gives the plain search's answer, mask and per-attempt area, outline length
// and circularity (and, when its refused mask may be anything, the same
// answer and attempts); the correction pass gives the plain pass's bytes and
// result for one to five eyes (overlapping, repeated, outside), with buffers
// apart and with one buffer, with the blur's 16-bit path and its general one;
// and the steps (selection, outline, blur, recolouring, ellipse) and the
// search's row functions alone on bytes of any value.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/xorshift.h"
#include "host/EffectImage.h"
#include "host/Gdi.h"
#include "host/Image.h"
#include "redeye/CorrectEye.h"
#include "redeye/FindPupilComponent.h"
#include "redeye/MeasureContourLength.h"
#include "redeye/ReduceChroma.h"
#include "redeye/RegionRows.h"
#include "redeye/SearchPupilMask.h"
#include "tests/plain_steps.h"
#include "tests/row_loops.h"

namespace {

// Shared label that Mismatch and SamePlane print to tell which check was running. Each check sets
// it before its own comparisons, and a group that forgets to would report the label of the group
// before it. It only points to string literals, so nothing is freed.
const char* gWhere = "";

// Ends the process with abort, which the fuzzer records as a finding together with the input.
// Since it does not return, callers may rely on a checked condition afterwards, as SamePlane does
// with the sizes.
[[noreturn]] void Mismatch(const char* what, long a, long b) {
  std::fprintf(stderr, "fuzz_engine: %s: %s (%ld against the plain %ld)\n", gWhere, what, a, b);
  std::abort();
}

// Compares whole numbers only. Callers pass floats as their bit patterns, so a difference in the
// last place or in the sign of zero counts, and split 64-bit values into halves, because long has
// 32 bits on some platforms.
void Same(const char* what, long value, long expected) {
  if (value != expected) Mismatch(what, value, expected);
}

// The sizes are compared first, and a difference aborts there, so indexing expected by value's
// length stays in range. The byte position is printed separately because Mismatch has room for the
// two values only.
void SamePlane(const char* what, const std::vector<uint8_t>& value, const std::vector<uint8_t>& expected) {
  Same(what, static_cast<long>(value.size()), static_cast<long>(expected.size()));
  for (std::size_t i = 0; i < value.size(); ++i)
    if (value[i] != expected[i]) {
      std::fprintf(stderr, "fuzz_engine: %s: first difference at byte %zu\n", gWhere, i);
      Mismatch(what, value[i], expected[i]);
    }
}

// Three single bytes without padding, in the order a 24-bit pixel is stored, so that the painters
// can copy one straight into a picture with a memcpy of 3 bytes.
struct Bgr {
  uint8_t blue, green, red;
};

// The colours whose redness ratio is exactly 1, 2, 3 or 4 (the thresholds a
// pixel can tie with), or one square of red away from it.
const std::vector<Bgr>& Ties() {
  // Built on first use and kept for the life of the process. The contents do not depend on the
  // input, so an index drawn from the input picks the same colour when a saved input is run again.
  static const std::vector<Bgr> ties = [] {
    std::vector<Bgr> found;
    // Blue moves in steps of 1 to 5, depending on green and red, which thins the table without
    // favouring one residue. It cannot end up empty: ratio 1 with red 1, green 0 and blue 0 is
    // already a tie, so taking size() - 1 as the last index is valid.
    for (int ratio = 1; ratio <= 4; ++ratio)
      for (int red = 1; red < 256; ++red)
        for (int green = 0; green < 256; ++green)
          for (int blue = 0; blue < 256; blue += 1 + (green + red) % 5) {
            // The +1 is the one in the redness formula. Red 2 with green and blue 0 at ratio 4
            // gives 4 - 4 * 1 = 0, an exact tie; a gap of 1 or -1 lies just to one side of it.
            const int gap = red * red - ratio * (green * green + blue * blue + 1);
            if (gap >= -1 && gap <= 1)
              found.push_back({static_cast<uint8_t>(blue), static_cast<uint8_t>(green), static_cast<uint8_t>(red)});
          }
    return found;
  }();
  return ties;
}

// Kinds 6 and 7 both fall to the default, a colour of any three bytes. Once the input is used up
// the draws return their lowest value, so the kind is 0 and the colour black. The braced lists are
// evaluated left to right, which keeps the order of the draws fixed.
Bgr ConsumeColour(FuzzedDataProvider& input) {
  switch (input.ConsumeIntegralInRange<int>(0, 7)) {
    case 0: {  // grey
      const uint8_t level = input.ConsumeIntegral<uint8_t>();
      return {level, level, level};
    }
    case 1:  // deep red: red at every threshold
      return {input.ConsumeIntegralInRange<uint8_t>(0, 60), input.ConsumeIntegralInRange<uint8_t>(0, 60),
              input.ConsumeIntegralInRange<uint8_t>(150, 255)};
    case 2: {  // near a threshold: red about 1.4 times green and blue
      // With low = 100, blue is 100, green 75 to 100 and red 150 to 200. The ratio of squares then
      // runs from 22500 / 20001, about 1.12, to 40000 / 15626, about 2.56.
      const uint8_t low = input.ConsumeIntegralInRange<uint8_t>(20, 150);
      const int red = std::min(255, low * 2 - input.ConsumeIntegralInRange<int>(0, low / 2));
      return {low, static_cast<uint8_t>(low - input.ConsumeIntegralInRange<int>(0, low / 4)),
              static_cast<uint8_t>(red)};
    }
    case 3:  // skin
      return {input.ConsumeIntegralInRange<uint8_t>(90, 170), input.ConsumeIntegralInRange<uint8_t>(120, 190),
              input.ConsumeIntegralInRange<uint8_t>(170, 240)};
    case 4:  // a tie with a threshold, or next to one
      return Ties()[input.ConsumeIntegralInRange<std::size_t>(0, Ties().size() - 1)];
    // Green and blue are halved to at most 127 so that the red that ties with them more often fits
    // in a byte; the clamp below handles the rest. For green and blue 60 and a threshold of 2, the
    // root of 2 * 7201 rounds to 120: red 120 (14400) just misses 14402, and 121 (14641) passes.
    case 5: {  // red just at some attempt's threshold, give or take one
      const int green = input.ConsumeIntegral<uint8_t>() / 2, blue = input.ConsumeIntegral<uint8_t>() / 2;
      const double threshold = plain::Threshold(input.ConsumeIntegralInRange<int>(0, 19));
      const int red = static_cast<int>(std::lround(std::sqrt(threshold * (green * green + blue * blue + 1)))) +
                      input.ConsumeIntegralInRange<int>(-1, 1);
      return {static_cast<uint8_t>(blue), static_cast<uint8_t>(green), static_cast<uint8_t>(std::clamp(red, 0, 255))};
    }
    default:
      return {input.ConsumeIntegral<uint8_t>(), input.ConsumeIntegral<uint8_t>(), input.ConsumeIntegral<uint8_t>()};
  }
}

// Paints width by height pixels into `at(x, y)` (three bytes, blue first).
// The first shape's centre goes to *shapeX, *shapeY (the middle when none),
// clamped to the picture.
template <typename At>
void Paint(FuzzedDataProvider& input, long width, long height, At at, long* shapeX, long* shapeY) {
  *shapeX = width / 2;
  *shapeY = height / 2;
  // The background covers each pixel before any shape is drawn, so nothing the buffer held earlier
  // shows through, and a picture with no shapes is one flat colour.
  const Bgr background = ConsumeColour(input);
  for (long y = 0; y < height; ++y)
    for (long x = 0; x < width; ++x) std::memcpy(at(x, y), &background, 3);
  // Shapes are drawn in turn and later ones cover earlier ones, so the centre reported for the
  // first shape may end up under another. With the input used up the count is 0.
  const int shapes = input.ConsumeIntegralInRange<int>(0, 6);
  for (int s = 0; s < shapes; ++s) {
    // Kind 0 is a disc, 1 a ring, 2 wedges, 3 a grid of blobs, 4 a rectangle, and 5 to 7 an eye,
    // which makes eyes the most frequent. The centre's range depends on the kind, so the kind has
    // to be drawn first.
    const int kind = input.ConsumeIntegralInRange<int>(0, 7);
    // An eye lies well inside, so that its pupil can pass the frame.
    const long cx = kind >= 5 ? input.ConsumeIntegralInRange<long>(width / 4, width - 1 - width / 4)
                              : input.ConsumeIntegralInRange<long>(-4, width + 4);
    // For an eye the range holds at least one value even at the smallest sizes: height 1 gives 0
    // to 0 and height 4 gives 1 to 2. That matters because the provider aborts on a range whose
    // lower end exceeds its upper one. Other kinds may have a centre up to 4 pixels outside.
    const long cy = kind >= 5 ? input.ConsumeIntegralInRange<long>(height / 4, height - 1 - height / 4)
                              : input.ConsumeIntegralInRange<long>(-4, height + 4);
    const Bgr colour = ConsumeColour(input);
    // Only the first shape reports its centre, which the callers use as a seed or an eye position.
    // The clamp is needed because the centre may lie outside the picture, while a seed has to be a
    // pixel of it.
    if (s == 0) {
      *shapeX = std::clamp(cx, 0L, width - 1);
      *shapeY = std::clamp(cy, 0L, height - 1);
    }
    if (kind <= 1) {  // disc, or ring
      const long radius = input.ConsumeIntegralInRange<long>(0, 45);
      const long hole = kind == 1 ? input.ConsumeIntegralInRange<long>(0, radius) : -1;
      // The square around the centre is cut to the picture before the loops, because `at` turns
      // coordinates into an address without checking them. A shape wholly outside gives loops that
      // do not run.
      for (long y = std::max(0L, cy - radius); y <= std::min(height - 1, cy + radius); ++y)
        for (long x = std::max(0L, cx - radius); x <= std::min(width - 1, cx + radius); ++x) {
          const long d = (x - cx) * (x - cx) + (y - cy) * (y - cy);
          if (d <= radius * radius && d > hole * hole) std::memcpy(at(x, y), &colour, 3);
        }
    } else if (kind == 2) {  // wedges about the centre: every other eighth of the turn
      const int phase = input.ConsumeIntegralInRange<int>(0, 7);
      for (long y = 0; y < height; ++y)
        for (long x = 0; x < width; ++x) {
          const long dx = x - cx, dy = y - cy;
          const int octant = (dy < 0) * 4 + ((dx < 0) != (dy < 0)) * 2 + (std::labs(dx) < std::labs(dy));
          if ((octant + phase) % 2 == 0) std::memcpy(at(x, y), &colour, 3);
        }
    } else if (kind == 3) {  // many small blobs on a grid
      // A radius of 1 makes blobs 3 pixels wide, so steps of 2 and 3 let them merge into a solid
      // area, and from step 4 on they stay apart.
      const long step = input.ConsumeIntegralInRange<long>(2, 6);
      const long radius = input.ConsumeIntegralInRange<long>(0, 1);
      // The remainder keeps the sign of cy, so the first row of blobs can start above the picture.
      // With cy = -4 and step 3 it starts at -1: a radius of 1 still paints row 0, and a radius of
      // 0 paints nothing there. The bounds on ny and nx cut off the part outside.
      for (long y = cy % step; y < height; y += step)
        for (long x = cx % step; x < width; x += step)
          for (long ny = std::max(0L, y - radius); ny <= std::min(height - 1, y + radius); ++ny)
            for (long nx = std::max(0L, x - radius); nx <= std::min(width - 1, x + radius); ++nx)
              if (nx >= 0 && ny >= 0) std::memcpy(at(nx, ny), &colour, 3);
    } else if (kind >= 5) {  // an eye: a red pupil in an iris of the colour
      // Pupils narrower than the opening's square vanish from every mask.
      const long pupil = input.ConsumeIntegralInRange<long>(1, std::max(3L, std::min(width, height) / 3));
      // The iris is at least as wide as the pupil. When 0 is added there is no ring at all, and
      // the red disc borders directly on whatever was painted before.
      const long iris = pupil + input.ConsumeIntegralInRange<long>(0, 12);
      const Bgr red{input.ConsumeIntegralInRange<uint8_t>(0, 90), input.ConsumeIntegralInRange<uint8_t>(0, 90),
                    input.ConsumeIntegralInRange<uint8_t>(140, 255)};
      for (long y = std::max(0L, cy - iris); y <= std::min(height - 1, cy + iris); ++y)
        for (long x = std::max(0L, cx - iris); x <= std::min(width - 1, cx + iris); ++x) {
          const long d = (x - cx) * (x - cx) + (y - cy) * (y - cy);
          if (d <= pupil * pupil) std::memcpy(at(x, y), &red, 3);
          else if (d <= iris * iris) std::memcpy(at(x, y), &colour, 3);
        }
    } else {  // a rectangle
      // Here the centre serves as the top left corner. A rectangle starting at -4 with a width of
      // 3 would end before column 0, and its loop does not run.
      const long w = input.ConsumeIntegralInRange<long>(1, 40), h = input.ConsumeIntegralInRange<long>(1, 40);
      for (long y = std::max(0L, cy); y < std::min(height, cy + h); ++y)
        for (long x = std::max(0L, cx); x < std::min(width, cx + w); ++x) std::memcpy(at(x, y), &colour, 3);
    }
  }
  // Mostly grain a pupil survives; now and then noise that breaks every mask.
  const int grain = input.ConsumeIntegralInRange<int>(0, 3);
  // Grain 0 leaves the flat colours as they are, 1 and 2 give an amplitude of up to 10, and 3 one
  // of 11 to 80. The amplitude is drawn even for small pictures, so the use of the input does not
  // depend on the size.
  const int noise = grain == 0  ? 0
                    : grain < 3 ? input.ConsumeIntegralInRange<int>(1, 10)
                                : input.ConsumeIntegralInRange<int>(11, 80);
  // Four bytes of input seed the noise of the whole picture, which leaves the rest of the input
  // for later choices and makes the noise repeat exactly when the input is run again.
  fuzzing::Xorshift32 next(input.ConsumeIntegral<uint32_t>());
  if (noise != 0)
    for (long y = 0; y < height; ++y)
      for (long x = 0; x < width; ++x) {
        // With noise 10 the remainder is 0 to 20, so each channel moves by -10 to 10. The sum is
        // formed in int and clamped, since wrapping in a byte would turn a bright pixel dark.
        uint8_t* pixel = at(x, y);
        for (int c = 0; c < 3; ++c)
          pixel[c] = static_cast<uint8_t>(std::clamp(int{pixel[c]} + int(next() % (2 * noise + 1)) - noise, 0, 255));
      }
}

// Then pixels of any value, each at a place of its own choosing: last, so
// that a short input runs out here and not in the choices before.
template <typename At>
void PaintRaw(FuzzedDataProvider& input, long width, long height, At at) {
  // Half of the inputs get at most 4 raw pixels, which leaves the drawn shapes nearly intact; the
  // other half may get up to 255 of them.
  const int raws =
      input.ConsumeBool() ? input.ConsumeIntegralInRange<int>(0, 4) : input.ConsumeIntegralInRange<int>(0, 255);
  // One turn uses up to 5 bytes: at most two for the place, as the largest picture painted here
  // has 14400 pixels, and three for the colour. Stopping below 5 keeps a used-up input from
  // painting black pixels at place 0.
  for (int raw = raws; raw > 0 && input.remaining_bytes() >= 5; --raw) {
    // A single number picks the pixel, so column and row come from one draw: in a picture 120
    // wide, place 250 is column 10 of row 2. Places may repeat, and the last colour then stands.
    const long place = input.ConsumeIntegralInRange<long>(0, width * height - 1);
    const Bgr colour{input.ConsumeIntegral<uint8_t>(), input.ConsumeIntegral<uint8_t>(),
                     input.ConsumeIntegral<uint8_t>()};
    std::memcpy(at(place % width, place / width), &colour, 3);
  }
}

// One kind in ten gives a side of 1 to 8, where windows and borders overlap, seven give 9 to 70,
// and two give 71 to 120. A used-up input gives 1.
long ConsumeSide(FuzzedDataProvider& input) {
  const int kind = input.ConsumeIntegralInRange<int>(0, 9);
  if (kind == 0) return input.ConsumeIntegralInRange<long>(1, 8);
  if (kind < 8) return input.ConsumeIntegralInRange<long>(9, 70);
  return input.ConsumeIntegralInRange<long>(71, 120);
}

// Collects an 8-bit image row by row through GetLine, without row padding, so that it can be
// compared with a plain plane whichever way the image is stored. It copies one byte per pixel and
// so does not suit a colour image.
std::vector<uint8_t> Rows(host::TImage& image) {
  std::vector<uint8_t> rows;
  for (long row = 0; row < image.GetHeight(); ++row) {
    const uint8_t* line = image.GetLine(row);
    rows.insert(rows.end(), line, line + image.GetWidth());
  }
  return rows;
}

// Draws one picture and one seed, runs the plain search once, then repeats the engine's search for
// each kind of loops and both treatments of a refused mask. All input is read before these loops,
// so each repetition sees the same picture and is held to the same answer.
void CheckSearch(FuzzedDataProvider& input) {
  const long width = std::min(100L, ConsumeSide(input)), height = std::min(100L, ConsumeSide(input));
  const bool topDown = input.ConsumeBool();
  // Working copy of the picture, top row first and without padding, so a row takes exactly 3 *
  // width bytes. The plain search reads it directly, and the engine's images are filled from it.
  std::vector<uint8_t> pixels(static_cast<std::size_t>(3 * width * height));
  long seedX = 0, seedY = 0;
  Paint(
      input, width, height, [&](long x, long y) { return &pixels[plain::Index(3 * x, y, 3 * width)]; }, &seedX, &seedY);
  // Mostly on the first shape, where a pupil can be found (also when the
  // input has run out); else anywhere.
  if (input.ConsumeIntegralInRange<int>(0, 3) == 3) {
    // An independent seed may land on the background or on a shape's edge, which reaches the cases
    // where nothing is found around it.
    seedX = input.ConsumeIntegralInRange<long>(0, width - 1);
    seedY = input.ConsumeIntegralInRange<long>(0, height - 1);
  }
  PaintRaw(input, width, height, [&](long x, long y) { return &pixels[plain::Index(3 * x, y, 3 * width)]; });

  // A negative height asks for top-down storage. GetLine is called with the picture row in both
  // orders, so the same copy loop serves both.
  host::TImage colour;
  colour.Create(width, topDown ? -height : height, 24);
  for (long row = 0; row < height; ++row)
    std::memcpy(colour.GetLine(row), &pixels[plain::Index(0, row, 3 * width)], static_cast<std::size_t>(3 * width));
  // The plain search gets its pixels top row first in either case, so it has to be told separately
  // which way the engine's images are stored.
  const plain::SearchResult expected = plain::Search(pixels.data(), width, height, seedX, seedY, !topDown);

  for (const redeye::RowLoops kind : rowloops::Available()) {
    // Has to be a named local: it holds the chosen kind of loops until the end of this turn, and a
    // temporary would be gone before the search runs.
    const rowloops::Using use(kind);
    for (const auto refused : {redeye::RefusedMask::kLastAttempt, redeye::RefusedMask::kAnything}) {
      gWhere = kind == redeye::RowLoops::kPlain  ? "search, plain loops"
               : kind == redeye::RowLoops::kSse2 ? "search, SSE2 loops"
                                                 : "search, AVX2 loops";
      // Mask and report are made anew for each run, so that one run's marks or attempts cannot
      // pass for the next one's.
      host::TImage mask;
      mask.Create(width, topDown ? -height : height, 8);
      redeye::SearchReport report;
      // Leaving the caller's mask to it, the search also fills a colour
      // image whose pixels are not set yet from the rows, as the pass has it do.
      const bool unfilled = refused == redeye::RefusedMask::kAnything;
      // Created without setting its pixels, so the search has to write each row from `rows` before
      // it relies on it. The rows are given top first with a positive step of 3 * width, even when
      // the image is stored bottom-up.
      host::TImage fresh;
      fresh.Create(width, topDown ? -height : height, 24, host::TImage::UnsetPixels{});
      const redeye::ColourRows rows{pixels.data(), static_cast<std::ptrdiff_t>(3 * width)};
      const bool accepted =
          unfilled ? redeye::SearchPupilMask(fresh, mask, static_cast<int32_t>(seedX), static_cast<int32_t>(seedY),
                                             &report, refused, &rows)
                   : redeye::SearchPupilMask(colour, mask, static_cast<int32_t>(seedX), static_cast<int32_t>(seedY),
                                             &report, refused);
      // Compared whether or not the search accepted the seed: the filled colour rows must equal
      // the source on a refusal too.
      for (long row = 0; row < height && unfilled; ++row)
        if (std::memcmp(fresh.GetLine(row), &pixels[plain::Index(0, row, 3 * width)],
                        static_cast<std::size_t>(3 * width)) != 0)
          Mismatch("the colour rows the search filled in", 0, row);
      Same("answer", accepted, expected.accepted);
      // Has to come before the loop below, which indexes the plain attempts by the engine's count;
      // a larger count aborts here instead of reading past the end.
      Same("attempts tried", report.attemptsTried, static_cast<long>(expected.attempts.size()));
      for (int k = 0; k < report.attemptsTried; ++k) {
        const plain::Attempt& want = expected.attempts[static_cast<std::size_t>(k)];
        const redeye::AttemptReport& got = report.attempts[k];
        // Compared as bits, as are length and circularity: the fast paths must give the same
        // rounding as the plain steps, not merely a close value. A tolerance would hide a changed
        // order of operations.
        Same("attempt's threshold", std::bit_cast<uint32_t>(got.threshold), std::bit_cast<uint32_t>(want.threshold));
        Same("attempt's area", got.area, want.area);
        Same("attempt's outline length", std::bit_cast<uint32_t>(got.contourLength),
             std::bit_cast<uint32_t>(want.length));
        // Circularity is a double, so its 64 bits are compared in two halves that each fit the
        // long of Same. The values printed on a mismatch are these halves, not the circularity.
        Same("attempt's circularity differs (bits' low half)",
             static_cast<long>(std::bit_cast<uint64_t>(got.circularity) & 0xffffffffu),
             static_cast<long>(std::bit_cast<uint64_t>(want.q) & 0xffffffffu));
        Same("attempt's circularity differs (bits' high half)",
             static_cast<long>(std::bit_cast<uint64_t>(got.circularity) >> 32),
             static_cast<long>(std::bit_cast<uint64_t>(want.q) >> 32));
      }
      // A refused search told that its mask may be anything leaves no defined mask, so only its
      // answer and attempts are checked. In the other three cases the mask has to match byte for
      // byte.
      if (accepted || refused == redeye::RefusedMask::kLastAttempt) SamePlane("mask", Rows(mask), expected.mask);
    }
  }
}

// Builds a padded bottom-up picture and a list of eyes, runs the plain pass once, then the
// engine's pass for each kind of loops and each blur path. Later eyes work on what earlier ones
// left, so the order of the points is part of the case.
void CheckPass(FuzzedDataProvider& input) {
  const int32_t width = static_cast<int32_t>(ConsumeSide(input));
  const int32_t height = static_cast<int32_t>(ConsumeSide(input));
  // Rows are padded to a multiple of four bytes: a width of 5 needs 15 bytes and takes 16. Only
  // widths divisible by four have no padding.
  const uint32_t stride = redeye::PackedDibStride(width);
  std::vector<uint8_t> source(static_cast<std::size_t>(stride) * static_cast<std::size_t>(height));
  long shapeX = 0, shapeY = 0;
  Paint(
      input, width, height,
      [&](long x, long y) {
        // The buffer holds the bottom row first, so picture row 0 is the last stored row. The raw
        // pixels further down use the same formula, and both must agree for the coordinates to
        // mean the same.
        return &source[static_cast<std::size_t>(height - 1 - y) * stride + 3 * static_cast<std::size_t>(x)];
      },
      &shapeX, &shapeY);
  std::vector<redeye::EyePoint> points(input.ConsumeIntegralInRange<std::size_t>(1, 5));
  for (std::size_t i = 0; i < points.size(); ++i) {
    redeye::EyePoint& point = points[i];
    switch (input.ConsumeIntegralInRange<int>(0, 5)) {
      case 0:  // the eye before, again
        // The first eye has no predecessor and falls back to the middle of the picture.
        point = i > 0 ? points[i - 1] : redeye::EyePoint{0.5f, 0.5f, 0.0f};
        break;
      case 1:  // near the eye before: overlapping regions
        point = i > 0 ? points[i - 1] : redeye::EyePoint{0.5f, 0.5f, 0.0f};
        // The shift can carry a point outside 0 to 1, so this case also produces eyes beyond the
        // edge, especially when several shifts add up.
        point.x += input.ConsumeFloatingPointInRange<float>(-0.3f, 0.3f);
        point.y += input.ConsumeFloatingPointInRange<float>(-0.3f, 0.3f);
        break;
      case 2:  // anywhere, the edges and beyond included
        point.x = input.ConsumeFloatingPointInRange<float>(-0.05f, 1.05f);
        point.y = input.ConsumeFloatingPointInRange<float>(-0.05f, 1.05f);
        break;
      case 3:  // the first shape's centre
        // The half moves the point from the pixel's corner to its centre. For column 3 of 10 this
        // is 0.35, which scales back to about 3.5, so a small rounding error in the float cannot
        // push it into a neighbouring column.
        point.x = (static_cast<float>(shapeX) + 0.5f) / static_cast<float>(width);
        point.y = (static_cast<float>(shapeY) + 0.5f) / static_cast<float>(height);
        break;
      default: {  // a pixel's centre
        const int32_t x = input.ConsumeIntegralInRange<int32_t>(0, width - 1);
        const int32_t y = input.ConsumeIntegralInRange<int32_t>(0, height - 1);
        point.x = (static_cast<float>(x) + 0.5f) / static_cast<float>(width);
        point.y = (static_cast<float>(y) + 0.5f) / static_cast<float>(height);
      }
    }
  }
  // Drawn before the raw pixels, because those may use up the input and this choice would then
  // come out the same each time.
  const bool sameBuffer = input.ConsumeBool();
  PaintRaw(input, width, height, [&](long x, long y) {
    return &source[static_cast<std::size_t>(height - 1 - y) * stride + 3 * static_cast<std::size_t>(x)];
  });
  // The value depends on both the row and the position, so padding taken from another row or left
  // out shows up. For width 5, byte 15 of stored row 2 becomes 2 * 7 + 15 = 29.
  for (int32_t y = 0; y < height; ++y)  // padding of its own, which the copy must carry
    for (uint32_t pad = static_cast<uint32_t>(width) * 3; pad < stride; ++pad)
      source[static_cast<std::size_t>(y) * stride + pad] = static_cast<uint8_t>(y * 7 + pad);

  std::vector<plain::Point> plainPoints;
  for (const redeye::EyePoint& point : points) plainPoints.push_back({point.x, point.y});
  // The plain buffer starts as 0x5a and the engine's as 0xa5, so a byte that neither pass writes
  // differs in the comparison. With equal fillers, padding that was not copied would go unnoticed.
  std::vector<uint8_t> expected(source.size(), 0x5a);
  int32_t expectedFlag = 0;
  if (sameBuffer) {
    // In this mode the pass reads and writes one buffer, so an eye's changes are in the source for
    // the eyes after it. The expected bytes therefore come from a plain run with one buffer too.
    expected = source;
    expectedFlag = plain::CorrectionPass(width, height, expected.data(), expected.data(), plainPoints);
  } else {
    expectedFlag = plain::CorrectionPass(width, height, source.data(), expected.data(), plainPoints);
  }

  for (const redeye::RowLoops kind : rowloops::Available()) {
    const rowloops::Using use(kind);
    for (const bool generalBlur : {false, true}) {
      // The switch outlives this call, and the process goes on to other inputs. It is set before
      // each pass and put back right after it, or later checks would run with the wrong blur path.
      host::testing::UseGeneralBlur(generalBlur);
      gWhere = kind == redeye::RowLoops::kPlain  ? "correction pass, plain loops"
               : kind == redeye::RowLoops::kSse2 ? "correction pass, SSE2 loops"
                                                 : "correction pass, AVX2 loops";
      // A fresh destination for each combination; with one buffer it is refilled from the source,
      // since the previous run has already corrected its own copy.
      std::vector<uint8_t> destination(source.size(), 0xa5);
      int32_t flag = 0;
      if (sameBuffer) {
        destination = source;
        flag = redeye::RunCorrectionPass(width, height, destination.data(), destination.data(), points.data(),
                                         static_cast<uint32_t>(points.size()));
      } else {
        flag = redeye::RunCorrectionPass(width, height, source.data(), destination.data(), points.data(),
                                         static_cast<uint32_t>(points.size()));
      }
      host::testing::UseGeneralBlur(false);
      Same(generalBlur ? "result (general blur)" : "result", flag, expectedFlag);
      SamePlane(generalBlur ? "picture bytes (general blur)" : "picture bytes", destination, expected);
    }
  }
}

// A plane of any bytes, or of mostly 0 and 255 (masks are mostly those).
plain::Plane ConsumePlane(FuzzedDataProvider& input, long width, long height) {
  // Starts as all zero, and the loop stops when the input ends, so a short input gives a plane
  // whose tail is 0.
  plain::Plane plane(static_cast<std::size_t>(width * height));
  const int style = input.ConsumeIntegralInRange<int>(0, 3);
  for (uint8_t& value : plane) {
    if (input.remaining_bytes() == 0) break;
    const uint8_t byte = input.ConsumeIntegral<uint8_t>();
    // Byte 201 becomes 201, 255, 201 or 255 under styles 0 to 3, and byte 130 becomes 130, 255, 0
    // or 0. Style 2 thus gives sparse marks that are not all 255, and style 3 lets the lowest bit
    // decide.
    value = style == 0   ? byte
            : style == 1 ? (byte < 128 ? 0 : 255)
            : style == 2 ? (byte < 200 ? 0 : byte)
                         : (byte & 1) * 255;
  }
  return plane;
}

// `across` counts bytes per row while Create wants pixels: 30 bytes at 24 bits are 10 pixels. The
// plane is top row first and GetLine maps rows to the storage order, so Read returns the same
// plane for either order.
void Load(host::TImage& image, const plain::Plane& plane, long across, long height, bool topDown, unsigned short bits) {
  image.Create(across / (bits / 8), topDown ? -height : height, bits);
  for (long row = 0; row < height; ++row)
    std::memcpy(image.GetLine(row), &plane[plain::Index(0, row, across)], static_cast<std::size_t>(across));
}

// The inverse of Load: top row first and `across` bytes per row, so row padding in the image stays
// out of the comparison.
plain::Plane Read(host::TImage& image, long across) {
  plain::Plane plane;
  for (long row = 0; row < image.GetHeight(); ++row)
    plane.insert(plane.end(), image.GetLine(row), image.GetLine(row) + across);
  return plane;
}

// A box (picture rows) holding every non-zero byte of the plane, widened by
// up to 3 on each side (so it may reach beyond the plane); empty for none.
host::RECT LooseBox(FuzzedDataProvider& input, const plain::Plane& plane, long width, long height) {
  // Starts inside out, so the first non-zero byte sets all four sides. Right and bottom are
  // exclusive: a single byte at column 4 of row 2 gives {4, 2, 5, 3}.
  host::RECT box{static_cast<int32_t>(width), static_cast<int32_t>(height), 0, 0};
  for (long y = 0; y < height; ++y)
    for (long x = 0; x < width; ++x)
      if (plane[plain::Index(x, y, width)] != 0)
        box = {std::min(box.left, static_cast<int32_t>(x)), std::min(box.top, static_cast<int32_t>(y)),
               std::max(box.right, static_cast<int32_t>(x + 1)), std::max(box.bottom, static_cast<int32_t>(y + 1))};
  // A byte found in column 0 already makes right 1, so 0 can only mean that none was found. The
  // box is then returned empty without widening and without drawing from the input.
  if (box.right == 0) return {0, 0, 0, 0};
  box.left -= input.ConsumeIntegralInRange<int32_t>(0, 3);
  box.top -= input.ConsumeIntegralInRange<int32_t>(0, 3);
  box.right += input.ConsumeIntegralInRange<int32_t>(0, 3);
  box.bottom += input.ConsumeIntegralInRange<int32_t>(0, 3);
  return box;
}

// The steps on their own, on bytes of any value: the labelling, the outline
// trace, the box blur, the recolouring and the ellipse.
void CheckSteps(FuzzedDataProvider& input) {
  // One step is checked per input, so nearly all of the bytes can go into that step's plane.
  const int step = input.ConsumeIntegralInRange<int>(0, 4);
  const long width = ConsumeSide(input), height = ConsumeSide(input);
  const bool topDown = input.ConsumeBool();
  if (step == 0) {  // labelling
    const long seedX = input.ConsumeIntegralInRange<long>(0, width - 1);
    const long seedY = input.ConsumeIntegralInRange<long>(0, height - 1);
    const plain::Plane plane = ConsumePlane(input, width, height);
    // The plain labelling works in place, hence the copy; the untouched plane is loaded again for
    // each run of the engine. A negative answer of the plain step is taken as 0 before the
    // comparison.
    plain::Plane expected = plane;
    const int32_t area = std::max(0, plain::Labelling(expected, width, height, seedX, seedY));
    for (const redeye::RowLoops kind : rowloops::Available()) {
      const rowloops::Using use(kind);
      gWhere = "labelling";
      host::TImage mask;
      Load(mask, plane, width, height, topDown, 8);
      Same("area", redeye::FindPupilComponent(mask, static_cast<int32_t>(seedX), static_cast<int32_t>(seedY)), area);
      SamePlane("mask", Read(mask, width), expected);
      // Told a box of the non-zero bytes: the same, or with the labels
      // left when nothing is kept (then 0 beyond the box).
      gWhere = "labelling in a box";
      // Drawn again for each kind of loops, so the kinds may be told different boxes. That is
      // intended to make no difference: a box is only a hint, and area and mask are held to the
      // same expected values.
      const host::RECT box = LooseBox(input, plane, width, height);
      for (const auto noGroup : {redeye::NoGroup::kClear, redeye::NoGroup::kLeaveLabels}) {
        host::TImage boxed;
        Load(boxed, plane, width, height, topDown, 8);
        Same("area",
             redeye::FindPupilComponent(boxed, static_cast<int32_t>(seedX), static_cast<int32_t>(seedY), box, noGroup),
             area);
        const plain::Plane result = Read(boxed, width);
        // The whole mask is defined when a group was kept, when clearing was asked for, and for
        // sides under 6, where both modes must give the plain result. Otherwise labels may remain
        // inside the box, and only the part outside it is checked.
        if (area > 0 || noGroup == redeye::NoGroup::kClear || width < 6 || height < 6) {
          SamePlane("mask", result, expected);
        } else {
          for (long y = 0; y < height; ++y)
            for (long x = 0; x < width; ++x)
              if ((x < box.left || x >= box.right || y < box.top || y >= box.bottom) &&
                  result[plain::Index(x, y, width)] != 0)
                Mismatch("a label left beyond the box", x, y);
        }
      }
    }
  } else if (step == 1) {  // outline
    const plain::Plane plane = ConsumePlane(input, width, height);
    // The outline is measured over rows in the order they are stored, so the plain step gets the
    // plane in that order. With height 3 and bottom-up storage, its row 0 is picture row 2.
    // Handing over the plane unflipped could change the order in which the float lengths are
    // added.
    plain::Plane storage(plane.size());
    for (long r = 0; r < height; ++r)
      std::memcpy(&storage[plain::Index(0, r, width)], &plane[plain::Index(0, topDown ? r : height - 1 - r, width)],
                  static_cast<std::size_t>(width));
    gWhere = "outline";
    host::TImage mask;
    Load(mask, plane, width, height, topDown, 8);
    const uint32_t length = std::bit_cast<uint32_t>(plain::ContourLength(storage, width, height));
    Same("length", std::bit_cast<uint32_t>(redeye::MeasureContourLength(mask)), length);
    gWhere = "outline in a box";
    // The box is in picture rows, not stored ones, for both orders. Leaving out rows and columns
    // without non-zero bytes may not change the length, not even in its last bit.
    Same("length", std::bit_cast<uint32_t>(redeye::MeasureContourLength(mask, LooseBox(input, plane, width, height))),
         length);
  } else if (step == 2) {  // blur
    const int channels = input.ConsumeBool() ? 3 : 1;
    // A radius of 0 averages a single pixel in that direction. The two radii are independent, and
    // at small sizes the window reaches past both sides of the image at once.
    const int radiusX = input.ConsumeIntegralInRange<int>(0, 9), radiusY = input.ConsumeIntegralInRange<int>(0, 9);
    const plain::Plane plane = ConsumePlane(input, width * channels, height);
    const plain::Plane expected = plain::BoxMean(plane, width * channels, height, channels, radiusX, radiusY);
    // A box holding every non-zero pixel, as the engine tells the blur of its mask.
    const host::RECT within = channels == 1 ? LooseBox(input, plane, width, height) : host::RECT{};
    for (const bool general : {false, true}) {
      host::testing::UseGeneralBlur(general);
      gWhere = general ? "blur, general path" : "blur";
      host::TImage image;
      Load(image, plane, width * channels, height, topDown, static_cast<unsigned short>(8 * channels));
      host::RECT box{};
      const long done = host::TEffectImage::Blur(image, radiusX, radiusY, &box);
      host::testing::UseGeneralBlur(false);
      Same("blurred", done, 1);
      const plain::Plane result = Read(image, width * channels);
      SamePlane("pixels", result, expected);
      // The reported box may be larger than needed but must hold each non-zero byte, as a caller
      // that trusts it would otherwise skip blurred pixels. With three channels, x counts bytes,
      // and x / channels is the pixel's column.
      for (long y = 0; y < height; ++y)
        for (long x = 0; x < width * channels; ++x)
          if (result[plain::Index(x, y, width * channels)] != 0 &&
              (x / channels < box.left || x / channels >= box.right || y < box.top || y >= box.bottom))
            Mismatch("a non-zero pixel outside the box the blur gave", x / channels, y);
      // Only the one-channel image is blurred again with a box of its non-zero pixels; for colour
      // `within` was left empty.
      if (channels != 1) continue;
      host::testing::UseGeneralBlur(general);
      gWhere = general ? "blur told a box, general path" : "blur told a box";
      host::TImage told;
      Load(told, plane, width, height, topDown, 8);
      host::RECT toldBox{};
      const long toldDone = host::TEffectImage::Blur(told, radiusX, radiusY, &toldBox, within);
      host::testing::UseGeneralBlur(false);
      Same("blurred", toldDone, 1);
      SamePlane("pixels", Read(told, width), expected);
      // The box given back must not depend on how loosely the input box was drawn, so it has to
      // equal the one from the run that was told nothing.
      Same("box left", toldBox.left, box.left);
      Same("box top", toldBox.top, box.top);
      Same("box right", toldBox.right, box.right);
      Same("box bottom", toldBox.bottom, box.bottom);
    }
  } else if (step == 3) {  // recolouring of a region inside a picture
    const int32_t pictureWidth = static_cast<int32_t>(width) + input.ConsumeIntegralInRange<int32_t>(0, 20);
    const int32_t pictureHeight = static_cast<int32_t>(height) + input.ConsumeIntegralInRange<int32_t>(0, 20);
    // The upper end is the room left beside the region, so the region lies wholly inside the
    // picture and may touch its edges. Without extra width the only choice is 0.
    const int32_t left = input.ConsumeIntegralInRange<int32_t>(0, pictureWidth - static_cast<int32_t>(width));
    const int32_t top = input.ConsumeIntegralInRange<int32_t>(0, pictureHeight - static_cast<int32_t>(height));
    const host::RECT region{left, top, left + static_cast<int32_t>(width), top + static_cast<int32_t>(height)};
    const uint32_t stride = redeye::PackedDibStride(pictureWidth);
    std::vector<uint8_t> picture(static_cast<std::size_t>(stride) * static_cast<std::size_t>(pictureHeight));
    // Paint covers the pixels afterwards, so this pattern survives only in the row padding. The
    // final comparison covers the whole buffer and so also shows a write into the padding. Byte 2,
    // for example, gets 309 modulo 256, which is 53.
    for (std::size_t i = 0; i < picture.size(); ++i) picture[i] = static_cast<uint8_t>(i * 151 + 7);
    auto pixel = [&](std::vector<uint8_t>& buffer, long x, long y) {
      return &buffer[static_cast<std::size_t>(pictureHeight - 1 - y) * stride + 3 * static_cast<std::size_t>(x)];
    };
    // Paint insists on reporting a centre. It only writes through the two pointers, so both may
    // name the same variable.
    long unused = 0;
    Paint(
        input, pictureWidth, pictureHeight, [&](long x, long y) { return pixel(picture, x, y); }, &unused, &unused);
    const plain::Plane plane = ConsumePlane(input, width, height);
    std::vector<uint8_t> expected = picture;
    // The box a caller may name: the tight one of the non-zero bytes.
    host::RECT tight{static_cast<int32_t>(width), static_cast<int32_t>(height), 0, 0};
    // Builds the expected picture and the tight box in one walk. A mask byte of 0 leaves its pixel
    // as it is, and mask coordinates are shifted by the region's corner to reach the picture.
    for (long i = 0; i < height; ++i)
      for (long k = 0; k < width; ++k)
        if (const uint8_t m = plane[plain::Index(k, i, width)]; m != 0) {
          plain::Recolour(pixel(expected, left + k, top + i), m);
          tight = {std::min(tight.left, static_cast<int32_t>(k)), std::min(tight.top, static_cast<int32_t>(i)),
                   std::max(tight.right, static_cast<int32_t>(k + 1)),
                   std::max(tight.bottom, static_cast<int32_t>(i + 1))};
        }
    if (tight.right == 0) tight = {0, 0, 0, 0};
    for (const redeye::RowLoops kind : rowloops::Available()) {
      const rowloops::Using use(kind);
      // The null box makes the engine look at the whole mask and the tight one lets it skip the
      // rest; both must recolour the same pixels.
      for (const host::RECT* box : {static_cast<const host::RECT*>(nullptr), static_cast<const host::RECT*>(&tight)}) {
        gWhere = box == nullptr ? "recolouring" : "recolouring, tight box";
        host::TImage mask;
        Load(mask, plane, width, height, topDown, 8);
        // The recolouring works in place, so each run starts from an unchanged copy.
        std::vector<uint8_t> result = picture;
        redeye::ReduceChroma(pictureWidth, pictureHeight, result.data(), mask, &region, box);
        SamePlane("picture bytes", result, expected);
      }
    }
  } else {  // ellipse, white on a cleared image
    // The box may lie partly or wholly outside the image, and right may be up to 5 less than left,
    // so reversed and empty boxes occur as well.
    const int left = input.ConsumeIntegralInRange<int>(-70, static_cast<int>(width) + 10);
    const int top = input.ConsumeIntegralInRange<int>(-70, static_cast<int>(height) + 10);
    const int right = left + input.ConsumeIntegralInRange<int>(-5, 140);
    const int bottom = top + input.ConsumeIntegralInRange<int>(-5, 140);
    // The plain test wants ordered sides, while the engine gets the sides as drawn and has to
    // order them itself: left 10 and right 7 must give the ellipse of 7 to 10. A box without width
    // or height must paint nothing.
    const int l = std::min(left, right), r = std::max(left, right), t = std::min(top, bottom),
              b = std::max(top, bottom);
    plain::Plane expected(static_cast<std::size_t>(width * height));
    if (r > l && b > t)
      for (long y = 0; y < height; ++y)
        for (long x = 0; x < width; ++x)
          expected[plain::Index(x, y, width)] = plain::EllipseCovers(x, y, l, t, r, b) ? 255 : 0;
    gWhere = "ellipse";
    host::TImage mask;
    Load(mask, plain::Plane(expected.size()), width, height, topDown, 8);
    const host::HDC dc = mask.GetDC();
    // Pen and brush are both white, so border and inside come out as 255 and the result is a plain
    // disc. The earlier objects are kept and selected back in reverse order, following the usual
    // GDI rule for a device context.
    const host::HGDIOBJ pen = host::SelectObject(dc, host::GetStockObject(host::WHITE_PEN));
    const host::HGDIOBJ brush = host::SelectObject(dc, host::GetStockObject(host::WHITE_BRUSH));
    host::Ellipse(dc, left, top, right, bottom);
    host::SelectObject(dc, brush);
    host::SelectObject(dc, pen);
    SamePlane("disc", Read(mask, width), expected);
  }
}

// The row functions of the search on rows of any bytes, each row in a block
// of exactly its size (so that a read past its end is a finding).
void CheckRows(FuzzedDataProvider& choices) {
  // Covers five groups of row functions, chosen before the remaining bytes are taken out. Widths
  // up to 130 span several SIMD registers and also leave odd remainders, where the tail handling
  // runs.
  const int which = choices.ConsumeIntegralInRange<int>(0, 4);
  const long width = choices.ConsumeIntegralInRange<long>(1, 130);
  // Each kind of loops reads the same rest of the input.
  const std::vector<uint8_t> rest = choices.ConsumeRemainingBytes<uint8_t>();
  for (const redeye::RowLoops kind : rowloops::Available()) {
    const rowloops::Using use(kind);
    // A new reader over the same bytes for each kind of loops, so each starts at the beginning.
    // Reading on in one reader would give later kinds other rows, or none.
    FuzzedDataProvider input(rest.data(), rest.size());
    auto bytes = [&](long count) {
      std::vector<uint8_t> out(static_cast<std::size_t>(count));
      // Style 1 turns the lowest bit into 0 or 255, and style 2 drops values below 170, so the
      // rows range from random bytes to something like real marks. After the input ends the rest
      // stays 0.
      const int style = input.ConsumeIntegralInRange<int>(0, 2);
      for (uint8_t& value : out) {
        if (input.remaining_bytes() == 0) break;
        const uint8_t byte = input.ConsumeIntegral<uint8_t>();
        value = style == 0 ? byte : style == 1 ? (byte & 1) * 255 : (byte < 170 ? 0 : byte);
      }
      return out;
    };
    auto colours = [&](long count) {
      std::vector<uint8_t> out(static_cast<std::size_t>(3 * count));
      for (long x = 0; x < count; ++x) {
        const Bgr colour = ConsumeColour(input);
        std::memcpy(&out[static_cast<std::size_t>(3 * x)], &colour, 3);
      }
      return out;
    };
    // The 1 added to green and blue keeps the divisor from being 0 and black from being red at any
    // threshold above 0. Equality counts as red, and the ties in ConsumeColour aim at exactly this
    // comparison.
    auto red = [](const uint8_t* p, double threshold) {
      return static_cast<double>(p[2] * p[2]) >= threshold * (p[1] * p[1] + p[0] * p[0] + 1);
    };
    if (which == 0) {  // red marks at a threshold, and from ranks
      gWhere = "red marks";
      float threshold = plain::Threshold(input.ConsumeIntegralInRange<int>(0, 19));
      // A third of the cases leave the schedule. Small fractions such as 20 / 8 = 2.5 are exact in
      // a float and can tie with whole squares. The wide range includes 0, which each pixel
      // passes, and values above 65025, the ratio of pure red, which no pixel passes.
      if (input.ConsumeIntegralInRange<int>(0, 2) == 0)
        threshold = input.ConsumeBool() ? static_cast<float>(input.ConsumeIntegralInRange<int>(1, 64)) /
                                              static_cast<float>(1 << input.ConsumeIntegralInRange<int>(0, 8))
                                        : input.ConsumeFloatingPointInRange<float>(0.0f, 70000.0f);
      const std::vector<uint8_t> pixels = colours(width), keep = bytes(width);
      std::vector<uint8_t> out(static_cast<std::size_t>(width)), expected(out.size());
      int32_t count = 0;
      // A red pixel takes over its keep byte and counts even when that byte is 0, so the count is
      // of red pixels and not of non-zero marks.
      for (long x = 0; x < width; ++x)
        if (red(&pixels[static_cast<std::size_t>(3 * x)], threshold)) {
          expected[static_cast<std::size_t>(x)] = keep[static_cast<std::size_t>(x)];
          ++count;
        }
      Same("red count", redeye::MarkRedPixels(pixels.data(), keep.data(), out.data(), width, threshold), count);
      SamePlane("marks", out, expected);
      // The ranks over the schedule's thresholds, ascending, and the marks they give.
      double thresholds[20];
      // The ranks depend on ascending order, and the schedule is not assumed to have it, hence the
      // sort.
      for (int k = 0; k < 20; ++k) thresholds[k] = plain::Threshold(k);
      std::sort(thresholds, thresholds + 20);
      const int levels = input.ConsumeIntegralInRange<int>(1, 20);
      std::vector<uint8_t> ranks(static_cast<std::size_t>(width)), expectedRanks(ranks.size());
      // A rank is the number of thresholds a pixel passes. As they ascend, these are the first
      // ones: ratio 2.5 against 1, 2 and 3 gives rank 2. Only the lowest `levels` thresholds take
      // part, so a rank is at most `levels`.
      for (long x = 0; x < width; ++x)
        for (int k = 0; k < levels; ++k)
          expectedRanks[static_cast<std::size_t>(x)] += red(&pixels[static_cast<std::size_t>(3 * x)], thresholds[k]);
      redeye::RankRedPixels(pixels.data(), ranks.data(), width, thresholds, levels);
      SamePlane("ranks", ranks, expectedRanks);
      // The same pixels as a block of rows without padding, top-down and
      // bottom-up (ranked as one long row), and with a row of padding.
      {
        // Width 10 gives 3 rows of 3 and leaves one pixel out. Widths 1 to 3 give rows of 0
        // pixels, so the empty block is tried as well.
        const long rows = 1 + width % 4, across = width / rows;
        const auto used = static_cast<std::size_t>(rows * across);
        const std::vector<uint8_t> wanted(expectedRanks.begin(), expectedRanks.begin() + used);
        std::vector<uint8_t> block(used);
        redeye::RankRedPixels(pixels.data(), 3 * across, block.data(), across, across, rows, thresholds, levels);
        SamePlane("block ranks", block, wanted);
        // Overwrites the ranks of the call before; otherwise a second call that wrote nothing
        // would still compare equal.
        std::fill(block.begin(), block.end(), 0xa5);
        const long last = rows - 1;
        // Both pointers start at the last row and both steps are negative, so the rows are visited
        // in reverse but each lands in its own place, and the result must equal the top-down one.
        redeye::RankRedPixels(pixels.data() + 3 * last * across, -3 * across, block.data() + last * across, -across,
                              across, rows, thresholds, levels);
        SamePlane("bottom-up block ranks", block, wanted);
        // Ranks one pixel fewer per row, so the last byte of each row acts as padding and has to
        // keep its 0xa5. This catches a block handled as one long row although it has gaps.
        if (rows > 1 && across > 1) {
          std::vector<uint8_t> padded(used, 0xa5), wantedPadded = padded;
          const long narrower = across - 1;
          redeye::RankRedPixels(pixels.data(), 3 * across, padded.data(), across, narrower, rows, thresholds, levels);
          for (long row = 0; row < rows; ++row)
            std::copy_n(wanted.begin() + row * across, narrower, wantedPadded.begin() + row * across);
          SamePlane("padded block ranks", padded, wantedPadded);
        }
      }
      const auto level = static_cast<uint8_t>(input.ConsumeIntegralInRange<int>(0, levels));
      count = 0;
      for (long x = 0; x < width; ++x) {
        // A rank above `level` means that the pixel passes thresholds[level]: level 2 needs at
        // least three thresholds passed. At level == levels no pixel qualifies, and the whole row
        // must come out 0.
        const bool above = expectedRanks[static_cast<std::size_t>(x)] > level;
        expected[static_cast<std::size_t>(x)] = above ? keep[static_cast<std::size_t>(x)] : 0;
        count += above;
      }
      Same("ranked count", redeye::MarkRankedPixels(ranks.data(), keep.data(), out.data(), width, level), count);
      SamePlane("ranked marks", out, expected);
      // Whether every pixel is red at twice a power of two, from the marks'
      // pass: the pixels made redder (most are then red at 4.0 and 8.0), one
      // of them left as it was, the row repeated over a few rows.
      std::vector<uint8_t> redder = pixels;
      // Changed pixels get red 252 to 255, and with a shift of 3 green and blue are at most 31, so
      // their ratio is at least 63504 / 1923, about 33. A single pixel kept as it was can then be
      // what breaks the answer; -1 keeps none.
      const int shift = input.ConsumeIntegralInRange<int>(0, 3);
      const long kept = input.ConsumeIntegralInRange<long>(-1, width - 1);
      for (long x = 0; x < width; ++x) {
        if (x == kept) continue;
        uint8_t* p = &redder[static_cast<std::size_t>(3 * x)];
        p[2] = static_cast<uint8_t>(255 - (p[2] & 3));
        p[1] = static_cast<uint8_t>(p[1] >> shift);
        p[0] = static_cast<uint8_t>(p[0] >> shift);
      }
      bool power = false;
      for (int e = 0; e <= 15; ++e) power = power || threshold == static_cast<float>(1 << e);
      // Starts false unless the threshold is a power of two from 1 to 32768, as the engine answers
      // yes only for those. For the others the expected answer is no, however red the row is.
      bool every = power;
      for (long x = 0; x < width && every; ++x)
        every = red(&redder[static_cast<std::size_t>(3 * x)], 2.0 * static_cast<double>(threshold));
      const long rows = input.ConsumeIntegralInRange<long>(1, 3);
      std::vector<uint8_t> blockOut(static_cast<std::size_t>(width * rows));
      long top = 0, bottom = 0, left = 0, right = 0;
      // Preset to the opposite of what is expected, so a call that leaves the flag alone fails the
      // check.
      bool told = !every;
      // The steps of 0 for pixels and keep make each row of the block read the same single row,
      // while the output advances by `width`.
      redeye::MarkRedBlock(redder.data(), 0, keep.data(), 0, blockOut.data(), width, width, rows, threshold, &top,
                           &bottom, &left, &right, nullptr, 0, &told);
      Same("every pixel red at twice the threshold", told, every);
    } else if (which == 1) {  // bright red under a mask, and as bits
      gWhere = "bright red";
      const std::vector<uint8_t> pixels = colours(width), mask = bytes(width);
      int32_t count = 0;
      uint64_t bits = 0;
      for (long x = 0; x < width; ++x) {
        const uint8_t* p = &pixels[static_cast<std::size_t>(3 * x)];
        // Strictly greater, unlike the threshold test: red 1 with green and blue 0 gives 1 > 1 and
        // is not bright. The count also needs a non-zero mask byte, whereas the bits ignore the
        // mask.
        const bool bright = p[2] * p[2] > p[1] * p[1] + p[0] * p[0] + 1;
        count += bright && mask[static_cast<std::size_t>(x)] != 0;
        if (bright && x < 64) bits |= uint64_t{1} << x;
      }
      Same("bright red count", redeye::CountBrightRedUnder(pixels.data(), mask.data(), width), count);
      // The result has 64 bits, so at most 64 pixels are passed, copied into a block of just that
      // size. Pixel x is bit x, and the expected bits stop at 64 too, since a larger shift would
      // be undefined.
      const long few = std::min(width, 64L);
      const std::vector<uint8_t> first(pixels.begin(), pixels.begin() + 3 * few);
      const uint64_t got = redeye::BrightRedBits(first.data(), few);
      Same("bright red bits, low half", static_cast<long>(got & 0xffffffffu), static_cast<long>(bits & 0xffffffffu));
      Same("bright red bits, high half", static_cast<long>(got >> 32), static_cast<long>(bits >> 32));
    } else if (which == 2) {  // luma, and what red pixels keep of the edges
      gWhere = "luma and edges";
      const std::vector<uint8_t> pixels = colours(width);
      std::vector<uint8_t> luma(static_cast<std::size_t>(width)), expected(luma.size());
      for (long x = 0; x < width; ++x) {
        const uint8_t* p = &pixels[static_cast<std::size_t>(3 * x)];
        // Fixed-point weights with 16 fractional bits, rounded down. They add up to 65535, so
        // white gives 16711425 / 65536, cut to 254.
        expected[static_cast<std::size_t>(x)] =
            static_cast<uint8_t>((19595u * p[2] + 38469u * p[1] + 7471u * p[0]) >> 16);
      }
      redeye::MeasureLumaRow(pixels.data(), luma.data(), width);
      SamePlane("luma", luma, expected);
      const std::vector<uint8_t> up = bytes(width), centre = bytes(width), down = bytes(width);
      // The range is half open and may be empty. Both outputs are prefilled with 0x5a, so a write
      // before `begin` or from `end` on shows up.
      const long begin = input.ConsumeIntegralInRange<long>(0, width);
      const long end = input.ConsumeIntegralInRange<long>(begin, width);
      std::vector<uint8_t> out(static_cast<std::size_t>(width), 0x5a), keep(out.size(), 0x5a);
      for (long x = begin; x < end; ++x) {
        int sum = 0;
        for (const auto* row : {&up, &centre, &down})
          for (long dx = -1; dx <= 1; ++dx) sum += (*row)[static_cast<std::size_t>(std::clamp(x + dx, 0L, width - 1))];
        const int c = centre[static_cast<std::size_t>(x)];
        // The sum contains the centre, so 9 * c - sum is the centre's excess over its eight
        // neighbours. A flat area gives 0 and keeps 255; a centre of 100 among 80s gives 900 - 740
        // = 160 and keeps 95. Darker centres are clamped to 0 and also keep 255. Past the ends of
        // the row the edge pixel is repeated.
        keep[static_cast<std::size_t>(x)] = static_cast<uint8_t>(255 - std::clamp(9 * c - sum, 0, 255));
      }
      redeye::KeepFromEdgeRow(up.data(), centre.data(), down.data(), out.data(), begin, end, width);
      SamePlane("kept of the edges", out, keep);
      // The block form on rows top .. bottom of a few (the edge rows repeated
      // above and below), marks ANDed with what they keep as it is made.
      gWhere = "edges of a block";
      // `top` and `bottom` are both inclusive, unlike begin and end. Rows and columns outside them
      // must stay unchanged in both planes, though rows beside the range are still read as
      // neighbours.
      const long rows = input.ConsumeIntegralInRange<long>(1, 8);
      const long top = input.ConsumeIntegralInRange<long>(0, rows - 1);
      const long bottom = input.ConsumeIntegralInRange<long>(top, rows - 1);
      const std::vector<uint8_t> plane = bytes(width * rows), marksBefore = bytes(width * rows);
      std::vector<uint8_t> kept(plane.size(), 0x5a), expectedKept = kept, marks = marksBefore,
                           expectedMarks = marksBefore;
      for (long row = top; row <= bottom; ++row)
        for (long x = begin; x < end; ++x) {
          int sum = 0;
          for (long dy = -1; dy <= 1; ++dy)
            for (long dx = -1; dx <= 1; ++dx)
              sum += plane[static_cast<std::size_t>(std::clamp(row + dy, 0L, rows - 1) * width +
                                                    std::clamp(x + dx, 0L, width - 1))];
          const auto at = static_cast<std::size_t>(row * width + x);
          const auto k = static_cast<uint8_t>(255 - std::clamp(9 * plane[at] - sum, 0, 255));
          expectedKept[at] = k;
          expectedMarks[at] &= k;
        }
      // The total number of rows is passed besides top and bottom because only the block's outer
      // rows repeat themselves as neighbours; inner rows at the range's ends use the real row next
      // to them.
      redeye::KeepFromEdgeRows(plane.data(), width, kept.data(), width, begin, end, width, top, bottom, rows,
                               marks.data(), width);
      SamePlane("kept of the edges, block", kept, expectedKept);
      SamePlane("marks ANDed, block", marks, expectedMarks);
    } else if (which == 3) {  // the closing and opening of a block, and from ranks
      gWhere = "closing and opening";
      const long height = input.ConsumeIntegralInRange<long>(1, 100);
      const bool upward = input.ConsumeBool();
      const plain::Plane plane = bytes(width * height);
      // The closing grows by 2 and shrinks by 2, and the opening shrinks by 2 and grows by 2. The
      // two shrinks in the middle join into one of 4, which leaves three passes.
      const plain::Plane expected = plain::Square(
          plain::Square(plain::Square(plane, width, height, 2, true), width, height, 4, false), width, height, 2, true);
      std::vector<uint8_t> scratch(redeye::CloseAndOpenScratchBytes(width, height));
      // Rows in the block top first, or bottom first with a negative step.
      std::vector<uint8_t> block(plane.size());
      auto at = [&](long row) { return upward ? height - 1 - row : row; };
      for (long row = 0; row < height; ++row)
        std::memcpy(&block[plain::Index(0, at(row), width)], &plane[plain::Index(0, row, width)],
                    static_cast<std::size_t>(width));
      // `first` points to picture row 0 in either layout. Upward with height 3, that is block row
      // 2, and the step of -width leads to picture row 1 in block row 1.
      const std::ptrdiff_t step = upward ? -width : width;
      uint8_t* first = block.data() + plain::Index(0, at(0), width);
      // The function may decline by returning false; the block is then not compared.
      if (redeye::CloseAndOpenRows(first, step, width, height, scratch.data())) {
        plain::Plane result(plane.size());
        for (long row = 0; row < height; ++row)
          std::memcpy(&result[plain::Index(0, row, width)], first + row * step, static_cast<std::size_t>(width));
        SamePlane("closed and opened", result, expected);
      }
      // The same from ranks: the marks of a level, closed and opened.
      gWhere = "closing and opening from ranks";
      plain::Plane ranks = bytes(width * height);
      for (uint8_t& rank : ranks) rank &= 127;  // ranks count at most 127 levels
      const plain::Plane keep = bytes(width * height);
      // The rank has to exceed the level, so at 126 only rank 127 is marked and no level is beyond
      // reach.
      const auto level = static_cast<uint8_t>(input.ConsumeIntegralInRange<int>(0, 126));
      plain::Plane marks(plane.size());
      for (std::size_t i = 0; i < marks.size(); ++i) marks[i] = ranks[i] > level ? keep[i] : 0;
      const plain::Plane expectedRanked = plain::Square(
          plain::Square(plain::Square(marks, width, height, 2, true), width, height, 4, false), width, height, 2, true);
      plain::Plane out(plane.size(), 0x33);
      // Uses the scratch as the call above left it, so the result may not depend on what it holds.
      // The output starts as 0x33, so a byte not written does not pass for a 0.
      if (redeye::CloseAndOpenRankedRows(ranks.data(), width, keep.data(), width, level, out.data(), width, width,
                                         height, scratch.data()))
        SamePlane("closed and opened from ranks", out, expectedRanked);
    } else {  // the larger and smaller of two rows
      gWhere = "larger and smaller";
      const std::vector<uint8_t> a = bytes(width), b = bytes(width);
      std::vector<uint8_t> out(a.size()), larger(a.size()), smaller(a.size());
      // Bytes are compared as unsigned, so 200 is larger than 100; a signed comparison in a vector
      // loop would swap them.
      for (std::size_t x = 0; x < a.size(); ++x) {
        larger[x] = std::max(a[x], b[x]);
        smaller[x] = std::min(a[x], b[x]);
      }
      redeye::LargerOf(out.data(), a.data(), b.data(), width);
      SamePlane("larger", out, larger);
      redeye::SmallerOf(out.data(), a.data(), b.data(), width);
      SamePlane("smaller", out, smaller);
    }
  }
}

}  // namespace

// Called for many inputs in one process, so a check must leave no switches behind. A finding ends
// the process inside the check, and each return gives 0. An empty input is valid: its draws take
// their lowest values and lead to the search on a picture of 1 by 1.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  // Mostly the search, whose attempts hold most of the fast paths; the
  // steps alone on any bytes, and a pass now and then (its plain steps
  // cost a search per eye).
  switch (input.ConsumeIntegralInRange<int>(0, 7)) {
    case 0:
    case 1:
    case 2:
    case 3: CheckSearch(input); break;
    case 4: CheckSteps(input); break;
    case 5: CheckRows(input); break;
    default: CheckPass(input);
  }
  return 0;
}
