#include "host/Gdi.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace host {

struct GdiObject {
  enum class Kind { Pen, Brush };
  Kind kind;
  bool isNull;          // draws nothing
  unsigned char level;  // grey level drawn
};

struct DeviceContext {
  TImage* image;
  HGDIOBJ pen;
  HGDIOBJ brush;
};

namespace {

constexpr GdiObject kWhiteBrush{GdiObject::Kind::Brush, false, 255};
constexpr GdiObject kBlackBrush{GdiObject::Kind::Brush, false, 0};
constexpr GdiObject kNullBrush{GdiObject::Kind::Brush, true, 0};
constexpr GdiObject kWhitePen{GdiObject::Kind::Pen, false, 255};
constexpr GdiObject kBlackPen{GdiObject::Kind::Pen, false, 0};
constexpr GdiObject kNullPen{GdiObject::Kind::Pen, true, 0};

#if defined(__SIZEOF_INT128__)
__extension__ typedef unsigned __int128 Wide;

Wide Multiply(unsigned long long a, unsigned long long b) { return Wide(a) * Wide(b); }
#else
// 32-bit targets have no 128-bit integer: the product as two 64-bit halves.
struct Wide {
  unsigned long long high;
  unsigned long long low;
  bool operator<=(const Wide& other) const { return high != other.high ? high < other.high : low <= other.low; }
};

Wide Multiply(unsigned long long a, unsigned long long b) {
  const unsigned long long aLow = a & 0xFFFFFFFFull, aHigh = a >> 32;
  const unsigned long long bLow = b & 0xFFFFFFFFull, bHigh = b >> 32;
  const unsigned long long lowLow = aLow * bLow;
  const unsigned long long highLow = aHigh * bLow;
  const unsigned long long lowHigh = aLow * bHigh;
  const unsigned long long middle = (lowLow >> 32) + (highLow & 0xFFFFFFFFull) + (lowHigh & 0xFFFFFFFFull);
  return {aHigh * bHigh + (highLow >> 32) + (lowHigh >> 32) + (middle >> 32),
          (middle << 32) | (lowLow & 0xFFFFFFFFull)};
}
#endif

// Half-open run of columns [begin, end); empty when begin >= end.
struct Span {
  long long begin;
  long long end;
};

Span Intersect(Span a, Span b) { return {std::max(a.begin, b.begin), std::min(a.end, b.end)}; }

// The ellipse's coverage rule for a normalised rectangle (left < right, top < bottom).
class Coverage {
public:
  Coverage(long long left, long long top, long long right, long long bottom)
      : left(left), top(top), right(right), bottom(bottom), width(static_cast<unsigned long long>(right - left)),
        height(static_cast<unsigned long long>(bottom - top)) {}

  // Covered columns of row y. Rows are convex: the covered pixels form one run
  // around the centre column, whose edges are found by bisection.
  Span Row(long long y) const {
    if (y < top || y >= bottom) return {0, 0};
    // The pixel nearest the centre: |2x + 1 - left - right| is least there.
    const long long centre = (left + right) >> 1;
    if (!Covered(centre, y)) return {0, 0};
    long long low = left, high = centre;  // first covered lies in [low, high]
    while (low < high) {
      const long long middle = low + (high - low) / 2;
      if (Covered(middle, y)) high = middle;
      else low = middle + 1;
    }
    const long long begin = low;
    low = centre;
    high = right - 1;  // last covered lies in [low, high]
    while (low < high) {
      const long long middle = high - (high - low) / 2;
      if (Covered(middle, y)) low = middle;
      else high = middle - 1;
    }
    return {begin, low + 1};
  }

  // Row(y) found by walking from `near`, the run of a neighbouring row:
  // the edges of adjacent rows lie a few columns apart in a small
  // rectangle, so a few steps replace the bisections. Large rectangles
  // bisect.
  Span RowNear(long long y, Span near) const {
    if (near.begin >= near.end || width > kWalkLimit || height > kWalkLimit) return Row(y);
    if (y < top || y >= bottom) return {0, 0};
    const long long centre = (left + right) >> 1;
    if (!Covered(centre, y)) return {0, 0};
    // Covered columns form one run around the centre column.
    long long begin = std::clamp(near.begin, left, centre);
    if (Covered(begin, y)) {
      while (begin > left && Covered(begin - 1, y)) --begin;
    } else {
      while (!Covered(begin + 1, y)) ++begin;
      ++begin;
    }
    long long last = std::clamp(near.end - 1, centre, right - 1);
    if (Covered(last, y)) {
      while (last < right - 1 && Covered(last + 1, y)) ++last;
    } else {
      while (!Covered(last - 1, y)) --last;
      --last;
    }
    return {begin, last + 1};
  }

private:
  static constexpr unsigned long long kWalkLimit = 4096;

