/*
 * Draws into an in-memory RGB picture and converts it to and from the bottom-up, blue-first pixels
 * of a decoded image. Rectangles, pasted pictures and text go through FillRectangle, which clips
 * and hands single pixels to Set, while the crop and the conversions call Set or At directly. The
 * pixels sit in one byte vector sized by the constructor, and Set and At index it with the same
 * formula. CanvasFromImage and ImageFromCanvas mirror each other, so a change of row or byte order
 * in one must be made in the other.
 */
#include "tools/cli/Canvas.h"

#include <algorithm>
#include <cstring>

#include "redeye/CorrectEye.h"

namespace redeye::tool {

namespace {

struct Glyph {
  char character;
  uint8_t rows[7];  // five columns each, the leftmost in bit 4
};

constexpr Glyph kGlyphs[] = {
    {'A', {0x0e, 0x11, 0x11, 0x1f, 0x11, 0x11, 0x11}},
    {'B', {0x1e, 0x11, 0x11, 0x1e, 0x11, 0x11, 0x1e}},
    {'C', {0x0e, 0x11, 0x10, 0x10, 0x10, 0x11, 0x0e}},
    {'D', {0x1e, 0x11, 0x11, 0x11, 0x11, 0x11, 0x1e}},
    {'E', {0x1f, 0x10, 0x10, 0x1e, 0x10, 0x10, 0x1f}},
    {'F', {0x1f, 0x10, 0x10, 0x1e, 0x10, 0x10, 0x10}},
    {'G', {0x0e, 0x11, 0x10, 0x17, 0x11, 0x11, 0x0e}},
    {'H', {0x11, 0x11, 0x11, 0x1f, 0x11, 0x11, 0x11}},
    {'I', {0x0e, 0x04, 0x04, 0x04, 0x04, 0x04, 0x0e}},
    {'J', {0x07, 0x02, 0x02, 0x02, 0x02, 0x12, 0x0c}},
    {'K', {0x11, 0x12, 0x14, 0x18, 0x14, 0x12, 0x11}},
    {'L', {0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x1f}},
    {'M', {0x11, 0x1b, 0x15, 0x15, 0x11, 0x11, 0x11}},
    {'N', {0x11, 0x19, 0x15, 0x13, 0x11, 0x11, 0x11}},
    {'O', {0x0e, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0e}},
    {'P', {0x1e, 0x11, 0x11, 0x1e, 0x10, 0x10, 0x10}},
    {'Q', {0x0e, 0x11, 0x11, 0x11, 0x15, 0x12, 0x0d}},
    {'R', {0x1e, 0x11, 0x11, 0x1e, 0x14, 0x12, 0x11}},
    {'S', {0x0f, 0x10, 0x10, 0x0e, 0x01, 0x01, 0x1e}},
    {'T', {0x1f, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04}},
    {'U', {0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0e}},
    {'V', {0x11, 0x11, 0x11, 0x11, 0x11, 0x0a, 0x04}},
    {'W', {0x11, 0x11, 0x11, 0x15, 0x15, 0x15, 0x0a}},
    {'X', {0x11, 0x11, 0x0a, 0x04, 0x0a, 0x11, 0x11}},
    {'Y', {0x11, 0x11, 0x0a, 0x04, 0x04, 0x04, 0x04}},
    {'Z', {0x1f, 0x01, 0x02, 0x04, 0x08, 0x10, 0x1f}},
    {'0', {0x0e, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0e}},
    {'1', {0x04, 0x0c, 0x04, 0x04, 0x04, 0x04, 0x0e}},
    {'2', {0x0e, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1f}},
    {'3', {0x1f, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0e}},
    {'4', {0x02, 0x06, 0x0a, 0x12, 0x1f, 0x02, 0x02}},
    {'5', {0x1f, 0x10, 0x1e, 0x01, 0x01, 0x11, 0x0e}},
    {'6', {0x06, 0x08, 0x10, 0x1e, 0x11, 0x11, 0x0e}},
    {'7', {0x1f, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08}},
    {'8', {0x0e, 0x11, 0x11, 0x0e, 0x11, 0x11, 0x0e}},
    {'9', {0x0e, 0x11, 0x11, 0x0f, 0x01, 0x02, 0x0c}},
    {' ', {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
    {'-', {0x00, 0x00, 0x00, 0x1f, 0x00, 0x00, 0x00}},
    {':', {0x00, 0x04, 0x04, 0x00, 0x04, 0x04, 0x00}},
    {'.', {0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0x04}},
    {',', {0x00, 0x00, 0x00, 0x00, 0x04, 0x04, 0x08}},
    {'(', {0x02, 0x04, 0x08, 0x08, 0x08, 0x04, 0x02}},
    {')', {0x08, 0x04, 0x02, 0x02, 0x02, 0x04, 0x08}},
};

// Folds small letters to the capitals stored in the table. A character without an entry gives
// null, for which DrawText leaves a blank cell.
const Glyph* FindGlyph(char character) {
  if (character >= 'a' && character <= 'z') character = static_cast<char>(character - 'a' + 'A');
  for (const Glyph& glyph : kGlyphs)
    if (glyph.character == character) return &glyph;
  return nullptr;
}

}  // namespace

Canvas::Canvas(int32_t width, int32_t height, Colour background)
    : width(std::max(width, 0)), height(std::max(height, 0)) {
  // The parameters hide the members of the same name here, so this-> is what picks the clamped
  // sizes; a negative width or height gives an empty picture.
  rgb.resize(static_cast<size_t>(this->width) * static_cast<size_t>(this->height) * 3);
  for (size_t i = 0; i < rgb.size(); i += 3) {
    rgb[i] = background.red;
    rgb[i + 1] = background.green;
    rgb[i + 2] = background.blue;
  }
}

Colour Canvas::At(int32_t x, int32_t y) const {
  if (x < 0 || y < 0 || x >= width || y >= height) return {0, 0, 0};
  // Rows follow each other without padding: in a canvas 10 wide, pixel (3, 2) starts at byte (2 *
  // 10 + 3) * 3 = 69. The cast makes the product a size_t, so it cannot overflow int32_t on large
  // pictures.
  const uint8_t* pixel = &rgb[(static_cast<size_t>(y) * width + x) * 3];
  return {pixel[0], pixel[1], pixel[2]};
}

void Canvas::Set(int32_t x, int32_t y, Colour colour) {
  if (x < 0 || y < 0 || x >= width || y >= height) return;
  uint8_t* pixel = &rgb[(static_cast<size_t>(y) * width + x) * 3];
  pixel[0] = colour.red;
  pixel[1] = colour.green;
  pixel[2] = colour.blue;
}

void Canvas::FillRectangle(int32_t left, int32_t top, int32_t rectangleWidth, int32_t rectangleHeight, Colour colour) {
  // Clipping before the loops keeps them from walking over pixels that Set would drop. With left
  // -5 and width 10, right is 5 and columns 0 to 4 are painted. A zero or negative size paints
  // nothing.
  int32_t right = std::min(width, left + rectangleWidth);
  int32_t bottom = std::min(height, top + rectangleHeight);
  for (int32_t y = std::max(top, 0); y < bottom; ++y)
    for (int32_t x = std::max(left, 0); x < right; ++x) Set(x, y, colour);
}

void Canvas::FrameRectangle(int32_t left, int32_t top, int32_t rectangleWidth, int32_t rectangleHeight,
                            int32_t thickness, Colour colour) {
  // Two horizontal and two vertical bars, which overlap harmlessly in the corners. With left 10,
  // width 20 and thickness 2, the right bar starts at 28 and ends at column 29, the last one
  // inside.
  FillRectangle(left, top, rectangleWidth, thickness, colour);
  FillRectangle(left, top + rectangleHeight - thickness, rectangleWidth, thickness, colour);
  FillRectangle(left, top, thickness, rectangleHeight, colour);
  FillRectangle(left + rectangleWidth - thickness, top, thickness, rectangleHeight, colour);
}

void Canvas::Paste(const Canvas& source, int32_t left, int32_t top, int32_t scale) {
  for (int32_t y = 0; y < source.height; ++y)
    for (int32_t x = 0; x < source.width; ++x)
      FillRectangle(left + x * scale, top + y * scale, scale, scale, source.At(x, y));
}

void Canvas::DrawText(const std::string& text, int32_t left, int32_t top, int32_t scale, Colour colour) {
  int32_t x = left;
  for (char character : text) {
    // An unknown character draws nothing but still moves x on, so the text keeps the length that
    // TextWidth computes.
    if (const Glyph* glyph = FindGlyph(character)) {
      for (int row = 0; row < 7; ++row)
        for (int column = 0; column < 5; ++column)
          if (glyph->rows[row] & (0x10 >> column))
            FillRectangle(x + column * scale, top + row * scale, scale, scale, colour);
    }
    // Five columns of glyph and one of space.
    x += 6 * scale;
  }
}

Canvas Canvas::Crop(int32_t left, int32_t top, int32_t cropWidth, int32_t cropHeight, Colour outside) const {
  // The result starts out filled with `outside`, and only pixels that exist in this canvas are
  // copied over it. At returns black beyond the edge, so without the range test below, black would
  // replace `outside`.
  Canvas result(cropWidth, cropHeight, outside);
  for (int32_t y = 0; y < cropHeight; ++y)
    for (int32_t x = 0; x < cropWidth; ++x) {
      int32_t sourceX = left + x;
      int32_t sourceY = top + y;
      if (sourceX >= 0 && sourceY >= 0 && sourceX < width && sourceY < height) result.Set(x, y, At(sourceX, sourceY));
    }
  return result;
}

int32_t TextWidth(const std::string& text, int32_t scale) {
  // The gap after the last character is not counted: two characters at scale 2 need 2 * 12 - 2 =
  // 22 pixels. Bytes are counted, just as DrawText advances once per byte.
  return text.empty() ? 0 : static_cast<int32_t>(text.size()) * 6 * scale - scale;
}

Canvas CanvasFromImage(const DecodedImage& image) {
  Canvas canvas(image.width, image.height, {0, 0, 0});
  uint32_t stride = PackedDibStride(image.width);
  for (int32_t y = 0; y < image.height; ++y) {
    // DIB rows run from the bottom up, so row 0 of the canvas is the last one stored. The stride,
    // not 3 * width, steps between rows because DIB rows are padded to four bytes.
    const uint8_t* row = image.pixels.data() + static_cast<size_t>(image.height - 1 - y) * stride;
    for (int32_t x = 0; x < image.width; ++x)
      canvas.Set(x, y, {row[3 * x + 2], row[3 * x + 1], row[3 * x]});
  }
  return canvas;
}

DecodedImage ImageFromCanvas(const Canvas& canvas) {
  DecodedImage image;
  image.width = canvas.Width();
  image.height = canvas.Height();
  uint32_t stride = PackedDibStride(image.width);
  // Zero filling also sets the padding bytes at the row ends, which the loop below does not write.
  image.pixels.assign(static_cast<size_t>(stride) * image.height, 0);
  for (int32_t y = 0; y < image.height; ++y) {
    uint8_t* row = image.pixels.data() + static_cast<size_t>(image.height - 1 - y) * stride;
    for (int32_t x = 0; x < image.width; ++x) {
      Colour colour = canvas.At(x, y);
      row[3 * x] = colour.blue;
      row[3 * x + 1] = colour.green;
      row[3 * x + 2] = colour.red;
    }
  }
  return image;
}

Canvas CanvasFromMask(const std::vector<uint8_t>& mask, int32_t maskWidth, int32_t maskHeight) {
  Canvas canvas(maskWidth, maskHeight, {0, 0, 0});
  // A mask whose size does not match the region gives a black picture, which keeps the loop from
  // reading past its end.
  if (mask.size() != static_cast<size_t>(maskWidth) * static_cast<size_t>(maskHeight)) return canvas;
  for (int32_t y = 0; y < maskHeight; ++y)
    for (int32_t x = 0; x < maskWidth; ++x) {
      uint8_t value = mask[static_cast<size_t>(y) * maskWidth + x];
      canvas.Set(x, y, {value, value, value});
    }
  return canvas;
}

}  // namespace redeye::tool
