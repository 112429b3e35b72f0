// A host built the way the real host application is: a Microsoft-compatible
// compiler (clang for i686-pc-windows-msvc), with the interface declared here
// as that compiler lays it out, not taken from the module's header. Virtual
// calls pass `this` in ECX and the callee pops its arguments (thiscall), and
// the virtual destructor is one slot, slot 2, called with flags 1 by `delete`.
// If redeye.dll disagreed on any of this, the calls below would crash or fail.
//
// Freestanding: no C runtime, only KERNEL32 imports and an entry point of its
// own.
//
//   msvc_host <module> [<dump file>]
//
// Exits 0 when every check passes, 1 otherwise, 2 when the module cannot be
// used. The dump file gets the same bytes as module_host --dump writes.
#include <stddef.h>
#include <stdint.h>

#include "GeneratedCases.h"

extern "C" {
__declspec(dllimport) void* __stdcall LoadLibraryA(const char* name);
__declspec(dllimport) void* __stdcall GetProcAddress(void* module, const char* name);
__declspec(dllimport) int __stdcall FreeLibrary(void* module);
__declspec(dllimport) __declspec(noreturn) void __stdcall ExitProcess(unsigned int code);
__declspec(dllimport) char* __stdcall GetCommandLineA();
__declspec(dllimport) void* __stdcall GetStdHandle(unsigned long which);
__declspec(dllimport) int __stdcall WriteFile(void* file, const void* bytes, unsigned long count,
                                              unsigned long* written, void* overlapped);
__declspec(dllimport) void* __stdcall CreateFileA(const char* name, unsigned long access,
                                                  unsigned long share, void* security,
                                                  unsigned long disposition, unsigned long flags,
                                                  void* templateFile);
__declspec(dllimport) int __stdcall CloseHandle(void* handle);
__declspec(dllimport) void* __stdcall GetProcessHeap();
__declspec(dllimport) void* __stdcall HeapAlloc(void* heap, unsigned long flags, size_t bytes);
__declspec(dllimport) int __stdcall HeapFree(void* heap, unsigned long flags, void* block);

// The compiler may turn loops into calls of these.
void* memset(void* destination, int value, size_t count) {
  auto* bytes = static_cast<volatile unsigned char*>(destination);
  for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<unsigned char>(value);
  return destination;
}
void* memcpy(void* destination, const void* source, size_t count) {
  auto* to = static_cast<volatile unsigned char*>(destination);
  const auto* from = static_cast<const unsigned char*>(source);
  for (size_t i = 0; i < count; ++i) to[i] = from[i];
  return destination;
}
int memcmp(const void* a, const void* b, size_t count) {
  const auto* left = static_cast<const unsigned char*>(a);
  const auto* right = static_cast<const unsigned char*>(b);
  for (size_t i = 0; i < count; ++i)
    if (left[i] != right[i]) return left[i] < right[i] ? -1 : 1;
  return 0;
}
int _fltused = 0;
}

// The interface as the host's compiler lays it out: five slots.
class TImageFilter {
public:
  virtual uint32_t GetTypeCode() = 0;                                        // slot 0
  virtual int32_t Process(int32_t width, int32_t height, const uint8_t* source,
                          uint8_t* destination, int32_t reserved) = 0;     // slot 1
  virtual ~TImageFilter() {}                                                 // slot 2
};

class TParamFilter : public TImageFilter {
public:
  virtual char* GetParams() = 0;                                             // slot 3
  virtual const char* SetParams(const char* text) = 0;                       // slot 4
};

using CreateInstanceFunction = TParamFilter*(__cdecl*)();

