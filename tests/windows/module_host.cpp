// A host that loads the built module the way an application does (LoadLibrary
// on Windows, dlopen elsewhere), drives filters through the public interface
// and checks what a host can see. With --dump it also runs Process on every
// generated case (GeneratedCases.h, then the golden set of tests/golden_cases.h)
// and writes the results to a file, for comparison between the Windows and
// the Linux module.
//
//   module_host <module> [--dump <generated file> <golden file>]
//
// Exits 0 when every check passes, 1 otherwise, 2 when the module cannot be used.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#if defined(_WIN32)
#include <malloc.h>
#include <windows.h>
#else
#include <dlfcn.h>
#include <malloc.h>
#endif

#include "GeneratedCases.h"
#include "golden_cases.h"
#include "redeye/ImageFilter.h"

namespace {

int failures = 0;
int checks = 0;
#if REDEYE_DELETING_SLOT
bool slotReturnedObject = true;
#endif

void Check(bool ok, const char* what) {
  ++checks;
  if (!ok) {
    ++failures;
    std::printf("FAILED: %s\n", what);
  }
}

bool Equal(const char* text, const char* expected) {
  return text != nullptr && std::strcmp(text, expected) == 0;
}

// Destroys a filter the way a host of this build does.
void Destroy(TParamFilter* filter) {
#if REDEYE_DELETING_SLOT
  void* result = filter->DeletingDestructor(1);
  slotReturnedObject = slotReturnedObject && result == filter;
#else
  delete filter;
#endif
}

// Bytes the C runtime's heap holds for the program and, on Windows, for the
// DLL too: both use the same msvcrt.dll.
size_t HeapBytesInUse() {
#if defined(_WIN32)
  size_t used = 0;
  _HEAPINFO entry{};
  while (_heapwalk(&entry) == _HEAPOK) {
    if (entry._useflag == _USEDENTRY) used += entry._size;
  }
  return used;
#else
  return mallinfo2().uordblks;
#endif
}

struct Module {
  CreateInstanceFunction create = nullptr;
#if defined(_WIN32)
  HMODULE handle = nullptr;
  explicit Module(const char* path) {
    handle = LoadLibraryA(path);
    if (handle != nullptr)
      create = reinterpret_cast<CreateInstanceFunction>(
          reinterpret_cast<void*>(GetProcAddress(handle, "CreateInstance")));
  }
  ~Module() {
    if (handle != nullptr) FreeLibrary(handle);
  }
#else
  void* handle = nullptr;
  explicit Module(const char* path) {
    handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (handle != nullptr)
      create = reinterpret_cast<CreateInstanceFunction>(dlsym(handle, "CreateInstance"));
  }
  ~Module() {
    if (handle != nullptr) dlclose(handle);
  }
#endif
};

constexpr const char* kTwoPoints = "REDE NUM2 PT0.250,0.400,3.00 PT0.700,0.350,3.00;";

void CheckTypeCode(CreateInstanceFunction create) {
  TParamFilter* filter = create();
  Check(filter != nullptr, "CreateInstance returns a filter");
  if (filter == nullptr) return;
  const uint32_t code = filter->GetTypeCode();
  Check(code == 0x45444552u, "type code is 0x45444552");
  Check(std::memcmp(&code, "REDE", 4) == 0, "type code bytes read REDE");
  Destroy(filter);
}

void CheckTexts(CreateInstanceFunction create) {
  TParamFilter* filter = create();
  if (filter == nullptr) return;
  Check(Equal(filter->GetParams(), "REDE NUM0;"), "a new filter's text is REDE NUM0;");

  Check(filter->SetParams(kTwoPoints) == nullptr, "an entry ending the text returns null");
  Check(Equal(filter->GetParams(), kTwoPoints), "two points come back as written");
  Check(Equal(filter->GetParams(), kTwoPoints), "a second GetParams gives the same text");

  // A text from GetParams may go straight back into SetParams.
  Check(filter->SetParams(filter->GetParams()) == nullptr, "own text is accepted back");
  Check(Equal(filter->GetParams(), kTwoPoints), "own text leaves the points as they were");

  Check(filter->SetParams("REDE NUM1 PT0.5,0.45;") == nullptr, "one point, extra left out");
  Check(Equal(filter->GetParams(), "REDE NUM1 PT0.500,0.450,3.00;"), "left-out extra reads 3.00");

  // A rejected entry leaves the points in force.
  Check(filter->SetParams("REDE NUM2 PT0.1,0.1;") == nullptr, "short entry returns null");
  Check(Equal(filter->GetParams(), "REDE NUM1 PT0.500,0.450,3.00;"), "short entry changes nothing");
  Check(filter->SetParams("REDE  NUM1 PT0.2,0.2;") == nullptr, "second blank returns null");
  Check(Equal(filter->GetParams(), "REDE NUM1 PT0.500,0.450,3.00;"), "second blank changes nothing");
  Check(filter->SetParams("REDE NUM0") == nullptr, "entry without ';' returns null");
  Check(Equal(filter->GetParams(), "REDE NUM1 PT0.500,0.450,3.00;"), "entry without ';' changes nothing");

  Check(filter->SetParams("REDE NUM0;") == nullptr, "count 0 returns null");
  Check(Equal(filter->GetParams(), "REDE NUM0;"), "count 0 removes the points");
  Destroy(filter);
}

// The return rule: null for a null text, no ';', or a ';' that ends the text;
// otherwise the first ';'.
void CheckReturnRule(CreateInstanceFunction create) {
  TParamFilter* filter = create();
  if (filter == nullptr) return;
  Check(filter->SetParams(nullptr) == nullptr, "null text returns null");
  Check(filter->SetParams("") == nullptr, "empty text returns null");
  Check(filter->SetParams("REDE NUM1 PT0.5,0.5") == nullptr, "no ';' returns null");
  const char* followed = "REDE NUM1 PT0.5,0.45;XXXX NUM0;";
  Check(filter->SetParams(followed) == followed + 20, "text after the ';' returns the first ';'");
  Check(Equal(filter->GetParams(), "REDE NUM1 PT0.500,0.450,3.00;"), "entry with a tail is read");
  const char* foreign = "XXXX NUM0;REDE NUM0;";
  Check(filter->SetParams(foreign) == foreign + 9, "foreign entry returns its ';'");
  Check(Equal(filter->GetParams(), "REDE NUM1 PT0.500,0.450,3.00;"), "foreign entry changes nothing");
  const char* rejected = "REDE NUM3 PT0.1,0.1;;";
  Check(filter->SetParams(rejected) == rejected + 19, "rejected entry returns the first ';' too");
  Destroy(filter);
}

void CheckProcessWithoutPoints(CreateInstanceFunction create) {
  TParamFilter* filter = create();
  if (filter == nullptr) return;
  const int32_t width = 7, height = 5;
  const uint32_t size = generated::Stride(width) * height;
  std::vector<uint8_t> source(size, 0x11), destination(size, 0xC3);
  Check(filter->Process(width, height, source.data(), destination.data(), 0) == 0,
        "a new filter's Process returns 0");
  bool untouched = true;
  for (uint8_t byte : destination) untouched = untouched && byte == 0xC3;
  Check(untouched, "a new filter's Process writes nothing");

  filter->SetParams(kTwoPoints);
  filter->SetParams("REDE NUM0;");
  Check(filter->Process(width, height, source.data(), destination.data(), 0) == 0,
        "Process after count 0 returns 0");
  for (uint8_t byte : destination) untouched = untouched && byte == 0xC3;
  Check(untouched, "Process after count 0 writes nothing");
  Destroy(filter);
}

void CheckSeparateFilters(CreateInstanceFunction create) {
  TParamFilter* first = create();
  TParamFilter* second = create();
  if (first == nullptr || second == nullptr) return;
  Check(first != second, "two filters are two objects");
  first->SetParams(kTwoPoints);
  Check(Equal(second->GetParams(), "REDE NUM0;"), "points set on one filter stay there");
  Check(Equal(first->GetParams(), kTwoPoints), "the other filter keeps its points");
  Destroy(first);
  Check(Equal(second->GetParams(), "REDE NUM0;"), "destroying one leaves the other usable");
  Destroy(second);
}

// Destruction returns the object, its points and its text to the allocator:
// many filters made, used and destroyed leave the heap as it was.
void CheckDestructionFreesEverything(CreateInstanceFunction create) {
  const auto cycle = [&](bool useTexts) {
    TParamFilter* filter = create();
    if (filter == nullptr) return;
    if (useTexts) {
      filter->SetParams(kTwoPoints);
      filter->GetParams();
      filter->SetParams(kTwoPoints);
      filter->GetParams();
    }
    Destroy(filter);
  };
  cycle(true);  // the runtime's one-time allocations happen here
  const size_t before = HeapBytesInUse();
  for (int i = 0; i < 2000; ++i) cycle(i % 2 == 0);
  const size_t after = HeapBytesInUse();
  if (after != before)
    std::printf("heap bytes in use: %zu before, %zu after\n", before, after);
  Check(after == before, "destroyed filters leave no storage behind");
}

// One record: the case's index, the Process result, the text GetParams gives
// after SetParams, and the destination bytes. Prints a fingerprint line.
void WriteRecord(FILE* file, int32_t index, int32_t result, const char* text,
                 const std::vector<uint8_t>& destination, const char* name) {
  const size_t textSize = std::strlen(text) + 1;
  std::fwrite(&index, sizeof index, 1, file);
  std::fwrite(&result, sizeof result, 1, file);
  std::fwrite(text, 1, textSize, file);
  std::fwrite(destination.data(), 1, destination.size(), file);
  uint32_t hash = generated::Fingerprint(reinterpret_cast<const uint8_t*>(text), textSize);
  hash = generated::Fingerprint(destination.data(), destination.size(), hash);
  std::printf("%4d %08x %d  %s\n", static_cast<int>(index), static_cast<unsigned>(hash),
              static_cast<int>(result), name);
}

bool Dump(CreateInstanceFunction create, const char* generatedPath, const char* goldenPath) {
  FILE* file = std::fopen(generatedPath, "wb");
  if (file == nullptr) return false;
  for (int32_t index = 0; index < generated::kCaseCount; ++index) {
    const generated::Case& item = generated::kCases[index];
    std::vector<uint8_t> source(generated::BufferSize(item));
    std::vector<uint8_t> destination(source.size(), generated::kDestinationFill);
    generated::Paint(item, source.data());
    TParamFilter* filter = create();
    if (filter == nullptr) return false;
    filter->SetParams(item.params);
    const int32_t result = filter->Process(item.width, item.height, source.data(), destination.data(), 0);
    WriteRecord(file, index, result, filter->GetParams(), destination, item.name);
    Destroy(filter);
  }
  if (std::fclose(file) != 0) return false;

  // The golden set, numbered from 1000; some cases work in place.
  file = std::fopen(goldenPath, "wb");
  if (file == nullptr) return false;
  std::vector<golden::Case> cases = golden::MakeCases();
  for (size_t number = 0; number < cases.size(); ++number) {
    golden::Case& item = cases[number];
    const std::vector<uint8_t>& source = item.picture.pixels;
    std::vector<uint8_t> destination = item.inPlace ? source : std::vector<uint8_t>(source.size(), generated::kDestinationFill);
    TParamFilter* filter = create();
    if (filter == nullptr) return false;
    filter->SetParams(item.params.c_str());
    const int32_t result = filter->Process(item.picture.width, item.picture.height,
                                           item.inPlace ? destination.data() : source.data(),
                                           destination.data(), 0);
    WriteRecord(file, static_cast<int32_t>(1000 + number), result, filter->GetParams(), destination,
                item.name.c_str());
    Destroy(filter);
  }
  return std::fclose(file) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  const bool dump = argc == 5 && std::strcmp(argv[2], "--dump") == 0;
  if (argc != 2 && !dump) {
    std::fprintf(stderr, "usage: %s <module> [--dump <generated file> <golden file>]\n", argv[0]);
    return 2;
  }
  Module module(argv[1]);
  if (module.create == nullptr) {
    std::printf("FAILED: %s cannot be loaded or has no CreateInstance\n", argv[1]);
    return 2;
  }
  CheckTypeCode(module.create);
  CheckTexts(module.create);
  CheckReturnRule(module.create);
  CheckProcessWithoutPoints(module.create);
  CheckSeparateFilters(module.create);
  CheckDestructionFreesEverything(module.create);
#if REDEYE_DELETING_SLOT
  Check(slotReturnedObject, "slot 2 returns the object pointer");
#endif
  if (dump && !Dump(module.create, argv[3], argv[4])) {
    std::printf("FAILED: cannot write the dumps\n");
    return 1;
  }
  std::printf("module host: %d checks, %d failed\n", checks, failures);
  return failures == 0 ? 0 : 1;
}
