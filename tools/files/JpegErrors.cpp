#include "tools/files/JpegErrors.h"

namespace redeye::tool {

[[noreturn]] void JpegErrorExit(j_common_ptr info) {
  auto* manager = reinterpret_cast<JpegErrorManager*>(info->err);
  (*info->err->format_message)(info, manager->message);
  std::longjmp(manager->jump, 1);
}

void JpegEmitMessage(j_common_ptr info, int level) {
  auto* manager = reinterpret_cast<JpegErrorManager*>(info->err);
  if (level >= 0 || manager->ignoreWarnings) return;
  (*info->err->format_message)(info, manager->message);
  std::longjmp(manager->jump, 1);
}


}  // namespace redeye::tool
