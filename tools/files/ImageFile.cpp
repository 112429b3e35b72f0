#include "tools/files/ImageFile.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "tools/files/BmpFile.h"
#include "tools/files/FileChecks.h"
#include "tools/files/JpegFile.h"
#include "tools/files/JpegPatch.h"
#include "tools/files/PngFile.h"

namespace redeye::tool {

namespace {

constexpr uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

std::string LowerCase(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

}  // namespace

const char* FormatName(ImageFormat format) {
  switch (format) {
    case ImageFormat::Png: return "PNG";
    case ImageFormat::Jpeg: return "JPEG";
    case ImageFormat::Bmp: return "BMP";
  }
  return "?";
}

bool DetectFormat(const uint8_t* bytes, size_t size, ImageFormat* format) {
  if (size >= 8 && std::memcmp(bytes, kPngSignature, 8) == 0) {
    *format = ImageFormat::Png;
    return true;
  }
  if (size >= 3 && bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[2] == 0xFF) {
    *format = ImageFormat::Jpeg;
    return true;
  }
  if (size >= 2 && bytes[0] == 'B' && bytes[1] == 'M') {
    *format = ImageFormat::Bmp;
    return true;
  }
  return false;
}

bool FormatFromExtension(const std::string& path, ImageFormat* format) {
  size_t slash = path.find_last_of('/');
  size_t dot = path.find_last_of('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return false;
  std::string extension = LowerCase(path.substr(dot + 1));
  if (extension == "png") {
    *format = ImageFormat::Png;
  } else if (extension == "jpg" || extension == "jpeg" || extension == "jpe") {
    *format = ImageFormat::Jpeg;
  } else if (extension == "bmp" || extension == "dib") {
    *format = ImageFormat::Bmp;
  } else {
    return false;
  }
  return true;
}

DecodedImage ReadImageFile(const std::string& path, const ReadLimits& limits) {
  FileHandle file(std::fopen(path.c_str(), "rb"));
  if (!file) {
    int error = errno;
    throw ImageFileError(path + ": cannot open the file (" + std::strerror(error) + "). Check the name and that you may read it.");
  }
  uint8_t magic[8] = {};
  size_t got = std::fread(magic, 1, sizeof magic, file.get());
  if (std::ferror(file.get()))
    throw ImageFileError(path + ": cannot read the file (is it a folder?). Give a PNG, JPEG or BMP file.");
  ImageFormat format;
  if (!DetectFormat(magic, got, &format)) {
    std::string kind;
    if (got >= 6 && std::memcmp(magic, "GIF8", 4) == 0) kind = " (it looks like a GIF)";
    else if (got >= 4 && (std::memcmp(magic, "II*\0", 4) == 0 || std::memcmp(magic, "MM\0*", 4) == 0)) kind = " (it looks like a TIFF)";
    else if (got >= 4 && std::memcmp(magic, "RIFF", 4) == 0) kind = " (it looks like a RIFF/WebP file)";
    else if (got == 0) kind = " (the file is empty)";
    throw ImageFileError(path + ": unsupported format" + kind +
                         "; the filter reads PNG, JPEG and 24-bit BMP files. Convert it to one of those.");
  }
  std::rewind(file.get());
  switch (format) {
    case ImageFormat::Png: return ReadPng(file.get(), path, limits);
    case ImageFormat::Jpeg: return ReadJpeg(file.get(), path, limits);
    case ImageFormat::Bmp: return ReadBmp(file.get(), path, limits);
  }
  throw ImageFileError(path + ": unsupported format.");
}

std::vector<uint8_t> EncodeImage(const DecodedImage& image, ImageFormat format, const WriteOptions& options,
                                 const std::string& pathForMessages) {
  switch (format) {
    case ImageFormat::Png: return EncodePng(image, pathForMessages);
    case ImageFormat::Jpeg: {
      if (image.jpegSource && options.changedStored && !options.reencode) {
        std::vector<uint8_t> bytes;
        std::string reason;
        if (PatchJpeg(*image.jpegSource, image, *options.changedStored, nullptr, pathForMessages, &bytes, &reason))
          return bytes;
        if (options.notes)
          options.notes->push_back("the JPEG could not be saved block by block (" + reason +
                                   "); the whole picture was encoded again at quality " +
                                   std::to_string(options.jpegQuality) + ".");
      }
      return EncodeJpeg(image, options, pathForMessages);
    }
    case ImageFormat::Bmp: return EncodeBmp(image, pathForMessages);
  }
  throw ImageFileError(pathForMessages + ": unsupported output format.");
}


}  // namespace redeye::tool
