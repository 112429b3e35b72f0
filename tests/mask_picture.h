// Masks drawn as text for the tests of the mask operations: one string per
// picture row from the top, one character per pixel.
#ifndef REDEYE_TESTS_MASK_PICTURE_H
#define REDEYE_TESTS_MASK_PICTURE_H

#include <string>
#include <vector>

namespace mask_picture {

using Picture = std::vector<std::string>;

inline Picture Blank(int width, int height) { return Picture(height, std::string(width, '.')); }

// Sets the pixels of columns left..right and rows top..bottom (inclusive) to `value`.
inline Picture& Fill(Picture& picture, int left, int top, int right, int bottom, char value = '#') {
  for (int y = top; y <= bottom; ++y) {
    for (int x = left; x <= right; ++x) picture.at(y).at(x) = value;
  }
  return picture;
}

}  // namespace mask_picture

#endif
