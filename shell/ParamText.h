// The parameter text of a filter: its writer, its reader, and the return rule
// shared by every SetParams body.
//
// An entry is the filter's four type-code characters, " NUM<count>", one
// " PT<x>,<y>,<extra>" per eye point, and ';'. The writer always produces that
// form with x and y to three decimals and extra to two; the reader accepts
// the looser forms described at ReadParamText.
//
// Numbers are written and read exactly as printf("%1.3lf") and atof/atol do in
// the C locale, whatever locale the process has set: the decimal point is
// always '.'.
#ifndef REDEYE_SHELL_PARAMTEXT_H
#define REDEYE_SHELL_PARAMTEXT_H

#include <cstddef>
#include <cstdint>

#include "redeye/EyePoint.h"

namespace shell {

// Storage for texts and point arrays; whatever it returns is released with free.
using Allocate = void* (*)(std::size_t bytes);
void* AllocateWithMalloc(std::size_t bytes);

// The four bytes of `typeCode` in little-endian order ("REDE" for 0x45444552).
void TypeCodeCharacters(uint32_t typeCode, char characters[4]);

// The return rule of SetParams: null when `text` is null, holds no ';', or its
// first ';' is its last character; otherwise the first ';'. Reads no further
// than the first ';' or the terminating zero.
const char* SetParamsResult(const char* text);

// Builds the entry for `count` points (none when `points` is null): the type
// code characters, " NUM%u", " PT%1.3lf,%1.3lf,%1.2lf" per point, ';'. Values
// are widened exactly to double and correctly rounded (ties to even on the
// exact binary value); infinities and NaNs appear as "inf", "-inf", "nan",
// "-nan". Returns the zero-terminated text in storage from `allocate`, or null
// when storage cannot be had.
char* WriteParamText(uint32_t typeCode, const redeye::EyePoint* points, uint32_t count,
                     Allocate allocate = AllocateWithMalloc);

// Reads the entry at the start of `text` (may be null; may go on after the
// entry's ';'). The entry must be, with nothing between the pieces:
//   the four type-code characters, " NUM", the count (as atol reads it; the
//   place then moves over its digits only), and then `count` items, each
//   " PT", x, ',', y, and either ',' and extra, or nothing before a ' ' or
//   ';' (extra is then 3.0).
// Each value is what atof reads at the place, rounded to the nearest 32-bit
// float; the place then moves over digits and '.' only. A y that comes out
// negative (atof skips a blank before "-0.5" while the place stays on the
// blank) makes the entry malformed, so every text the writer makes from
// finite points reads back. Whatever follows the last item up to the ';' is
// ignored. The text must hold a ';'.
// Returns true when the entry is well formed: *points then receives a new array
// of *count records from `allocate` (null for a count of 0). Returns false,
// touching neither output and keeping nothing, when it is not, or when storage
// cannot be had; a count larger than the text could hold allocates nothing.
// Never reads past the terminating zero.
bool ReadParamText(const char* text, uint32_t typeCode, redeye::EyePoint** points, uint32_t* count,
                   Allocate allocate = AllocateWithMalloc);

// atol in the C locale: leading white space, an optional sign, decimal digits;
// 0 when there is no number; LONG_MAX or LONG_MIN when the value does not fit.
// `end`, when given, receives the first character not read (`text` itself
// when there is no number).
long ReadLong(const char* text, const char** end = nullptr);

// atof (strtod) in the C locale: leading white space, an optional sign, then a
// decimal number with optional exponent, a hexadecimal number ("0x1.8p3"),
// "inf", "infinity" or "nan" with an optional "(n-char-sequence)", letters in
// any case. Correctly rounded to nearest; too large gives an infinity, too
// small zero or the nearest subnormal; 0 when there is no number. A NaN
// carries the payload that strtod gives it. `end` as for ReadLong.
double ReadDouble(const char* text, const char** end = nullptr);

// `value` rounded to the nearest 32-bit float, ties to even; values beyond the
// float range give an infinity; a NaN keeps its sign and the top of its payload.
float RoundToFloat(double value);

// Writes `value` as printf("%1.*f", decimals, value) does in the C locale,
// zero-terminated. Returns the length, or 0 when `size` is too small.
// REQUIRES: 0 <= decimals <= 20.
std::size_t FormatFixed(double value, int decimals, char* buffer, std::size_t size);

}  // namespace shell

#endif
