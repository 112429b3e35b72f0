#include "host/Ipl.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <new>

#include "host/Sse2.h"

namespace host {

namespace {

bool Usable(const IplImage* image) {
  if (image == nullptr || image->imageData == nullptr || image->width <= 0 || image->height <= 0) return false;
  const long step = image->widthStep < 0 ? -image->widthStep : image->widthStep;
  return image->widthStep != 0 && step >= image->width;
}

bool SameSize(const IplImage* a, const IplImage* b) { return a->width == b->width && a->height == b->height; }

unsigned char* Row(const IplImage* image, int y) {
  return image->imageData + static_cast<std::ptrdiff_t>(y) * image->widthStep;
}

std::unique_ptr<unsigned char[]> Scratch(std::size_t bytes) {
  return std::unique_ptr<unsigned char[]>(new (std::nothrow) unsigned char[bytes]);
}

// One 3x3 square maximum (dilation) or minimum (erosion) pass over a compact
// width by height plane, clipped at the border. The square is separable: the
// horizontal extreme of each row, then the vertical extreme of three of those.
// `rows` holds three rows of horizontal extremes, rolled down the plane; the
// input row below is taken before the output row is written, so `output` may
// be `input`.
template <typename Pick>
void SquarePass(const unsigned char* input, unsigned char* output, int width, int height, unsigned char* rows,
                Pick pick) {
  const auto w = static_cast<std::size_t>(width);
  auto horizontal = [&](int y, unsigned char* target) {
    const unsigned char* line = input + static_cast<std::size_t>(y) * w;
    if (width == 1) {
      target[0] = line[0];
      return;
    }
    target[0] = pick(line[0], line[1]);
    for (std::size_t x = 1; x + 1 < w; ++x) target[x] = pick(pick(line[x - 1], line[x]), line[x + 1]);
    target[w - 1] = pick(line[w - 2], line[w - 1]);
  };
  unsigned char* above = rows;
  unsigned char* middle = rows + w;
  unsigned char* below = rows + 2 * w;
  horizontal(0, middle);
  for (int y = 0; y < height; ++y) {
    const bool hasAbove = y > 0;
    const bool hasBelow = y + 1 < height;
    if (hasBelow) horizontal(y + 1, below);
    unsigned char* out = output + static_cast<std::size_t>(y) * w;
    for (std::size_t x = 0; x < w; ++x) {
      unsigned char value = middle[x];
      if (hasAbove) value = pick(value, above[x]);
      if (hasBelow) value = pick(value, below[x]);
      out[x] = value;
    }
    std::swap(above, middle);
    std::swap(middle, below);
  }
}

template <typename Pick>
void Morphology(IplImage* source, IplImage* destination, int iterations, Pick pick) {
  if (iterations < 0 || !Usable(source) || !Usable(destination) || !SameSize(source, destination)) return;
  const int width = source->width;
  const int height = source->height;
  const auto w = static_cast<std::size_t>(width);
  const std::size_t planeBytes = w * static_cast<std::size_t>(height);
  // A compact copy of the source, worked on in place, plus three rolling rows.
  auto scratch = Scratch(planeBytes + 3 * w);
  if (scratch == nullptr) return;
  unsigned char* plane = scratch.get();
  for (int y = 0; y < height; ++y) std::memcpy(plane + static_cast<std::size_t>(y) * w, Row(source, y), w);
  for (int i = 0; i < iterations; ++i) SquarePass(plane, plane, width, height, plane + planeBytes, pick);
  for (int y = 0; y < height; ++y) std::memcpy(Row(destination, y), plane + static_cast<std::size_t>(y) * w, w);
}

// The bytes an image's rows cover, first and one past the last.
void Span(const IplImage* image, const unsigned char** begin, const unsigned char** end) {
  const unsigned char* first = Row(image, 0);
  const unsigned char* last = Row(image, image->height - 1);
  *begin = first < last ? first : last;
  *end = (first < last ? last : first) + image->width;
}

bool Overlap(const IplImage* a, const IplImage* b) {
  const unsigned char *aBegin, *aEnd, *bBegin, *bEnd;
  Span(a, &aBegin, &aEnd);
  Span(b, &bBegin, &bEnd);
  return aBegin < bEnd && bBegin < aEnd;
}

// The Laplacian straight from the source rows into a destination that does
// not share memory with them; rows beyond the border repeat the edge row.
void LaplacianApart(IplImage* source, IplImage* destination) {
  const int width = source->width;
  const int height = source->height;
  for (int y = 0; y < height; ++y) {
    const unsigned char* up = Row(source, y > 0 ? y - 1 : 0);
    const unsigned char* centre = Row(source, y);
    const unsigned char* down = Row(source, y + 1 < height ? y + 1 : height - 1);
    unsigned char* out = Row(destination, y);
    out[0] = LaplacianAt(up, centre, down, 0, width);
    int x = 1;
#if REDEYE_SSE2
    // Eight pixels a round in 16-bit lanes: the difference lies within
    // -2040..2040, and the unsigned pack saturates it to 0..255.
    const __m128i zero = _mm_setzero_si128();
    auto load = [&](const unsigned char* row, int at) {
      return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(row + at)), zero);
    };
    for (; x + 8 <= width - 1; x += 8) {
      const __m128i neighbours = _mm_add_epi16(_mm_add_epi16(_mm_add_epi16(load(up, x - 1), load(up, x)),
                                                             _mm_add_epi16(load(up, x + 1), load(centre, x - 1))),
                                               _mm_add_epi16(_mm_add_epi16(load(centre, x + 1), load(down, x - 1)),
                                                             _mm_add_epi16(load(down, x), load(down, x + 1))));
      const __m128i difference = _mm_sub_epi16(_mm_slli_epi16(load(centre, x), 3), neighbours);
      _mm_storel_epi64(reinterpret_cast<__m128i*>(out + x), _mm_packus_epi16(difference, difference));
    }
#endif
    for (; x < width; ++x) out[x] = LaplacianAt(up, centre, down, x, width);
  }
}

