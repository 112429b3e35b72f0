#include "redeye/CorrectEye.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstring>

#include "host/EffectImage.h"
#include "host/Gdi.h"
#include "host/Image.h"
#include "host/Sse2.h"
#include "redeye/PictureCopy.h"
#include "redeye/ReduceChroma.h"
#include "redeye/RegionRows.h"
#include "redeye/SearchPupilMask.h"

namespace redeye {

bool TruncatedProduct(float size, float fraction, int32_t* result) {
  const double truncated = std::trunc(static_cast<double>(size) * static_cast<double>(fraction));
  if (!(truncated >= -2147483648.0 && truncated <= 2147483647.0)) return false;
  *result = static_cast<int32_t>(truncated);
  return true;
}

namespace {

constexpr float kDiscAreaFactor = 4.1887894f;
constexpr float kDiscStopFraction = 0.7f;

// The discs are nested, so each one's red count is the last one's plus the
// red of the pixels it is the first to cover. Ellipse's rule for the square
// (centreX - radius, centreY - radius, centreX + radius, centreY + radius),
// w = h = 2 radius, covers pixel (x, y) when dx^2 + dy^2 <= 4 radius^2 with
// dx = 2 (x - centreX) + 1 and dy = 2 (y - centreY) + 1: so the first disc
// of a pixel depends only on its place from the centre. Entry [i][j] is the
// index (radius / 2) of the first disc covering the pixel at rows i and
// columns j from centre - kLastDiscRadius, kDiscs for none; each row's
// pixels of one first disc are a word of bits (Rings).
constexpr int32_t kDiscs = (kLastDiscRadius - kFirstDiscRadius) / 2 + 1;
constexpr int32_t kDiscSide = 2 * kLastDiscRadius;
struct FirstDiscs {
  uint8_t index[kDiscSide][kDiscSide];
  constexpr FirstDiscs() : index{} {
    for (int32_t i = 0; i < kDiscSide; ++i)
      for (int32_t j = 0; j < kDiscSide; ++j) {
        const int32_t dy = 2 * (i - kLastDiscRadius) + 1, dx = 2 * (j - kLastDiscRadius) + 1;
        int32_t disc = 0;
        for (int32_t radius = kFirstDiscRadius; disc < kDiscs && dx * dx + dy * dy > 4 * radius * radius;
             radius += 2)
          ++disc;
        index[i][j] = static_cast<uint8_t>(disc);
      }
  }
};
static_assert(kDiscSide <= 64, "a disc row's columns fit one word");
// Per row, the columns whose first disc is each disc, one bit per column.
struct Rings {
  uint64_t columns[kDiscSide][kDiscs];
  constexpr Rings() : columns{} {
    const FirstDiscs first;
    for (int32_t i = 0; i < kDiscSide; ++i)
      for (int32_t j = 0; j < kDiscSide; ++j)
        if (first.index[i][j] < kDiscs) columns[i][first.index[i][j]] |= uint64_t{1} << j;
  }
};
constexpr Rings kRings;
// Per row, the columns [begin, end) each disc covers (begin = end: none),
// counted as the rings' bits are: a disc is convex, so one run a row.
struct DiscRuns {
  uint8_t begin[kDiscSide][kDiscs];
  uint8_t end[kDiscSide][kDiscs];
  constexpr DiscRuns() : begin{}, end{} {
    const FirstDiscs first;
    for (int32_t i = 0; i < kDiscSide; ++i)
      for (int32_t disc = 0; disc < kDiscs; ++disc)
        for (int32_t j = 0; j < kDiscSide; ++j)
          if (first.index[i][j] <= disc) {
            if (begin[i][disc] == end[i][disc]) begin[i][disc] = static_cast<uint8_t>(j);
            end[i][disc] = static_cast<uint8_t>(j + 1);
          }
  }
};
constexpr DiscRuns kDiscRuns;

// Each disc softened by the mask's blur where no window of the blur around
// it is clipped: then the pattern is the same about any centre, and each
// pixel is the rounded mean of the 25 values of 0 or 255 in its window,
// floor((2 * 255 c + 25) / 50) for c of them 255, counted from the disc's
// runs. Disc d of radius r is side(d) = 2 r + 2 kMaskBlurRadius rows and
// columns from centre - r - kMaskBlurRadius, rows one after another from
// offset[d].
constexpr int32_t kSoftReach = kMaskBlurRadius;
constexpr int32_t SoftSide(int32_t disc) { return 2 * (kFirstDiscRadius + 2 * disc) + 2 * kSoftReach; }
constexpr int32_t SoftBytes() {
  int32_t bytes = 0;
  for (int32_t disc = 0; disc < kDiscs; ++disc) bytes += SoftSide(disc) * SoftSide(disc);
  return bytes;
}
struct SoftDiscs {
  uint8_t bytes[SoftBytes()];
  int32_t offset[kDiscs];
  constexpr SoftDiscs() : bytes{}, offset{} {
    const DiscRuns& runs = kDiscRuns;
    constexpr int32_t window = 2 * kSoftReach + 1;
    int32_t at = 0;
    for (int32_t disc = 0; disc < kDiscs; ++disc) {
      offset[disc] = at;
      const int32_t side = SoftSide(disc);
      // Row and column i of the pattern are row and column i + first of the runs' table.
      const int32_t first = kLastDiscRadius - (kFirstDiscRadius + 2 * disc) - kSoftReach;
      for (int32_t i = 0; i < side; ++i)
        for (int32_t j = 0; j < side; ++j) {
          int32_t covered = 0;
          for (int32_t row = first + i - kSoftReach; row <= first + i + kSoftReach; ++row) {
            if (row < 0 || row >= kDiscSide) continue;
            const int32_t from = std::max<int32_t>(runs.begin[row][disc], first + j - kSoftReach);
            const int32_t to = std::min<int32_t>(runs.end[row][disc], first + j + kSoftReach + 1);
            if (from < to) covered += to - from;
          }
          bytes[at++] = static_cast<uint8_t>((2 * 255 * covered + window * window) / (2 * window * window));
        }
    }
  }
};
// Built when the module loads where the compiler will not work it out while compiling.
const SoftDiscs kSoftDiscs;

} // namespace

bool GrowFallbackDisc(host::TImage& colour, host::TImage& mask, int32_t centreX, int32_t centreY,
                      int32_t* keptRadius, int32_t* keptRedCount) {
  if (mask.GetDC() == nullptr) return false;
  const int32_t regionWidth = static_cast<int32_t>(mask.GetWidth());
  const int32_t regionHeight = static_cast<int32_t>(mask.GetHeight());
  // firstRed[d]: the bright red pixels whose first disc is d, tallied row by
  // row as the discs first reach each row (a disc of radius r spans rows
  // centreY - r .. centreY + r - 1); only the disc kept is drawn.
  int32_t firstRed[kDiscs] = {};
  const int32_t base = centreX - kLastDiscRadius;  // column of bit 0
  const int32_t bitsBegin = std::max(0, base), bitsEnd = std::min(regionWidth, centreX + kLastDiscRadius);
  auto tallyRow = [&](int32_t row) {
    if (row < 0 || row >= regionHeight) return;
    TallyBrightRed(colour.GetLine(row) + 3 * static_cast<std::size_t>(bitsBegin), bitsEnd - bitsBegin,
                   bitsBegin - base, kRings.columns[row - (centreY - kLastDiscRadius)], kDiscs, firstRed);
  };
  int32_t redCount = 0;
  int32_t radius = kFirstDiscRadius;
  int32_t disc = 0;
  for (;; ++disc, radius += 2) {
    // The rows this disc adds: the two above and the two below the last one's.
    for (int32_t row = centreY - radius; row < centreY - radius + 2 && row < centreY; ++row) tallyRow(row);
    for (int32_t row = std::max(centreY + radius - 2, centreY); row < centreY + radius; ++row) tallyRow(row);
    redCount += firstRed[disc];
    if (DiscHoldsTooLittleRed(redCount, DiscExpectedCount(radius)) || radius + 2 > kLastDiscRadius) break;
  }
  // The disc kept, white: what a white pen and brush give for its square
  // (centreX - radius, centreY - radius, centreX + radius, centreY +
  // radius), clipped to the mask, painted row by row from the runs.
  for (int32_t i = 0; i < kDiscSide; ++i) {
    const int32_t row = centreY - kLastDiscRadius + i;
    if (row < 0 || row >= regionHeight) continue;
    const int32_t from = std::max(0, base + kDiscRuns.begin[i][disc]);
    const int32_t to = std::min(regionWidth, base + kDiscRuns.end[i][disc]);
    if (from < to) std::memset(mask.GetLine(row) + from, 255, static_cast<std::size_t>(to - from));
  }
  *keptRadius = radius;
  *keptRedCount = redCount;
  return true;
}

bool SoftenDiscFromTable(host::TImage& mask, int32_t centreX, int32_t centreY, int32_t radius, host::RECT* softened) {
  const int32_t disc = (radius - kFirstDiscRadius) / 2;
  if (disc < 0 || disc >= kDiscs || kFirstDiscRadius + 2 * disc != radius) return false;
  // The blur's windows around the softened disc reach kSoftReach beyond it.
  const int32_t reach = radius + 2 * kSoftReach;
  if (centreX - reach < 0 || centreY - reach < 0 || centreX + reach > mask.GetWidth() ||
      centreY + reach > mask.GetHeight())
    return false;
  const int32_t side = SoftSide(disc), left = centreX - radius - kSoftReach, top = centreY - radius - kSoftReach;
  const uint8_t* pattern = kSoftDiscs.bytes + kSoftDiscs.offset[disc];
  // Rows of 6 to 62 bytes: the last sixteen (or eight) of a row overlap the
  // ones before (a call of memcpy a row took a string move's start-up).
  for (int32_t i = 0; i < side; ++i) {
    uint8_t* to = mask.GetLine(top + i) + left;
    const uint8_t* from = pattern + i * side;
#if REDEYE_SSE2
    if (side >= 16) {
      auto copy16 = [&](int32_t x) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(to + x),
                         _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + x)));
      };
      for (int32_t x = 0; x + 16 < side; x += 16) copy16(x);
      copy16(side - 16);
      continue;
    }
