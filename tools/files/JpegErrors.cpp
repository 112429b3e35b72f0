/*
 * Connects libjpeg's C error handling and in-memory compression to the C++ callers. The handlers
 * format the message into the caller's JpegErrorManager and longjmp to its setjmp, which must
 * belong to a function that is still running. MemoryEncoder owns a compressor and its output,
 * while the two helpers configure a compressor and feed it rows.
 */
#include "tools/files/JpegErrors.h"

#include <cstdlib>

#include "redeye/CorrectEye.h"

namespace redeye::tool {

[[noreturn]] void JpegErrorExit(j_common_ptr info) {
  // The cast relies on base being the first member of JpegErrorManager, so info->err points at the
  // manager as well.
  auto* manager = reinterpret_cast<JpegErrorManager*>(info->err);
  (*info->err->format_message)(info, manager->message);
  std::longjmp(manager->jump, 1);
}

void JpegEmitMessage(j_common_ptr info, int level) {
  auto* manager = reinterpret_cast<JpegErrorManager*>(info->err);
  // Warnings come with level -1; zero and above are trace messages, which are dropped.
  if (level >= 0 || manager->ignoreWarnings) return;
  (*info->err->format_message)(info, manager->message);
  std::longjmp(manager->jump, 1);
}

MemoryEncoder::MemoryEncoder() {
  UseJpegErrors(info, errors);
  jpeg_create_compress(&info);
}

MemoryEncoder::~MemoryEncoder() {
  jpeg_destroy_compress(&info);
  // jpeg_mem_dest allocates the output with malloc and leaves it to the caller, hence free.
  std::free(buffer);
}

void SetUpBgrEncoder(jpeg_compress_struct& info, int32_t width, int32_t height, unsigned char** buffer,
                     unsigned long* size) {
  jpeg_mem_dest(&info, buffer, size);
  info.image_width = static_cast<JDIMENSION>(width);
  info.image_height = static_cast<JDIMENSION>(height);
  info.input_components = 3;
  info.in_color_space = JCS_EXT_BGR;
  jpeg_set_defaults(&info);
}

void WritePackedDibRows(jpeg_compress_struct& info, const uint8_t* pixels) {
  const uint32_t stride = PackedDibStride(static_cast<int32_t>(info.image_width));
  while (info.next_scanline < info.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(pixels + static_cast<size_t>(info.image_height - 1 - info.next_scanline) * stride);
    jpeg_write_scanlines(&info, &row, 1);
  }
}

}  // namespace redeye::tool
