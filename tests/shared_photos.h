// The shared flash photos, for the tests that check real pictures and skip
// cleanly when the photos are absent: where they are, and what eyes.json says
// of each photo.
#ifndef REDEYE_TESTS_SHARED_PHOTOS_H
#define REDEYE_TESTS_SHARED_PHOTOS_H

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace shared_photos {

struct Photo {
  std::string file;                             // its name in the folder
  std::vector<std::pair<double, double>> eyes;  // eyes_px: each pupil's centre pixel, column and row
  std::string params;                           // the parameter text of those eyes
};

// $REDEYE_PHOTOS when set (as for the Python and browser tests); else
// shared/photos beside the checkout, or beside the folder of worktrees the
// checkout is in. Empty when the folder holds no eyes.json.
inline std::string Folder() {
  const std::filesystem::path source = REDEYE_SOURCE_DIR;
  std::vector<std::filesystem::path> candidates = {source.parent_path() / "shared" / "photos",
                                                   source.parent_path().parent_path() / "shared" / "photos"};
  if (const char* given = std::getenv("REDEYE_PHOTOS")) candidates = {given};
  for (const std::filesystem::path& folder : candidates)
    if (std::filesystem::exists(folder / "eyes.json")) return folder.string();
  return {};
}

// The photos eyes.json at `path` lists, in its order. The file is ours, so
// this reads just its shape: "NAME.jpg": {..., "eyes_px": [[x, y], ...], "params": "TEXT"}.
inline std::vector<Photo> ReadEyesJson(const std::string& path) {
  std::ifstream stream(path);
  const std::string text((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
  std::vector<Photo> photos;
  size_t at = 0;
  while ((at = text.find(".jpg\"", at)) != std::string::npos) {
    Photo photo;
    const size_t start = text.rfind('"', at - 1) + 1;
    photo.file = text.substr(start, at + 4 - start);
    const size_t list = text.find("\"eyes_px\"", at);
    const size_t end = text.find("\"params\"", list);
    if (list == std::string::npos || end == std::string::npos) break;
    std::vector<double> numbers;
    for (size_t p = text.find('[', list) + 1; p < end;) {
      if ((text[p] >= '0' && text[p] <= '9') || text[p] == '.') {
        size_t used = 0;
        numbers.push_back(std::stod(text.substr(p, 32), &used));
        p += used;
      } else {
        ++p;
      }
    }
    for (size_t i = 0; i + 1 < numbers.size(); i += 2) photo.eyes.emplace_back(numbers[i], numbers[i + 1]);
    const size_t open = text.find('"', text.find(':', end) + 1);
    const size_t close = text.find('"', open + 1);
    if (open != std::string::npos && close != std::string::npos) photo.params = text.substr(open + 1, close - open - 1);
    photos.push_back(std::move(photo));
    at = end;
  }
  return photos;
}

}  // namespace shared_photos

#endif
