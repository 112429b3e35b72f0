// Which row loops a build compiles: the SSE2 ones where the target has SSE2
// (every x86-64; 32-bit x86 when built with -msse2, as the Windows DLL is),
// the plain C++ ones elsewhere. Both give the same bytes. Defining
// REDEYE_PLAIN_LOOPS (the CMake option of that name) forces the plain loops,
// so that claim can be checked on a machine that has SSE2.
#ifndef REDEYE_HOST_SSE2_H
#define REDEYE_HOST_SSE2_H

#if !defined(REDEYE_PLAIN_LOOPS) && (defined(__SSE2__) || defined(_M_X64) || (defined(_M_IX86_FP) && _M_IX86_FP >= 2))
#define REDEYE_SSE2 1
#include <emmintrin.h>
#else
#define REDEYE_SSE2 0
#endif

#endif
