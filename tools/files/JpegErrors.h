// The error manager every libjpeg user of files/ shares: errors and warnings
// (damaged data) jump back to the phase function's setjmp with the message.
// Internal to files/.
#ifndef REDEYE_TOOLS_FILES_JPEGERRORS_H
#define REDEYE_TOOLS_FILES_JPEGERRORS_H

#include <csetjmp>
#include <cstdint>
#include <cstdio>

#include <jpeglib.h>
#include <jerror.h>

namespace redeye::tool {

struct JpegErrorManager {
  jpeg_error_mgr base;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX] = "";
  bool ignoreWarnings = false;
};

[[noreturn]] void JpegErrorExit(j_common_ptr info);
// A warning means damaged data that libjpeg would paper over with grey; we refuse instead.
void JpegEmitMessage(j_common_ptr info, int level);

// Installs the manager on `info` (a jpeg_compress_struct or jpeg_decompress_struct).
template <typename Info>
void UseJpegErrors(Info& info, JpegErrorManager& errors) {
  info.err = jpeg_std_error(&errors.base);
  errors.base.error_exit = JpegErrorExit;
  errors.base.emit_message = JpegEmitMessage;
}

// Destroys a decompressor when it goes out of scope.
struct DecompressGuard {
  jpeg_decompress_struct* info;
  ~DecompressGuard() { jpeg_destroy_decompress(info); }
};

// A compressor into memory with the shared error manager; destroyed, and its
// output buffer freed, when it goes out of scope. Not to be moved.
struct MemoryEncoder {
  jpeg_compress_struct info;
  JpegErrorManager errors;
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  MemoryEncoder();
  ~MemoryEncoder();
  MemoryEncoder(const MemoryEncoder&) = delete;
  MemoryEncoder& operator=(const MemoryEncoder&) = delete;
};

// The start every encoder of files/ shares: into memory, from blue, green,
// red pixels, the library's defaults. Called inside a phase function's setjmp.
void SetUpBgrEncoder(jpeg_compress_struct& info, int32_t width, int32_t height, unsigned char** buffer,
                     unsigned long* size);

// Writes every row of a Packed DIB picture (bottom-up, rows padded to 4 bytes)
// of the encoder's size. Called inside a phase function's setjmp.
void WritePackedDibRows(jpeg_compress_struct& info, const uint8_t* pixels);

}  // namespace redeye::tool

#endif
