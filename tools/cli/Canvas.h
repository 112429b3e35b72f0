// A plain RGB picture (row 0 at the top, three bytes per pixel) for the
// pictures the tool makes itself: the demo portrait, its comparison sheet
// and the per-eye debug sheets. Drawing clips to the canvas.
#ifndef REDEYE_TOOLS_CANVAS_H
#define REDEYE_TOOLS_CANVAS_H

#include <cstdint>
#include <string>
#include <vector>

#include "tools/files/ImageFile.h"

namespace redeye::tool {

struct Colour {
  uint8_t red, green, blue;
};

class Canvas {
public:
  Canvas(int32_t width, int32_t height, Colour background);

  int32_t Width() const { return width; }
  int32_t Height() const { return height; }
  Colour At(int32_t x, int32_t y) const;
  void Set(int32_t x, int32_t y, Colour colour);
  void FillRectangle(int32_t left, int32_t top, int32_t rectangleWidth, int32_t rectangleHeight, Colour colour);
  // An outline `thickness` pixels wide just inside the rectangle.
  void FrameRectangle(int32_t left, int32_t top, int32_t rectangleWidth, int32_t rectangleHeight, int32_t thickness,
                      Colour colour);
  // Copies `source` with its top-left at (left, top), each pixel enlarged to scale by scale.
  void Paste(const Canvas& source, int32_t left, int32_t top, int32_t scale = 1);
  // Capital letters, digits and " -:.,()" in a 5 by 7 pixel font, enlarged by `scale`.
  void DrawText(const std::string& text, int32_t left, int32_t top, int32_t scale, Colour colour);
  // The part of the canvas at (left, top), clipped; pixels beyond the edge get `outside`.
  Canvas Crop(int32_t left, int32_t top, int32_t cropWidth, int32_t cropHeight, Colour outside) const;

private:
  int32_t width;
  int32_t height;
  std::vector<uint8_t> rgb;
};

// The colour pixels of a decoded image (alpha is not shown).
Canvas CanvasFromImage(const DecodedImage& image);
// Packed DIB pixels of the same picture, for writing or for the filter.
DecodedImage ImageFromCanvas(const Canvas& canvas);
// A grey picture of an 8-bit mask, region width by region height, row 0 at the top.
Canvas CanvasFromMask(const std::vector<uint8_t>& mask, int32_t maskWidth, int32_t maskHeight);
// The width DrawText needs for `text` at `scale`.
int32_t TextWidth(const std::string& text, int32_t scale);

}  // namespace redeye::tool

#endif