  // REQUIRES: left <= x < right and top <= y < bottom, so that |dx| < width and
  // |dy| < height; then every product below fits in 128 bits. The rule
  //   dx^2 h^2 + dy^2 w^2 <= w^2 h^2   is tested as   dy^2 w^2 <= (w^2 - dx^2) h^2.
  bool Covered(long long x, long long y) const {
    const unsigned long long dx = Magnitude(2 * x + 1 - left - right);
    const unsigned long long dy = Magnitude(2 * y + 1 - top - bottom);
    const Wide lhs = Multiply(dy * dy, width * width);
    const Wide rhs = Multiply(width * width - dx * dx, height * height);
    return lhs <= rhs;
  }

  static unsigned long long Magnitude(long long value) {
    return value < 0 ? 0ULL - static_cast<unsigned long long>(value) : static_cast<unsigned long long>(value);
  }

  long long left, top, right, bottom;
  unsigned long long width, height;
};

void Paint(unsigned char* line, int bytesPerPixel, Span span, unsigned char level) {
  if (span.begin >= span.end) return;
  std::memset(line + span.begin * bytesPerPixel, level,
              static_cast<std::size_t>(span.end - span.begin) * static_cast<std::size_t>(bytesPerPixel));
}

}  // namespace

HGDIOBJ GetStockObject(int object) {
  switch (object) {
    case WHITE_BRUSH: return &kWhiteBrush;
    case BLACK_BRUSH: return &kBlackBrush;
    case NULL_BRUSH: return &kNullBrush;
    case WHITE_PEN: return &kWhitePen;
    case BLACK_PEN: return &kBlackPen;
    case NULL_PEN: return &kNullPen;
    default: return nullptr;
  }
}

HGDIOBJ SelectObject(HDC dc, HGDIOBJ object) {
  if (dc == nullptr || object == nullptr) return nullptr;
  HGDIOBJ& slot = object->kind == GdiObject::Kind::Pen ? dc->pen : dc->brush;
  HGDIOBJ replaced = slot;
  slot = object;
  return replaced;
}

HDC CreateDeviceContext(TImage* image) { return new (std::nothrow) DeviceContext{image, &kBlackPen, &kWhiteBrush}; }

void DeleteDeviceContext(HDC dc) { delete dc; }

BOOL Ellipse(HDC dc, int left, int top, int right, int bottom) {
  if (dc == nullptr || dc->image == nullptr) return false;
  TImage& image = *dc->image;
  if (image.GetBits() == nullptr) return false;
  if (right < left) std::swap(left, right);
  if (bottom < top) std::swap(top, bottom);
  if (left == right || top == bottom) return false;

  const GdiObject& pen = *dc->pen;
  const GdiObject& brush = *dc->brush;
  const int bytesPerPixel = static_cast<int>(image.GetBitsPerPixel() / 8);
  const long long imageWidth = image.GetWidth();
  const long long firstRow = std::max<long long>(top, 0);
  const long long endRow = std::min<long long>(bottom, image.GetHeight());
  const Span imageColumns{0, imageWidth};
  const Coverage coverage(left, top, right, bottom);

  // Each row needs the runs of the rows above and below to find its outline.
  Span above = coverage.Row(firstRow - 1);
  Span current = coverage.Row(firstRow);
  for (long long y = firstRow; y < endRow; ++y) {
    const Span below = coverage.RowNear(y + 1, current);
    unsigned char* line = image.GetLine(static_cast<long>(y));
    if (!brush.isNull) Paint(line, bytesPerPixel, Intersect(current, imageColumns), brush.level);
    if (!pen.isNull && current.begin < current.end) {
      // Interior: both horizontal neighbours covered, and the pixels above and below.
      Span interior = Intersect(Intersect({current.begin + 1, current.end - 1}, above), below);
      if (interior.begin >= interior.end) interior = {current.end, current.end};
      Paint(line, bytesPerPixel, Intersect({current.begin, interior.begin}, imageColumns), pen.level);
      Paint(line, bytesPerPixel, Intersect({interior.end, current.end}, imageColumns), pen.level);
    }
    above = current;
    current = below;
  }
  return true;
}

}  // namespace host
