// The vendor image-processing operations the filter uses, on 8-bit
// single-channel images given as IplImage headers, and TIplImage, a header
// over a TImage's own pixels.
//
// Every operation reads its whole source before it writes the destination,
// so a destination that shares memory with its source (the same image, or
// overlapping rows) gets the same result as a distinct one. An operation that
// cannot run (null or mismatched headers, no scratch memory) changes nothing.
#ifndef REDEYE_HOST_IPL_H
#define REDEYE_HOST_IPL_H

#include "host/Image.h"

namespace host {

// A header over 8-bit single-channel pixels. Row y (from the top) starts at
// imageData + y * widthStep; widthStep is negative for bottom-up storage.
// Usable when width and height are positive, imageData is not null and
// |widthStep| >= width.
struct IplImage {
  int width;
  int height;
  long widthStep;
  unsigned char* imageData;
};

enum IplFilter : int {
  IPL_PREWITT_3x3_V = 0,
  IPL_PREWITT_3x3_H = 1,
  IPL_SOBEL_3x3_V = 2,
  IPL_SOBEL_3x3_H = 3,
  IPL_LAPLACIAN_3x3 = 4,
};

// Applies a fixed 3x3 filter from source to a destination of the same size.
// Only IPL_LAPLACIAN_3x3 is provided: -1 on all eight neighbours, +8 at the
// centre, saturated to 0..255, edge pixels replicated beyond the border.
// Other codes change nothing.
void iplFixedFilter(IplImage* source, IplImage* destination, int filter);

// The 3 by 3 Laplacian at column x of three rows (above, at and below the
// pixel): 8 c - (sum of the eight neighbours), saturated to 0..255; columns
// beyond 0 .. width - 1 repeat the edge column. What iplFixedFilter computes
// with IPL_LAPLACIAN_3x3 at each pixel; the search's own row loop uses it too.
inline unsigned char LaplacianAt(const unsigned char* up, const unsigned char* centre, const unsigned char* down,
                                 long x, long width) {
  const long left = x > 0 ? x - 1 : 0;
  const long right = x + 1 < width ? x + 1 : width - 1;
  const int neighbours =
      up[left] + up[x] + up[right] + centre[left] + centre[right] + down[left] + down[x] + down[right];
  const int edge = 8 * centre[x] - neighbours;
  return static_cast<unsigned char>(edge < 0 ? 0 : edge > 255 ? 255 : edge);
}

// Dilation (maximum) and erosion (minimum) over the 3x3 square, `iterations`
// times, from source into a destination of the same size; the neighbourhood
// is clipped at the border (only pixels inside the image count). Zero
// iterations copy the source; a negative count changes nothing.
void iplDilate(IplImage* source, IplImage* destination, int iterations);
void iplErode(IplImage* source, IplImage* destination, int iterations);

// An IPL header over an 8-bit TImage's own pixels, in either storage order.
// What IPL writes through it is in the image at once; releasing the wrapper
// leaves the image as it is. REQUIRES: the image outlives the wrapper and is
// not re-created while it lives.
class TIplImage {
public:
  explicit TIplImage(const TImage* image);
  TIplImage(const TIplImage&) = delete;
  TIplImage& operator=(const TIplImage&) = delete;
  ~TIplImage();

  // The header; null when the image is null, has no pixels or is not 8-bit.
  operator IplImage*() const;

private:
  mutable IplImage header{};
  bool valid = false;
};

}  // namespace host

#endif