#endif
    if (side >= 8) {
      for (int32_t x = 0; x + 8 < side; x += 8) std::memcpy(to + x, from + x, 8);
      std::memcpy(to + side - 8, from + side - 8, 8);
    } else {
      for (int32_t x = 0; x < side; ++x) to[x] = from[x];
    }
  }
  *softened = host::RECT{left, top, left + side, top + side};
  return true;
}

PassImage MakePassImage(int32_t width, int32_t height, const uint8_t* source, uint8_t* destination) {
  PassImage image;
  image.width = width;
  image.height = height;
  image.stride = PackedDibStride(width);
  image.widthAsFloat = static_cast<float>(width);
  image.heightAsFloat = static_cast<float>(height);
  image.source = source;
  image.destination = destination;
  return image;
}

float DiscExpectedCount(int32_t radius) {
  return static_cast<float>(static_cast<double>(radius * radius) * static_cast<double>(kDiscAreaFactor));
}

bool DiscHoldsTooLittleRed(int32_t redCount, float expected) {
  return static_cast<double>(redCount) / static_cast<double>(expected) <
         static_cast<double>(kDiscStopFraction);
}

namespace {

// Asks for the cache line holding `byte`. Written as an instruction of its
// own: GCC takes a loop of __builtin_prefetch calls for one without effect
// and, from -O2, deletes it.
inline void FetchLine(const uint8_t* byte) {
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
  asm volatile("prefetcht0 %0" : : "m"(*byte));
#elif defined(__GNUC__)
  __builtin_prefetch(byte, 0, 3);
#else
  (void)byte;
#endif
}

// Asks for the lines of picture rows first to end - 1 (top first), columns
// left to right - 1, of one of the pass's buffers; every address named lies
// inside those rows.
void FetchRows(const PassImage& image, const uint8_t* buffer, int32_t first, int32_t end, int32_t left, int32_t right) {
  if (first >= end || left >= right) return;
  constexpr std::size_t kLine = 64;
  const std::size_t bytes = 3 * static_cast<std::size_t>(right - left);
  for (int32_t row = first; row < end; ++row) {
    const uint8_t* start = buffer + static_cast<std::size_t>(image.height - 1 - row) * image.stride +
                           3 * static_cast<std::size_t>(left);
    for (std::size_t at = 0; at < bytes + kLine; at += kLine) FetchLine(start + std::min(at, bytes - 1));
  }
}

} // namespace

