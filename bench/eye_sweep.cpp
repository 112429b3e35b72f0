// Prints the figures of the mark sweep: on the shared photos (when present)
// and on generated scenes, each eye's mark moved 0, 3, 6 and 10 px in 8
// directions and placed on each glint; marks on red that is no eye and on
// skin; and the time snapping takes per mark on a 24-megapixel picture.
//
//   build/sweep/bench/eye_sweep [PHOTO_FOLDER] [--failures] [--timing]
// (--timing: only the snapping times)
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "eye_scenes.h"
#include "eye_sweep.h"
#include "resized_picture.h"
#include "tools/eyes/PupilSnap.h"
#include "tools/files/ImageFile.h"

using namespace eyescenes;

namespace {

// A distance that no mark was tried at counts as 0 of 0 and prints 100.0%, which also keeps the
// division away from zero. With 15 of 16 marks fixed a column reads 15/16 and 93.8%.
void PrintTally(const char* title, const SweepTally& tally, bool failures) {
  std::printf("%-28s", title);
  // Key -1 holds the marks placed on glints, the other keys are distances in pixels. The order
  // must match the column headings that main prints.
  for (int distance : {0, 3, 6, 10, -1}) {
    auto t = tally.tried.find(distance);
    const int tried = t == tally.tried.end() ? 0 : t->second;
    // The tally is const, so operator[] is not available; count guards at, which would throw for a
    // distance without a fixed eye.
    const int fixed = tally.fixed.count(distance) ? tally.fixed.at(distance) : 0;
    // The temporary string behind c_str() lives until the printf call has returned, so the pointer
    // stays valid for the whole line.
    std::printf("  %s %3d/%-3d %5.1f%%", distance < 0 ? "glint" : (std::to_string(distance) + "px").c_str(), fixed,
                tried, tried ? 100.0 * fixed / tried : 100.0);
  }
  std::printf("\n%-28s  least red removed from an eye %.1f%%; 'corrected' with >10%% red left: %d eyes, "
              "status corrected over such an eye: %d of %d runs\n",
              "", 100.0 * tally.worstRedGone, tally.falseCorrected, tally.falseExitZero, tally.runs);
  // The totals over several pictures are printed with failures false, because their lines have
  // already appeared under each picture.
  if (failures)
    for (const std::string& line : tally.failures) std::printf("    %s\n", line.c_str());
}

// The pixel buffer is moved, not copied, so a large photo is held in memory once. The file's
// format is dropped, as the sweep needs only the size and the pixels.
Picture FromFile(const std::string& path) {
  redeye::tool::DecodedImage image = redeye::tool::ReadImageFile(path);
  Picture picture;
  picture.width = image.width;
  picture.height = image.height;
  picture.pixels = std::move(image.pixels);
  return picture;
}

struct NamedScene {
  const char* name;
  Scene scene;
};

// The third number of an eye is its pupil radius, so 8 makes the 16 px pupil and 70 the 140 px
// one. The last list of a scene holds red things that are no eye; main tries extra marks only
// where that list is filled.
std::vector<NamedScene> Scenes() {
  std::vector<NamedScene> scenes;
  scenes.push_back({"two eyes, 16 px pupils", {200, 120, {{60, 60, 8, 16, {{-2, -2, 1.5}}}, {140, 60, 8, 16, {{-2, -2, 1.5}}}}, {}}});
  scenes.push_back({"6 px pupil", {120, 90, {{60, 45, 3, 8, {}}}, {}}});
  scenes.push_back({"140 px pupil", {400, 400, {{200, 200, 70, 110, {{-20, -20, 6}}}}, {}}});
  scenes.push_back({"two glints", {160, 120, {{80, 60, 10, 20, {{-4, -3, 2}, {4, 3, 1.5}}}}, {}}});
  // The values are matched to fields by position, so the 1.0 has to be written out for the 5 to
  // reach the field after it. The oval pupil below sets that same earlier field to 0.65.
  scenes.push_back({"off-round (lid-cut) pupil", {160, 120, {{80, 60, 10, 20, {{-3, 2, 1.5}}, 1.0, 5}}, {}}});
  scenes.push_back({"oval pupil", {160, 120, {{80, 60, 11, 20, {}, 0.65}}, {}}});
  scenes.push_back({"red lip 20 px away", {200, 160, {{80, 60, 7, 14, {{-2, -2, 1.5}}}}, {{100, 100, 30, 9}}}});
  scenes.push_back({"red sweater 20 px away", {220, 200, {{80, 50, 7, 14, {}}}, {{110, 150, 110, 50, true}}}});
  // The centre is at column 4 and the radius is 7, so the pupil would reach column -3 and is cut
  // by the left edge.
  scenes.push_back({"eye at the picture's edge", {120, 90, {{4, 45, 7, 14, {{-2, -2, 1.5}}}}, {}}});
  return scenes;
}

// The median time of five runs of `work`, in milliseconds: other work on a
// shared machine slows single runs.
template <typename Work>
double MedianMs(Work work) {
  // The work really runs five times, so it must give the same result each time. Callers let it
  // assign a captured plan and read that plan afterwards, which is then the one from the fifth
  // run.
  std::vector<double> times;
  for (int run = 0; run < 5; ++run) {
    const auto start = std::chrono::steady_clock::now();
    work();
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  // With five sorted times the index is 2, the third value, so up to two slowed runs do not shift
  // the result.
  return times[times.size() / 2];
}

// Snapping time per mark on a 6000 by 4000 picture: two eyes each of 24 px
// pupils (one seed), 120 px and 300 px pupils (several seeds), every mark of
// the sweep's offsets, each the median of five runs.
void TimeSnapping() {
  Scene scene{6000, 4000, {}, {}};
  const double radii[3][2] = {{12.0, 30.0}, {60.0, 100.0}, {150.0, 230.0}};
  // i / 2 gives each radius pair to two neighbouring eyes: 0 and 1, 2 and 3, 4 and 5. The centres
  // run from column 600 to 5400 in steps of 960, so even the widest eyes, with an outer radius of
  // 230, neither touch each other nor reach the border.
  for (int i = 0; i < 6; ++i)
    scene.eyes.push_back({600.0 + 960 * i,
                          2000,
                          radii[i / 2][0],
                          radii[i / 2][1],
                          {{-3.0 * (1 + i / 2), -3.0 * (1 + i / 2), 3.0 * (1 + i / 2)}}});
  Picture picture = Draw(scene);
  const redeye::tool::PixelGrid grid(picture.width, picture.height, picture.pixels.data());
  const redeye::tool::SnapSettings settings = redeye::tool::SnapSettingsFor(picture.width, picture.height);
  for (int size = 0; size < 3; ++size) {
    // The worst time is a maximum and starts at 0, while the fixed share is a minimum and starts
    // at 1.
    double total = 0.0, worst = 0.0, fixedShare = 1.0;
    int marks = 0;
    size_t seeds = 0, trials = 0;
    // Picks the two eyes that share this radius; size 1 takes eyes 2 and 3, both with a pupil
    // radius of 60.
    for (int i = size * 2; i < size * 2 + 2; ++i)
      for (const Offset& offset : SweepOffsets()) {
        redeye::tool::EyePlan plan;
        const double ms = MedianMs([&] {
          plan = redeye::tool::PlanEye(grid, scene.eyes[i].x + offset.dx, scene.eyes[i].y + offset.dy, settings);
        });
        total += ms, worst = std::max(worst, ms), ++marks, seeds += plan.seeds.size(), trials += plan.trials;
        // A mark that finds no pupil counts as a share of 0, so one miss pulls the printed minimum
        // down to 0%. Testing the pupil first also keeps the division from reading an empty value.
        fixedShare =
            std::min(fixedShare, plan.pupil ? static_cast<double>(plan.redFixed) / plan.pupil->redPixels : 0.0);
      }
    std::printf(
        "snapping on 6000x4000, %d px pupils: %.2f ms per mark on average, %.2f ms at most "
        "(%.1f seeds and %.1f filter trials per mark, at least %.1f%% of the red removed in the trials)\n",
        static_cast<int>(2 * radii[size][0]), total / marks, worst, static_cast<double>(seeds) / marks,
        static_cast<double>(trials) / marks, 100.0 * fixedShare);
  }
}

// Snapping and the whole edit on a photo enlarged to about 24 megapixels.
void TimeEnlargedPhoto(const std::string& path, const std::vector<Mark>& marks) {
  Picture small = FromFile(path);
  // The factor is a whole number rounded up, so the result has at least 24 million pixels. A 1200
  // by 800 photo gives the root of 25 and grows fivefold to 6000 by 4000; a photo already above
  // that size gets factor 1. The cast makes the product a double before it can overflow an int.
  const int factor = static_cast<int>(std::ceil(std::sqrt(24e6 / (static_cast<double>(small.width) * small.height))));
  Picture large;
  large.width = small.width * factor;
  large.height = small.height * factor;
  large.pixels = resized_picture::Bilinear(small.pixels.data(), small.width, small.height, large.width, large.height);
  const redeye::tool::PixelGrid grid(large.width, large.height, large.pixels.data());
  const redeye::tool::SnapSettings settings = redeye::tool::SnapSettingsFor(large.width, large.height);
  std::vector<Mark> scaled;
  // Marks are scaled by the same factor as the picture, so they stay on the same spot of the
  // photo.
  for (const Mark& mark : marks) scaled.push_back({mark.x * factor, mark.y * factor});
  for (const Mark& mark : scaled) {
    redeye::tool::EyePlan plan;
    // The mark is moved right by 5 px of the small photo, which is 25 px at factor 5, so snapping
    // has to find its way back to the pupil.
    const double ms = MedianMs([&] { plan = redeye::tool::PlanEye(grid, mark.x + 5 * factor, mark.y, settings); });
    // Without a pupil the measures print as 0 instead of reading an empty value. A path without a
    // slash prints whole, because npos + 1 wraps to 0.
    std::printf(
        "%s enlarged %dx to %dx%d, mark %.0f,%.0f: snapping %.1f ms, %zu seeds (%d trials), %.1f%% of %lld red pixels "
        "removed in the trials (plan %d, shape %d, ring %.2f, fill %.2f, aspect %.2f)\n",
        path.substr(path.rfind('/') + 1).c_str(), factor, large.width, large.height, mark.x, mark.y, ms,
        plan.seeds.size(), plan.trials, plan.pupil ? 100.0 * plan.redFixed / plan.pupil->redPixels : 0.0,
        plan.pupil ? static_cast<long long>(plan.pupil->redPixels) : 0LL, static_cast<int>(plan.kind),
        static_cast<int>(plan.shape), plan.pupil ? plan.pupil->ringReddish : 0.0,
        plan.pupil ? plan.pupil->ellipseFill : 0.0, plan.pupil ? plan.pupil->ellipseAspect : 0.0);
  }
  // The whole edit gets the scaled marks without the sideways shift used above, and it is timed
  // once, not as a median of five.
  redeye::tool::EditRequest request;
  for (const Mark& mark : scaled) request.marks.push_back({mark.x, mark.y, MarkText(mark.x, mark.y)});
  const auto start = std::chrono::steady_clock::now();
  redeye::tool::EditResult result = redeye::tool::RunEdit(large.View(), request);
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  std::printf("  the whole edit (snapping, the filter, measuring): %.0f ms; statuses:", ms);
  for (const auto& eye : result.eyes) std::printf(" %s (red left %.1f%%)", redeye::tool::StatusName(eye.status), 100.0 * eye.redLeft);
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  // The macro has to be a string literal, since it is joined to the text after it at compile time.
  // An argument that is no known flag replaces this folder, and the last one wins.
  std::string folder = REDEYE_SOURCE_DIR "/../shared/photos";
  bool failures = false, timingOnly = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--failures") == 0) failures = true;
    else if (std::strcmp(argv[i], "--timing") == 0) timingOnly = true;
    else folder = argv[i];
  }
  // --plan PHOTO X Y: what snapping makes of one mark (the pupil's measures).
  for (int i = 1; i + 3 < argc; ++i)
    if (std::strcmp(argv[i], "--plan") == 0) {
      // The loop condition i + 3 < argc guarantees that the photo and both coordinates are there.
      // This mode returns before any sweep or timing starts.
      Picture picture = FromFile(argv[i + 1]);
      const redeye::tool::PixelGrid grid(picture.width, picture.height, picture.pixels.data());
      const redeye::tool::EyePlan plan =
          redeye::tool::PlanEye(grid, std::atof(argv[i + 2]), std::atof(argv[i + 3]),
                                redeye::tool::SnapSettingsFor(picture.width, picture.height));
      std::printf("plan %d shape %d seeds %zu", static_cast<int>(plan.kind), static_cast<int>(plan.shape),
                  plan.seeds.size());
      // The measures exist only when a pupil was found; otherwise the line ends after the number
      // of seeds.
      if (plan.pupil) {
        const redeye::tool::RedRegion& r = *plan.pupil;
        std::printf(
            " box %d,%d-%d,%d red %lld filled %lld ring %.2f vivid %.2f magenta %.2f ringLuma %.1f contrast %.2f glint "
            "%d fill %.2f aspect %.2f",
            r.left, r.top, r.right, r.bottom, static_cast<long long>(r.redPixels),
            static_cast<long long>(r.filledPixels), r.ringReddish, r.ringVivid, r.magentaHue, r.ringLuma, r.redContrast,
            r.glintBeside, r.ellipseFill, r.ellipseAspect);
      }
      std::printf("\n");
      return 0;
    }
  if (timingOnly) {
    TimeSnapping();
    if (std::filesystem::exists(folder + "/eyes.json")) {
      // A photo is timed only if the file lists marks for it, as the marks are what gets snapped.
      const auto truth = ReadEyesJson(folder + "/eyes.json");
      for (const char* name : {"portrait-1.jpg", "portrait-2.jpg"})
        if (truth.count(name)) TimeEnlargedPhoto(folder + "/" + name, truth.at(name));
    }
    return 0;
  }
  std::printf("an eye is fixed when >= 90%% of its pupil's strong-red pixels are gone and nothing around it was greyed\n");
  std::printf("%-28s  %-18s  %-18s  %-18s  %-18s  %-18s\n", "", "at the mark", "3 px off", "6 px off", "10 px off", "on glints");
  if (std::filesystem::exists(folder + "/eyes.json")) {
    // These two collect over all photos, while each photo's own tally is printed as soon as it is
    // ready.
    SweepTally photos;
    NonEyeTally nonEye;
    for (const auto& [name, marks] : ReadEyesJson(folder + "/eyes.json")) {
      Picture picture = FromFile(folder + "/" + name);
      SweepTally tally = Sweep(picture, marks, name);
      PrintTally(name.c_str(), tally, failures);
      photos.Add(tally);
      NonEyeTally other = NonEyeMarks(picture, marks, name);
      nonEye.redMarks += other.redMarks, nonEye.redChanged += other.redChanged;
      nonEye.otherMarks += other.otherMarks, nonEye.otherChanged += other.otherChanged;
      if (failures)
        for (const std::string& line : other.failures) std::printf("    %s\n", line.c_str());
    }
    PrintTally("all photos", photos, false);
    std::printf("marks on red that is no eye (lips, clothing, ...): %d of %d changed a pixel; on skin and the rest: %d of %d\n",
                nonEye.redChanged, nonEye.redMarks, nonEye.otherChanged, nonEye.otherMarks);
    const auto truth = ReadEyesJson(folder + "/eyes.json");
    for (const char* name : {"portrait-1.jpg", "portrait-2.jpg"})
      if (truth.count(name)) TimeEnlargedPhoto(folder + "/" + name, truth.at(name));
  } else {
    std::printf("(no photos at %s)\n", folder.c_str());
  }
  // The generated scenes need no files, so they are swept whether or not the photos are there.
  SweepTally scenes;
  for (const NamedScene& named : Scenes()) {
    Picture picture = Draw(named.scene);
    std::vector<Mark> marks;
    // The marks are the exact centres the scene was drawn with, so distance 0 is the true middle
    // of the pupil.
    for (const SceneEye& eye : named.scene.eyes) marks.push_back({eye.x, eye.y});
    SweepTally tally = Sweep(picture, marks, named.name);
    PrintTally(named.name, tally, failures);
    scenes.Add(tally);
    // Only the lip and sweater scenes carry such a thing; for the others the line would say 0 of
    // 0.
    if (!named.scene.things.empty()) {
      NonEyeTally other = NonEyeMarks(picture, marks, named.name, 25.0, 7);
      std::printf("%-28s  marks on the red thing: %d of %d changed a pixel\n", "", other.redChanged, other.redMarks);
    }
  }
  PrintTally("all scenes", scenes, false);
  TimeSnapping();
  return 0;
}
