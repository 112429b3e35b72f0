// Faces and eyes from OpenCV's cascade detectors, then the pupils in them.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>

#include <unistd.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>

#include "redeye/CorrectEye.h"
#include "tools/eyes/Suggest.h"
#include "tools/eyes/SuggestPupils.h"
#include "tools/eyes/SuggestReduced.h"

namespace redeye::tool {

namespace {

// Faces are looked for on a copy this long: a face of 20 pixels there (the
// detector's smallest) is 1/32 of the photo's longer side. Smaller faces are
// left to the whole-photo search for red pupils.
constexpr int kFaceCopyLongSide = 640;
// Each face's eye band is looked at with the face this wide.
constexpr int kFaceWidthForEyes = 120;
// Faces looked at for eyes at most (the largest); the rest are left to the blob search.
constexpr size_t kMaxFaces = 48;

const char* const kFaceCascade = "lbpcascade_frontalface_improved.xml";
const char* const kEyeCascade = "haarcascade_eye.xml";
const char* const kGlassesCascade = "haarcascade_eye_tree_eyeglasses.xml";

struct Cascades {
  cv::CascadeClassifier face, eye, glasses;
  std::mutex use;  // one detection at a time per loaded set
};

std::string CascadeFolder(const SuggestOptions& options) {
  if (!options.cascadeFolder.empty()) return options.cascadeFolder;
  if (const char* fromEnvironment = std::getenv("REDEYE_CASCADES"); fromEnvironment && *fromEnvironment)
    return fromEnvironment;
  return "/usr/share/opencv4";
}

bool LoadOne(const std::string& folder, const char* name, cv::CascadeClassifier* cascade) {
  for (const char* sub : {"", "haarcascades/", "lbpcascades/"}) {
    const std::string path = folder + "/" + sub + name;
    // OpenCV logs every file it cannot open: look before asking it.
    if (access(path.c_str(), R_OK) != 0) continue;
    try {
      if (cascade->load(path)) return true;
    } catch (const cv::Exception&) {
      // An unreadable file: try the next place.
    }
  }
  return false;
}

// Loaded once per folder and kept: reading the files costs more than a detection.
Cascades& LoadCascades(const std::string& folder) {
  static std::mutex guard;
  static std::map<std::string, std::unique_ptr<Cascades>> loaded;
  std::lock_guard<std::mutex> lock(guard);
  auto found = loaded.find(folder);
  if (found != loaded.end()) return *found->second;
  auto cascades = std::make_unique<Cascades>();
  for (auto [name, cascade] : {std::pair{kFaceCascade, &cascades->face}, std::pair{kEyeCascade, &cascades->eye},
                               std::pair{kGlassesCascade, &cascades->glasses}})
    if (!LoadOne(folder, name, cascade))
      throw SuggestError(std::string("cannot read the detector file ") + name + " in " + folder +
                         " (nor in its haarcascades/ or lbpcascades/); install opencv-data or set "
                         "REDEYE_CASCADES to the folder that holds it");
  return *loaded.emplace(folder, std::move(cascades)).first->second;
}

cv::Mat EqualizedGrey(const cv::Mat& bgr) {
  cv::Mat grey;
  cv::cvtColor(bgr, grey, cv::COLOR_BGR2GRAY);
  cv::equalizeHist(grey, grey);
  return grey;
}

double Overlap(const PixelBox& a, const PixelBox& b) {
  const double width = std::min(a.left + a.width, b.left + b.width) - std::max(a.left, b.left);
  const double height = std::min(a.top + a.height, b.top + b.height) - std::max(a.top, b.top);
  if (width <= 0 || height <= 0) return 0.0;
  return width * height / std::min(a.width * a.height, b.width * b.height);
}

bool Covers(const PixelBox& box, double column, double row) {
  return column >= box.left && column < box.left + box.width && row >= box.top && row < box.top + box.height;
}

// The eyes of one face: the eye cascades on the face's upper band, and where
// they find nothing on one side, the place an eye has in a frontal face.
void EyesOfFace(const ReducedPicture& reduced, const PixelBox& face, Cascades& cascades, std::vector<EyeBox>* eyes) {
  const double toPicture = 1.0 / reduced.scale;
  // The band from above the brows to below the eyes, in copy pixels (the
  // face boxes start about at the brows).
  cv::Rect band(static_cast<int>(face.left * reduced.scale), static_cast<int>((face.top - 0.1 * face.height) * reduced.scale),
                static_cast<int>(face.width * reduced.scale), static_cast<int>(0.65 * face.height * reduced.scale));
  band &= cv::Rect(0, 0, reduced.bgr.cols, reduced.bgr.rows);
  std::vector<EyeBox> found;
  if (band.width >= 8 && band.height >= 4) {
    const double bandScale = std::min(1.0 * kFaceWidthForEyes / band.width, 4.0);
    cv::Mat patch;
    cv::resize(reduced.bgr(band), patch, cv::Size(), bandScale, bandScale,
               bandScale < 1.0 ? cv::INTER_AREA : cv::INTER_LINEAR);
    const cv::Mat grey = EqualizedGrey(patch);
    // An eye is about a fifth of the face's width.
    const int smallest = std::max(12, patch.cols / 8), largest = std::max(smallest + 1, patch.cols / 3);
    for (cv::CascadeClassifier* cascade : {&cascades.eye, &cascades.glasses}) {
      // The slower glasses cascade only for eyes the plain one missed.
      if (cascade == &cascades.glasses && found.size() >= 2) break;
      std::vector<cv::Rect> boxes;
      cascade->detectMultiScale(grey, boxes, 1.1, 3, 0, cv::Size(smallest, smallest), cv::Size(largest, largest));
      for (const cv::Rect& box : boxes) {
        const double factor = toPicture / bandScale;
        PixelBox eye{(band.x + box.x / bandScale) * toPicture, (band.y + box.y / bandScale) * toPicture,
                     box.width * factor, box.height * factor};
        bool known = false;
        for (const EyeBox& other : found) known = known || Overlap(other.box, eye) > 0.5;
        if (!known) found.push_back({eye, true});
      }
    }
  }
  // Where an eye of a frontal face is, for each side without a detected eye.
  for (double across : {0.28, 0.72}) {
    const double column = face.left + across * face.width, row = face.top + 0.22 * face.height;
    bool covered = false;
    for (const EyeBox& eye : found) covered = covered || Covers(eye.box, column, row);
    if (!covered)
      found.push_back({{column - 0.16 * face.width, row - 0.12 * face.height, 0.32 * face.width, 0.24 * face.height},
                       false});
  }
  eyes->insert(eyes->end(), found.begin(), found.end());
}

void DetectFacesAndEyes(const ReducedPicture& reduced, Cascades& cascades, std::vector<PixelBox>* faces,
                        std::vector<EyeBox>* eyes) {
  std::lock_guard<std::mutex> lock(cascades.use);
  const int longSide = std::max(reduced.bgr.cols, reduced.bgr.rows);
  const double faceScale = std::min(1.0, 1.0 * kFaceCopyLongSide / longSide);
  cv::Mat small;
  if (faceScale < 1.0)
    cv::resize(reduced.bgr, small, cv::Size(), faceScale, faceScale, cv::INTER_AREA);
  else
    small = reduced.bgr;
  const cv::Mat grey = EqualizedGrey(small);
  std::vector<cv::Rect> boxes;
  cascades.face.detectMultiScale(grey, boxes, 1.1, 3, 0, cv::Size(20, 20));
  // Bounded work on a crowd: the largest faces first, kMaxFaces of them.
  std::sort(boxes.begin(), boxes.end(), [](const cv::Rect& a, const cv::Rect& b) { return a.area() > b.area(); });
  if (boxes.size() > kMaxFaces) boxes.resize(kMaxFaces);
  const double toPicture = 1.0 / (reduced.scale * faceScale);
  for (const cv::Rect& box : boxes) {
    const PixelBox face{box.x * toPicture, box.y * toPicture, box.width * toPicture, box.height * toPicture};
    faces->push_back(face);
    EyesOfFace(reduced, face, cascades, eyes);
  }
  if (!boxes.empty()) return;
  // No face: perhaps a close-up, a face larger than the picture. Large eyes
  // only (a sixteenth of the longer side and up), which is also cheap.
  const int smallest = std::max(20, std::max(grey.cols, grey.rows) / 16);
  for (cv::CascadeClassifier* cascade : {&cascades.eye, &cascades.glasses}) {
    std::vector<cv::Rect> found;
    cascade->detectMultiScale(grey, found, 1.1, 3, 0, cv::Size(smallest, smallest));
    for (const cv::Rect& box : found) {
      const PixelBox eye{box.x * toPicture, box.y * toPicture, box.width * toPicture, box.height * toPicture};
      bool known = false;
      for (const EyeBox& other : *eyes) known = known || Overlap(other.box, eye) > 0.5;
      if (!known) eyes->push_back({eye, true});
    }
  }
}

}  // namespace

bool SuggestionsAvailable() { return true; }

void SetSuggestionThreads(int threads) { cv::setNumThreads(threads); }

const char* SuggestionSourceName(SuggestionSource source) {
  return source == SuggestionSource::EyeBox ? "eye" : "blob";
}

ReducedPicture ReduceForSuggestions(const PictureView& picture, int longSide) {
  // The stored rows run bottom-up: OpenCV sees the picture upside down and
  // the copy is turned back once it is small.
  const cv::Mat stored(picture.height, picture.width, CV_8UC3, const_cast<uint8_t*>(picture.pixels),
                       PackedDibStride(picture.width));
  ReducedPicture reduced;
  const int pictureLongSide = std::max(picture.width, picture.height);
  if (pictureLongSide > longSide) {
    // A whole factor, so that each copy pixel averages a square of pixels
    // (OpenCV's fast path); the last few columns and rows may be left out.
    const int factor = (pictureLongSide + longSide - 1) / longSide;
    const cv::Size size(std::max(1, picture.width / factor), std::max(1, picture.height / factor));
    // The stored rows run bottom-up: the rows left out are the picture's bottom ones.
    const cv::Mat whole = stored(cv::Rect(0, picture.height - size.height * factor, size.width * factor,
                                          size.height * factor));
    cv::resize(whole, reduced.bgr, size, 0, 0, cv::INTER_AREA);
    reduced.scale = 1.0 / factor;
  } else {
    reduced.bgr = stored.clone();
  }
  cv::flip(reduced.bgr, reduced.bgr, 0);
  return reduced;
}

std::vector<Suggestion> SuggestEyes(const PictureView& picture, const SuggestOptions& options) {
  if (picture.width <= 0 || picture.height <= 0 || picture.pixels == nullptr) return {};
  const ReducedPicture reduced = ReduceForSuggestions(picture);
  std::vector<PixelBox> faces;
  std::vector<EyeBox> eyes;
  Cascades* cascades = options.useDetector ? &LoadCascades(CascadeFolder(options)) : nullptr;
  if (cascades != nullptr) DetectFacesAndEyes(reduced, *cascades, &faces, &eyes);
  std::vector<Suggestion> all = FindPupilsInEyeBoxes(picture, eyes);
  std::vector<Suggestion> blobs = FindRedBlobPupils(reduced, picture, faces);
  all.insert(all.end(), blobs.begin(), blobs.end());
  return MergeSuggestions(std::move(all), options.minConfidence);
}

}  // namespace redeye::tool
