// Writes the flash photos of the batch bench: COUNT JPEG photos of WIDTH by
// HEIGHT pixels into FOLDER, each a face-coloured picture with two red pupils
// (inside blue irises, with a white glint) at positions that vary from photo
// to photo, and FOLDER/marks.csv with one row per eye.
//
//   redeye_bench_photos FOLDER COUNT WIDTH HEIGHT
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "redeye/CorrectEye.h"
#include "tools/files/ImageFile.h"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s FOLDER COUNT WIDTH HEIGHT\n", argv[0]);
    return 2;
  }
  const std::string folder = argv[1];
  const int count = std::atoi(argv[2]);
  const int32_t width = std::atoi(argv[3]), height = std::atoi(argv[4]);
  std::ofstream marks(folder + "/marks.csv");
  marks << "path,x,y\n";
  const uint32_t stride = redeye::PackedDibStride(width);
  for (int photo = 0; photo < count; ++photo) {
    redeye::tool::DecodedImage image;
    image.width = width;
    image.height = height;
    image.format = redeye::tool::ImageFormat::Jpeg;
    image.pixels.assign(static_cast<size_t>(stride) * height, 0);
    // Eyes about a sixth of the width apart, a pupil radius of 1/250 of the width.
    const double pupil = width / 250.0;
    const double eyeRow = height * (0.35 + 0.01 * (photo % 7));
    const double leftColumn = width * (0.40 + 0.005 * (photo % 5)), rightColumn = leftColumn + width / 6.0;
    uint32_t noise = 12345u + static_cast<uint32_t>(photo);
    for (int32_t y = 0; y < height; ++y) {
      uint8_t* row = image.pixels.data() + static_cast<size_t>(height - 1 - y) * stride;
      for (int32_t x = 0; x < width; ++x) {
        noise = noise * 1664525u + 1013904223u;
        const int grain = static_cast<int>(noise >> 29) - 4;
        // Skin lit from the upper left.
        int red = 200 - (x + y) * 40 / (width + height) + grain;
        int green = 150 - (x + y) * 35 / (width + height) + grain;
        int blue = 125 - (x + y) * 30 / (width + height) + grain;
        for (double column : {leftColumn, rightColumn}) {
          const double distance = std::hypot(x - column, y - eyeRow);
          if (distance < pupil * 2.4) red = 90 + grain, green = 120 + grain, blue = 165 + grain;
          if (distance < pupil) red = 215 + grain, green = 45 + grain, blue = 40 + grain;
          if (std::hypot(x - column + pupil * 0.3, y - eyeRow + pupil * 0.3) < pupil * 0.25)
            red = 250, green = 250, blue = 250;
        }
        row[3 * x + 0] = static_cast<uint8_t>(blue);
        row[3 * x + 1] = static_cast<uint8_t>(green);
        row[3 * x + 2] = static_cast<uint8_t>(red);
      }
    }
    char name[32];
    std::snprintf(name, sizeof name, "photo%03d.jpg", photo);
    const std::string path = folder + "/" + name;
    redeye::tool::WriteOptions options;
    options.jpegQuality = 90;
    std::vector<uint8_t> bytes = redeye::tool::EncodeImage(image, redeye::tool::ImageFormat::Jpeg, options, path);
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                 static_cast<std::streamsize>(bytes.size()));
    marks << name << "," << static_cast<long>(leftColumn) << "," << static_cast<long>(eyeRow) << "\n";
    marks << name << "," << static_cast<long>(rightColumn) << "," << static_cast<long>(eyeRow) << "\n";
  }
  return 0;
}
