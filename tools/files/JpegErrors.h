// The error manager every libjpeg user of files/ shares: errors and warnings
// (damaged data) jump back to the phase function's setjmp with the message.
// Internal to files/.
#ifndef REDEYE_TOOLS_FILES_JPEGERRORS_H
#define REDEYE_TOOLS_FILES_JPEGERRORS_H

#include <csetjmp>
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


}  // namespace redeye::tool

#endif
