// Turning eye marks given in pixels into the parameter text the filter reads,
// and checking parameter texts the way the filter will read them.
//
// The filter takes each eye as fractions of the image width and height and
// seeds at trunc(float(width) * x), trunc(float(height) * y), the products
// formed in double precision. A mark at pixel column X (decimals allowed) is
// meant for column floor(X); the fraction written for it is one whose 32-bit
// float reading gives exactly that column, with as many decimals as it needs
// (the reader accepts any number of them).
#ifndef REDEYE_TOOLS_EYEMARKS_H
#define REDEYE_TOOLS_EYEMARKS_H

#include <cstdint>
#include <string>
#include <vector>

#include "redeye/EyePoint.h"

namespace redeye::tool {

// The filter's seed along one axis, redeye::TruncatedProduct of float(size)
// and the fraction. Returns false when the product is not a number or does not
// fit a signed 32-bit integer (the filter skips such an eye).
bool EngineSeed(int32_t size, float fraction, int32_t* seed);

// A decimal text for the fraction that seeds at `pixel` along an axis of
// `size` pixels: plain digits and one '.', read back (as the filter reads it,
// to the nearest 32-bit float) to a value whose seed is `pixel`. Returns false
// when no 32-bit float reaches that pixel (only in images wider or taller
// than about 16 million pixels). REQUIRES: 0 <= pixel < size.
bool FractionTextForPixel(int64_t pixel, int32_t size, std::string* text);

// One stored pixel per eye, in the order given.
struct StoredPixel {
  int64_t column;
  int64_t row;
};

// The parameter text for the eyes: "REDE NUM<n>", " PT<x>,<y>" per eye, ";".
// Returns false (with the index of the failing eye in *failedEye) when a
// pixel cannot be reached; see FractionTextForPixel.
bool BuildParamText(const std::vector<StoredPixel>& eyes, int32_t width, int32_t height, std::string* text,
                    size_t* failedEye);

// A point's fractions as "x,y", each the shortest decimal that reads back to
// the same 32-bit float.
std::string FractionPairText(const EyePoint& point);

// Reads a parameter text the way the filter does. Returns false when the
// filter would ignore it (malformed, another type code, no ';'); otherwise
// fills `points` with the points it would take.
bool ReadParamTextAsFilter(const std::string& text, std::vector<EyePoint>* points);

}  // namespace redeye::tool

#endif