bool CorrectEye(const PassImage& image, const EyePoint& point, EyeReport* report) {
  EyeReport local;
  EyeReport& out = report != nullptr ? *report : local;
  if (report != nullptr) {
    const bool captureMasks = out.captureMasks;
    out = EyeReport{};
    out.captureMasks = captureMasks;
  }

  // Seed: truncated products; the unsigned comparison also refuses negative seeds.
  int32_t seedColumn = 0;
  int32_t seedRow = 0;
  if (!TruncatedProduct(image.widthAsFloat, point.x, &seedColumn) ||
      !TruncatedProduct(image.heightAsFloat, point.y, &seedRow))
    return false;
  out.seedValid = true;
  out.seedColumn = seedColumn;
  out.seedRow = seedRow;
  if (image.width <= 0 || image.height <= 0) return false;
  if (static_cast<uint32_t>(seedColumn) >= static_cast<uint32_t>(image.width) ||
      static_cast<uint32_t>(seedRow) >= static_cast<uint32_t>(image.height))
    return false;

  // Region: the seed's empty rectangle, enlarged and clipped to the image.
  host::RECT region{seedColumn, seedRow, seedColumn, seedRow};
  host::InflateRect(&region, kRegionMargin, kRegionMargin);
  const host::RECT imageRect{0, 0, image.width, image.height};
  host::IntersectRect(&region, &region, &imageRect);
  out.region = region;
  const int32_t regionWidth = region.right - region.left;
  const int32_t regionHeight = region.bottom - region.top;

  // The colour image is made first and released last.
  host::TImage colour;
  // Every byte is written before it is read: the region's rows by the search, their padding below.
  colour.Create(regionWidth, regionHeight, 24, host::TImage::UnsetPixels{});
  host::TImage mask;
  // The search's first attempt writes every pixel before anything reads the
  // mask (a refused search's mask is cleared whole); only the row padding,
  // which nothing writes, is cleared here.
  mask.Create(regionWidth, regionHeight, 8, host::TImage::UnsetPixels{});
  if (colour.GetBits() == nullptr || mask.GetBits() == nullptr) {
    out.outcome = EyeOutcome::ImagesFailed;
    return false;
  }
  if (const std::size_t maskPadding = static_cast<std::size_t>(mask.GetWidthBytes() - regionWidth); maskPadding != 0)
    for (int32_t i = 0; i < regionHeight; ++i) std::memset(mask.GetLine(i) + regionWidth, 0, maskPadding);

  // The analysis always sees the source pixels of the region: the search
  // copies them into the colour image as its first pass reads them. Picture
  // rows from the top lie ever lower in the bottom-up buffer.
  const std::size_t rowBytes = static_cast<std::size_t>(regionWidth) * 3;
  const std::size_t padding = static_cast<std::size_t>(colour.GetWidthBytes()) - rowBytes;
  const ColourRows regionRows{image.source + static_cast<std::size_t>(image.height - 1 - region.top) * image.stride +
                                  3 * static_cast<std::size_t>(region.left),
                              -static_cast<std::ptrdiff_t>(image.stride)};
  if (padding != 0)
    for (int32_t i = 0; i < regionHeight; ++i) std::memset(colour.GetLine(i) + rowBytes, 0, padding);

  const int32_t centreX = seedColumn - region.left;
  const int32_t centreY = seedRow - region.top;
  // A refused search's mask is cleared for the fallback discs before anyone sees it.
  if (SearchPupilMask(colour, mask, centreX, centreY, &out.search, RefusedMask::kAnything, &regionRows)) {
    out.outcome = EyeOutcome::PupilFound;
  } else if (out.search.workingImagesFailed) {
    // Without memory to look for the pupil the eye is skipped, as when its own
    // images cannot be made: a disc drawn instead would depend on memory, not on the photo.
    out.outcome = EyeOutcome::ImagesFailed;
    return false;
  } else {
    // Grow a disc until it holds too little red; the radius-29 disc stays otherwise.
    out.outcome = EyeOutcome::DiscFallback;
    std::memset(mask.GetBits(), 0, static_cast<std::size_t>(mask.GetSize()));
    // No disc without a drawing context: an empty mask would count as corrected.
    if (!GrowFallbackDisc(colour, mask, centreX, centreY, &out.discRadius, &out.discRedCount)) {
      out.outcome = EyeOutcome::ImagesFailed;
      return false;
    }
  }

  if (out.captureMasks) CaptureMaskRows(mask, out.pupilMask);
  // Blur fails only for want of memory; the hard-edged mask is not applied then.
  host::RECT softened{};  // holds every non-zero pixel of the softened mask
  // Only the pupil's box or the disc's can hold non-zero pixels.
  const host::RECT marked = out.outcome == EyeOutcome::PupilFound
                                ? out.search.pupilBox
                                : host::RECT{centreX - out.discRadius - 1, centreY - out.discRadius - 1,
                                             centreX + out.discRadius + 1, centreY + out.discRadius + 1};
  // The rows the recolouring writes, asked for while the blur works: in a
  // large picture each lies on a page of its own, and read in turn by the
  // recolouring each would wait for its page and lines alone.
  FetchRows(image, image.destination, region.top + std::max(0, marked.top - kMaskBlurRadius),
            region.top + std::min(regionHeight, marked.bottom + kMaskBlurRadius),
            region.left + std::max(0, marked.left - kMaskBlurRadius),
            region.left + std::min(regionWidth, marked.right + kMaskBlurRadius));
  // A disc away from the region's edges softens to a pattern known
  // beforehand; the plain loops keep the blur.
  const bool softDisc = out.outcome == EyeOutcome::DiscFallback && ActiveRowLoops() != RowLoops::kPlain &&
                        SoftenDiscFromTable(mask, centreX, centreY, out.discRadius, &softened);
  if (!softDisc && host::TEffectImage::Blur(mask, kMaskBlurRadius, kMaskBlurRadius, &softened, marked) == 0) {
    out.outcome = EyeOutcome::ImagesFailed;
    return false;
  }
  if (out.captureMasks) CaptureMaskRows(mask, out.softenedMask);
  ReduceChroma(image.width, image.height, image.destination, mask, &region, &softened);
  return true;
}

