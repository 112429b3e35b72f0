// The module's one entry point.
#include <new>

#include "redeye/ImageFilter.h"
#include "shell/RedEyeFilter.h"

extern "C" REDEYE_EXPORT TParamFilter* CreateInstance() {
  // The module's own allocator; `delete` through the virtual destructor
  // returns the storage to it. Null when no storage can be had.
  return new (std::nothrow) TRedEyeFilter;
}
