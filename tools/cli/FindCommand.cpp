/*
 * Turns one photo into a list of suggested eye positions on the output stream. The picture is
 * decoded, turned upright when its orientation is not 1, and searched. The result is built as one
 * string and written only after all of that has succeeded, so an exception on the way leaves the
 * output stream untouched and puts one line on the error stream instead.
 */
#include "tools/cli/FindCommand.h"

#include <cmath>

#include "tools/cli/Commands.h"
#include "tools/cli/NumberText.h"
#include "tools/edit/FixPhoto.h"
#include "tools/eyes/Suggest.h"
#include "tools/files/ImageFile.h"

namespace redeye::tool {

namespace {

// The suggestions for a decoded photo, found on the picture as a viewer shows
// it (EXIF orientation applied) and given in its pixels. Throws as SuggestEyes.
std::vector<Suggestion> SuggestForImage(const DecodedImage& image, const SuggestOptions& options) {
  // An upright picture is searched in place. A turned one needs the copy in `shown`, which has to
  // outlive the call because the view passed on points into its pixels.
  if (image.orientation == 1) return SuggestEyes({image.width, image.height, image.pixels.data()}, options);
  const DecodedImage shown = ShownPicture(image);
  return SuggestEyes({shown.width, shown.height, shown.pixels.data()}, options);
}

// The pixel holding a position, as a mark is written.
std::string PixelText(double position) { return std::to_string(static_cast<int64_t>(std::floor(position))); }

}  // namespace

int RunFind(const FindOptions& options, std::ostream& output, std::ostream& errors) {
  try {
    if (!SuggestionsAvailable()) throw SuggestUnavailable(kNoSuggestionsMessage);
    ReadLimits limits;
    // Megabytes to bytes: 64 << 20 is 67108864.
    limits.maxPixelBytes = options.maxMegabytes << 20;
    const DecodedImage image = ReadPhoto(options.input, limits);  // "-": standard input
    SuggestOptions suggestOptions;
    suggestOptions.minConfidence = options.minConfidence;
    const std::vector<Suggestion> suggestions = SuggestForImage(image, suggestOptions);
    std::string text;
    if (options.json) {
      text = "{\"eyes\": [";
      for (size_t i = 0; i < suggestions.size(); ++i) {
        const Suggestion& eye = suggestions[i];
        // Positions are floored, so a column of 248.7 prints as 248.
        text += (i ? ", " : "") + std::string("{\"x\": ") + PixelText(eye.column) + ", \"y\": " + PixelText(eye.row) +
                ", \"confidence\": " + FixedText(eye.confidence, 2) + ", \"radius\": " + FixedText(eye.radius, 1) +
                ", \"source\": \"" + SuggestionSourceName(eye.source) + "\"}";
      }
      text += "]}\n";
    } else {
      for (const Suggestion& eye : suggestions) text += PixelText(eye.column) + "," + PixelText(eye.row) + " " + FixedText(eye.confidence, 2) + "\n";
    }
    output << text;
    // A photo with nothing found also ends here, with empty text or {"eyes": []} as JSON.
    return kExitSuccess;
  } catch (const std::bad_alloc&) {
    // bad_alloc is itself a std::exception, so its handler has to stand before the general one to
    // be reached.
    errors << "redeye: error: out of memory while looking for eyes in " << options.input << ".\n";
  } catch (const SuggestUnavailable& error) {
    errors << "redeye: error: find: " << error.what() << ".\n";
  } catch (const std::exception& error) {
    errors << "redeye: error: " << error.what() << "\n";  // the message names the file
  }
  return kExitFailure;
}

}  // namespace redeye::tool
