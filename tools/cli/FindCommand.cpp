#include "tools/cli/FindCommand.h"

#include <charconv>
#include <cmath>

#include "redeye/CorrectEye.h"
#include "tools/cli/Commands.h"
#include "tools/files/Exif.h"

namespace redeye::tool {

namespace {

std::string NumberText(double value, int decimals) {
  char buffer[64];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
  return std::string(buffer, result.ptr);
}

// The stored pixels turned as a viewer shows them, in the same Packed DIB layout.
std::vector<uint8_t> DisplayedPixels(const DecodedImage& image, int32_t width, int32_t height) {
  const uint32_t storedStride = PackedDibStride(image.width), stride = PackedDibStride(width);
  std::vector<uint8_t> pixels(static_cast<size_t>(stride) * height);
  for (int32_t row = 0; row < height; ++row) {
    uint8_t* to = pixels.data() + static_cast<size_t>(height - 1 - row) * stride;
    for (int32_t column = 0; column < width; ++column, to += 3) {
      int64_t storedColumn = 0, storedRow = 0;
      DisplayedToStored(image.orientation, image.width, image.height, column, row, &storedColumn, &storedRow);
      const uint8_t* from = image.pixels.data() + static_cast<size_t>(image.height - 1 - storedRow) * storedStride +
                            3 * static_cast<size_t>(storedColumn);
      to[0] = from[0];
      to[1] = from[1];
      to[2] = from[2];
    }
  }
  return pixels;
}

}  // namespace

std::vector<Suggestion> SuggestForImage(const DecodedImage& image, const SuggestOptions& options) {
  if (image.orientation == 1) return SuggestEyes({image.width, image.height, image.pixels.data()}, options);
  int32_t width = 0, height = 0;
  DisplayedSize(image.orientation, image.width, image.height, &width, &height);
  const std::vector<uint8_t> pixels = DisplayedPixels(image, width, height);
  return SuggestEyes({width, height, pixels.data()}, options);
}

std::string SuggestionMarkText(const Suggestion& suggestion) {
  return std::to_string(static_cast<int64_t>(std::floor(suggestion.column))) + "," +
         std::to_string(static_cast<int64_t>(std::floor(suggestion.row)));
}

int RunFind(const FindOptions& options, std::ostream& output, std::ostream& errors) {
  try {
    if (!SuggestionsAvailable()) throw SuggestUnavailable(kNoSuggestionsMessage);
    ReadLimits limits;
    limits.maxPixelBytes = options.maxMegabytes << 20;
    const DecodedImage image = ReadImageFile(options.input, limits);
    SuggestOptions suggestOptions;
    suggestOptions.minConfidence = options.minConfidence;
    const std::vector<Suggestion> suggestions = SuggestForImage(image, suggestOptions);
    std::string text;
    if (options.json) {
      text = "{\"eyes\": [";
      for (size_t i = 0; i < suggestions.size(); ++i) {
        const Suggestion& eye = suggestions[i];
        text += (i ? ", " : "") + std::string("{\"x\": ") + std::to_string(static_cast<int64_t>(std::floor(eye.column))) +
                ", \"y\": " + std::to_string(static_cast<int64_t>(std::floor(eye.row))) +
                ", \"confidence\": " + NumberText(eye.confidence, 2) + ", \"radius\": " + NumberText(eye.radius, 1) +
                ", \"source\": \"" + SuggestionSourceName(eye.source) + "\"}";
      }
      text += "]}\n";
    } else {
      for (const Suggestion& eye : suggestions) text += SuggestionMarkText(eye) + " " + NumberText(eye.confidence, 2) + "\n";
    }
    output << text;
    return kExitSuccess;
  } catch (const std::bad_alloc&) {
    errors << "redeye: error: out of memory while looking for eyes in " << options.input << ".\n";
  } catch (const SuggestUnavailable& error) {
    errors << "redeye: error: find: " << error.what() << ".\n";
  } catch (const std::exception& error) {
    errors << "redeye: error: " << options.input << ": " << error.what() << "\n";
  }
  return kExitFailure;
}

}  // namespace redeye::tool