// In a large picture the region's rows lie a page or more apart and out of
// cache; fetched while the previous eye is worked on, they cost little
// waiting. The destination rows are asked for by the eye itself once it
// knows which of them the recolouring writes.
void PrefetchRegion(const PassImage& image, const EyePoint& point) {
  int32_t seedColumn = 0;
  int32_t seedRow = 0;
  if (!TruncatedProduct(image.widthAsFloat, point.x, &seedColumn) ||
      !TruncatedProduct(image.heightAsFloat, point.y, &seedRow))
    return;
  if (static_cast<uint32_t>(seedColumn) >= static_cast<uint32_t>(image.width) ||
      static_cast<uint32_t>(seedRow) >= static_cast<uint32_t>(image.height))
    return;
  FetchRows(image, image.source, std::max(0, seedRow - kRegionMargin),
            static_cast<int32_t>(std::min<int64_t>(image.height, int64_t{seedRow} + kRegionMargin)),
            std::max(0, seedColumn - kRegionMargin),
            static_cast<int32_t>(std::min<int64_t>(image.width, int64_t{seedColumn} + kRegionMargin)));
}

namespace {

// The last bytes of a streamed copy: while they are copied, the first eye's
// rows are fetched, so that eye starts with its memory at hand.
constexpr std::size_t kStreamedWhileFetching = std::size_t{512} << 10;

} // namespace