namespace {

constexpr unsigned long kStandardOutput = static_cast<unsigned long>(-11);
constexpr unsigned long kGenericWrite = 0x40000000ul;
constexpr unsigned long kCreateAlways = 2;
constexpr unsigned long kNormalFile = 0x80;
void* const kInvalidHandle = reinterpret_cast<void*>(static_cast<intptr_t>(-1));

size_t Length(const char* text) {
  size_t length = 0;
  while (text[length] != '\0') ++length;
  return length;
}

bool Equal(const char* text, const char* expected) {
  if (text == nullptr) return false;
  const size_t length = Length(expected);
  return Length(text) == length && memcmp(text, expected, length) == 0;
}

void Write(void* file, const void* bytes, size_t count) {
  unsigned long written = 0;
  WriteFile(file, bytes, static_cast<unsigned long>(count), &written, nullptr);
}

void Print(const char* text) { Write(GetStdHandle(kStandardOutput), text, Length(text)); }

// Prints `value` in `base`, padded with `pad` to at least `digits` characters.
void PrintNumber(uint32_t value, uint32_t base, int digits, char pad = '0') {
  char text[12];
  int count = 0;
  do {
    text[count++] = "0123456789abcdef"[value % base];
    value /= base;
  } while (value != 0);
  while (count < digits) text[count++] = pad;
  char reversed[12];
  for (int i = 0; i < count; ++i) reversed[i] = text[count - 1 - i];
  reversed[count] = '\0';
  Print(reversed);
}

int failures = 0;
int checks = 0;

void Check(bool ok, const char* what) {
  ++checks;
  if (!ok) {
    ++failures;
    Print("FAILED: ");
    Print(what);
    Print("\n");
  }
}

uint32_t StackPointer() {
  uint32_t value;
  asm volatile("movl %%esp, %0" : "=r"(value) : : "memory");
  return value;
}

constexpr const char* kTwoPoints = "REDE NUM2 PT0.250,0.400,3.00 PT0.700,0.350,3.00;";

void CheckFilter(CreateInstanceFunction create) {
  TParamFilter* filter = create();
  Check(filter != nullptr, "CreateInstance returns a filter");
  if (filter == nullptr) return;

  Check(filter->GetTypeCode() == 0x45444552u, "type code is 0x45444552");
  Check(Equal(filter->GetParams(), "REDE NUM0;"), "a new filter's text is REDE NUM0;");

  // The callee pops Process's five arguments: the stack is where it was.
  const int32_t width = 9, height = 4;
  const uint32_t size = generated::Stride(width) * height;
  uint8_t source[generated::Stride(9) * 4];
  uint8_t destination[generated::Stride(9) * 4];
  for (uint32_t i = 0; i < size; ++i) {
    source[i] = 0x22;
    destination[i] = 0xC3;
  }
  const uint32_t before = StackPointer();
  const int32_t result = filter->Process(width, height, source, destination, 0x7777);
  const uint32_t after = StackPointer();
  Check(before == after, "Process leaves the stack pointer as it was");
  Check(result == 0, "a new filter's Process returns 0");
  bool untouched = true;
  for (uint32_t i = 0; i < size; ++i) untouched = untouched && destination[i] == 0xC3;
  Check(untouched, "a new filter's Process writes nothing");

  // Round trip and the return rule.
  Check(filter->SetParams(kTwoPoints) == nullptr, "an entry ending the text returns null");
  Check(Equal(filter->GetParams(), kTwoPoints), "two points come back as written");
  const char* followed = "REDE NUM1 PT0.5,0.45;XXXX NUM0;";
  Check(filter->SetParams(followed) == followed + 20, "text after the ';' returns the first ';'");
  Check(Equal(filter->GetParams(), "REDE NUM1 PT0.500,0.450,3.00;"), "entry with a tail is read");
  Check(filter->SetParams(nullptr) == nullptr, "null text returns null");
  Check(filter->SetParams("REDE NUM0") == nullptr, "no ';' returns null");
  Check(Equal(filter->GetParams(), "REDE NUM1 PT0.500,0.450,3.00;"), "no ';' changes nothing");

  // With a point inside, the whole image is copied and the result is 1.
  filter->SetParams("REDE NUM1 PT0.5,0.5;");
  Check(filter->Process(width, height, source, destination, 0) == 1, "a point inside gives 1");
  Check(StackPointer() == before, "the stack pointer stays put over calls");

  delete filter;  // slot 2 with flags 1
  Check(StackPointer() == before, "delete leaves the stack pointer as it was");

  // Filters made, used and deleted in turn: slot 2 works again and again.
  for (int i = 0; i < 1000; ++i) {
    TParamFilter* another = create();
    if (another == nullptr) {
      Check(false, "CreateInstance keeps returning filters");
      return;
    }
    another->SetParams(kTwoPoints);
    another->GetParams();
    delete another;
  }
}

// Same records as module_host --dump.
bool Dump(CreateInstanceFunction create, const char* path) {
  void* file = CreateFileA(path, kGenericWrite, 0, nullptr, kCreateAlways, kNormalFile, nullptr);
  if (file == kInvalidHandle) return false;
  void* heap = GetProcessHeap();
  for (int32_t index = 0; index < generated::kCaseCount; ++index) {
    const generated::Case& item = generated::kCases[index];
    const uint32_t size = generated::BufferSize(item);
    auto* source = static_cast<uint8_t*>(HeapAlloc(heap, 0, size));
    auto* destination = static_cast<uint8_t*>(HeapAlloc(heap, 0, size));
    TParamFilter* filter = create();
    if (source == nullptr || destination == nullptr || filter == nullptr) return false;
    generated::Paint(item, source);
    for (uint32_t i = 0; i < size; ++i) destination[i] = generated::kDestinationFill;
    filter->SetParams(item.params);
    const int32_t result = filter->Process(item.width, item.height, source, destination, 0);
    const char* text = filter->GetParams();
    const size_t textSize = Length(text) + 1;
    Write(file, &index, sizeof index);
    Write(file, &result, sizeof result);
    Write(file, text, textSize);
    Write(file, destination, size);
    uint32_t hash = generated::Fingerprint(reinterpret_cast<const uint8_t*>(text), textSize);
    hash = generated::Fingerprint(destination, size, hash);
    PrintNumber(static_cast<uint32_t>(index), 10, 4, ' ');
    Print(" ");
    PrintNumber(hash, 16, 8);
    Print(result == 1 ? " 1  " : " 0  ");
    Print(item.name);
    Print("\n");
    delete filter;
    HeapFree(heap, 0, source);
    HeapFree(heap, 0, destination);
  }
  return CloseHandle(file) != 0;
}

// Splits the command line in place: words separated by blanks, a quoted word
// may hold blanks.
int SplitCommandLine(char* line, char** words, int capacity) {
  int count = 0;
  while (*line != '\0') {
    while (*line == ' ' || *line == '\t') ++line;
    if (*line == '\0') break;
    const bool quoted = *line == '"';
    if (quoted) ++line;
    if (count < capacity) words[count] = line;
    ++count;
    while (*line != '\0' && (quoted ? *line != '"' : (*line != ' ' && *line != '\t'))) ++line;
    if (*line != '\0') *line++ = '\0';
  }
  return count;
}

}  // namespace

extern "C" __declspec(noreturn) void __cdecl HostStart() {
  char* words[4] = {};
  const int count = SplitCommandLine(GetCommandLineA(), words, 4);
  if (count != 2 && count != 3) {
    Print("usage: msvc_host <module> [<dump file>]\n");
    ExitProcess(2);
  }
  void* module = LoadLibraryA(words[1]);
  auto create = module == nullptr
                    ? nullptr
                    : reinterpret_cast<CreateInstanceFunction>(GetProcAddress(module, "CreateInstance"));
  if (create == nullptr) {
    Print("FAILED: the module cannot be loaded or has no CreateInstance\n");
    ExitProcess(2);
  }
  CheckFilter(create);
  if (count == 3 && !Dump(create, words[2])) {
    Print("FAILED: cannot write the dump\n");
    ExitProcess(1);
  }
  FreeLibrary(module);
  Print("msvc host: ");
  PrintNumber(static_cast<uint32_t>(checks), 10, 1);
  Print(" checks, ");
  PrintNumber(static_cast<uint32_t>(failures), 10, 1);
  Print(" failed\n");
  ExitProcess(failures == 0 ? 0 : 1);
}