void Laplacian(IplImage* source, IplImage* destination) {
  // From a distinct image the source is read where it lies, edge pixels
  // replicated beyond the border: nothing is allocated, so the filter cannot
  // fail for want of memory. An image that is its own destination is copied first.
  const int width = source->width;
  const int height = source->height;
  IplImage input = *source;
  std::unique_ptr<unsigned char[]> copy;
  if (source->imageData == destination->imageData) {
    const auto w = static_cast<std::size_t>(width);
    copy = Scratch(w * static_cast<std::size_t>(height));
    if (copy == nullptr) return;
    for (int y = 0; y < height; ++y) std::memcpy(copy.get() + static_cast<std::size_t>(y) * w, Row(source, y), w);
    input.imageData = copy.get();
    input.widthStep = width;
  }
  for (int y = 0; y < height; ++y) {
    const unsigned char* up = Row(&input, std::max(y - 1, 0));
    const unsigned char* centre = Row(&input, y);
    const unsigned char* down = Row(&input, std::min(y + 1, height - 1));
    unsigned char* out = Row(destination, y);
    for (int x = 0; x < width; ++x) out[x] = LaplacianAt(up, centre, down, x, width);
  }
}

}  // namespace

void iplFixedFilter(IplImage* source, IplImage* destination, int filter) {
  if (filter != IPL_LAPLACIAN_3x3) return;
  if (!Usable(source) || !Usable(destination) || !SameSize(source, destination)) return;
  // Apart, the rows are read as they are; sharing memory, from a copy.
  if (Overlap(source, destination)) Laplacian(source, destination);
  else LaplacianApart(source, destination);
}

void iplDilate(IplImage* source, IplImage* destination, int iterations) {
  Morphology(source, destination, iterations, [](unsigned char a, unsigned char b) { return a > b ? a : b; });
}

void iplErode(IplImage* source, IplImage* destination, int iterations) {
  Morphology(source, destination, iterations, [](unsigned char a, unsigned char b) { return a < b ? a : b; });
}

TIplImage::TIplImage(const TImage* image) {
  if (image == nullptr || image->GetBits() == nullptr || image->GetBitsPerPixel() != 8) return;
  const long height = image->GetHeight();
  // The header starts at the top picture row; bottom-up storage steps backwards.
  const long step = image->GetSignedHeight() > 0 ? -image->GetWidthBytes() : image->GetWidthBytes();
  header.width = static_cast<int>(image->GetWidth());
  header.height = static_cast<int>(height);
  header.widthStep = step;
  // The wrapper writes through the image it was given: that is its purpose.
  header.imageData = const_cast<unsigned char*>(image->GetLine(0));
  valid = true;
}

TIplImage::~TIplImage() = default;

TIplImage::operator IplImage*() const { return valid ? &header : nullptr; }

}  // namespace host
