#include "host/Ipl.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <new>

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

void Laplacian(IplImage* source, IplImage* destination) {
  const int width = source->width;
  const int height = source->height;
  // The source with a one-pixel border of replicated edge pixels.
  const std::size_t paddedWidth = static_cast<std::size_t>(width) + 2;
  auto scratch = Scratch(paddedWidth * (static_cast<std::size_t>(height) + 2));
  if (scratch == nullptr) return;
  unsigned char* padded = scratch.get();
  for (int y = -1; y <= height; ++y) {
    const unsigned char* line = Row(source, std::clamp(y, 0, height - 1));
    unsigned char* target = padded + static_cast<std::size_t>(y + 1) * paddedWidth;
    std::memcpy(target + 1, line, static_cast<std::size_t>(width));
    target[0] = line[0];
    target[width + 1] = line[width - 1];
  }
  for (int y = 0; y < height; ++y) {
    const unsigned char* up = padded + static_cast<std::size_t>(y) * paddedWidth;
    const unsigned char* centre = up + paddedWidth;
    const unsigned char* down = centre + paddedWidth;
    unsigned char* out = Row(destination, y);
    for (int x = 0; x < width; ++x) {
      // Columns x, x + 1, x + 2 of the padded rows are image columns x - 1, x, x + 1.
      const int neighbours = up[x] + up[x + 1] + up[x + 2] + centre[x] + centre[x + 2] + down[x] + down[x + 1] +
                             down[x + 2];
      out[x] = static_cast<unsigned char>(std::clamp(8 * centre[x + 1] - neighbours, 0, 255));
    }
  }
}

} // namespace

void iplFixedFilter(IplImage* source, IplImage* destination, int filter) {
  if (filter != IPL_LAPLACIAN_3x3) return;
  if (!Usable(source) || !Usable(destination) || !SameSize(source, destination)) return;
  Laplacian(source, destination);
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

} // namespace host
