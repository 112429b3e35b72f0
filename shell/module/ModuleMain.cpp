// Load-time entry of the module.
//
// Windows: on process attach the module asks for no per-thread attach and
// detach notifications and does nothing else. Linux has no such notifications,
// and the module runs no initialisers of its own, so there is nothing here.
#ifdef _WIN32
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID /*reserved*/) {
  if (reason == DLL_PROCESS_ATTACH) DisableThreadLibraryCalls(instance);
  return TRUE;
}
#endif