void CaptureMaskRows(host::TImage& mask, std::vector<uint8_t>& out) {
  const long width = mask.GetWidth();
  const long height = mask.GetHeight();
  out.assign(static_cast<std::size_t>(width) * static_cast<std::size_t>(height), 0);
  for (long row = 0; row < height; ++row)
    std::memcpy(out.data() + static_cast<std::size_t>(row) * static_cast<std::size_t>(width),
                mask.GetLine(row), static_cast<std::size_t>(width));
}

int32_t RunCorrectionPass(int32_t width, int32_t height, const uint8_t* source, uint8_t* destination,
                          const EyePoint* points, uint32_t pointCount, EyeReport* reports) {
  if (pointCount == 0 || points == nullptr) return 0;

  const PassImage image = MakePassImage(width, height, source, destination);
  const bool inside = width > 0 && height > 0;
  bool firstFetched = false;
  if (inside && source != destination) {
    const std::size_t bytes = static_cast<std::size_t>(image.stride) * static_cast<std::size_t>(height);
    if (CopyStreams(destination, source, bytes)) {
      const std::size_t ahead = bytes - std::min(bytes, kStreamedWhileFetching);
      StreamBytes(destination, source, ahead);
      PrefetchRegion(image, points[0]);
      StreamBytes(destination + ahead, source + ahead, bytes - ahead);
      firstFetched = true;
    } else {
      // memmove: a host may hand over buffers that overlap in part.
      std::memmove(destination, source, bytes);
    }
  }

  int32_t flag = 0;
  if (inside && !firstFetched) PrefetchRegion(image, points[0]);
  for (uint32_t i = 0; i < pointCount; ++i) {
    if (inside && i + 1 < pointCount) PrefetchRegion(image, points[i + 1]);
    if (CorrectEye(image, points[i], reports != nullptr ? &reports[i] : nullptr)) flag = 1;
  }
  return flag;
}

} // namespace redeye
