// Photo files given to the redeye command are untrusted. A file that lies
// about its size must be refused with a message naming it, before anything of
// the claimed size is allocated. The cases include the findings of the decoder
// fuzzers (fuzz/fuzz_decoder.cpp).
//
// The largest single allocation during a read is measured by replacing malloc
// where that can be done (glibc, no sanitizer); under AddressSanitizer any
// request above 256 MiB aborts the program instead.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tools/files/ImageFile.h"

#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// Sanitizers bring their own malloc, which the replacements below would displace. GCC announces
// them through the __SANITIZE_ macros and Clang through __has_feature, hence the second check that
// takes the definition back.
#define REDEYE_LARGEST_ALLOCATION 1
#endif
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#undef REDEYE_LARGEST_ALLOCATION
#endif
#endif

namespace {

// Limits the measurement to the read itself, so that allocations by the test framework or by
// writing the file do not count. Both variables are constant-initialized atomics, because malloc
// may run before any constructor and on any thread.
std::atomic<bool> measuring{false};
std::atomic<std::size_t> largestRequest{0};

// Keeps the maximum without a lock: a failed exchange reloads largest, and the loop ends once the
// stored value is at least size. It runs inside malloc, so it must not allocate.
[[maybe_unused]] void Requested(std::size_t size) {
  if (!measuring.load(std::memory_order_relaxed)) return;
  std::size_t largest = largestRequest.load();
  while (size > largest && !largestRequest.compare_exchange_weak(largest, size)) {
  }
}

} // namespace

#if REDEYE_LARGEST_ALLOCATION
extern "C" {
// glibc's own entry points. The replacements must forward to these, since calling malloc from
// malloc would recurse without end.
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* block, std::size_t size);

void* malloc(std::size_t size) {
  Requested(size);
  return __libc_malloc(size);
}
void* calloc(std::size_t count, std::size_t size) {
  Requested(count * size);
  return __libc_calloc(count, size);
}
// The full new size is recorded, not the growth, so a buffer enlarged in small steps still counts
// by its final size.
void* realloc(void* block, std::size_t size) {
  Requested(size);
  return __libc_realloc(block, size);
}
}
#endif

#if defined(__SANITIZE_ADDRESS__)
extern "C" const char* __asan_default_options() { return "max_allocation_size_mb=256"; }
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
extern "C" const char* __asan_default_options() { return "max_allocation_size_mb=256"; }
#endif
#endif

namespace {

using redeye::tool::ImageFileError;

constexpr std::size_t kAllowedBlock = std::size_t{80} << 20;  // above the 64 MiB chunk limit

// Takes ints so that characters and values above 0x7F can stand in one list without narrowing
// errors.
std::vector<uint8_t> Bytes(std::initializer_list<int> values) {
  std::vector<uint8_t> bytes;
  for (int value : values) bytes.push_back(static_cast<uint8_t>(value));
  return bytes;
}

void Append(std::vector<uint8_t>& bytes, const std::vector<uint8_t>& more) {
  bytes.insert(bytes.end(), more.begin(), more.end());
}

// PNG stores its numbers with the most significant byte first, so 13 becomes 00 00 00 0D. BMP uses
// the opposite order, for which AppendLittle32 serves.
void AppendBig32(std::vector<uint8_t>& bytes, uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<uint8_t>(value >> shift));
}

void AppendLittle32(std::vector<uint8_t>& bytes, uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<uint8_t>(value >> shift));
}

// The bitwise form of the CRC that PNG uses. The term 0u - (crc & 1u) is all ones when the low bit
// is set and zero otherwise, so the polynomial is applied without a branch.
uint32_t Crc32(const uint8_t* data, std::size_t size) {
  uint32_t crc = 0xFFFFFFFFu;
  for (std::size_t i = 0; i < size; ++i) {
    crc ^= data[i];
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// A PNG chunk with a correct CRC; `declaredLength` may differ from the data's.
void AppendChunk(std::vector<uint8_t>& png, const char* type, const std::vector<uint8_t>& data,
                 uint32_t declaredLength) {
  AppendBig32(png, declaredLength);
  // Taken after the length and before the type, because a PNG checksum covers type and data but
  // not the length. It is computed over the bytes really present, so a false length is the chunk's
  // only lie.
  const std::size_t start = png.size();
  png.insert(png.end(), type, type + 4);
  Append(png, data);
  AppendBig32(png, Crc32(png.data() + start, png.size() - start));
}

// The header chunk is well formed, with an honest length of 4 + 4 + 5 = 13, so a reader gets past
// it to the chunk a case adds. No end chunk is written.
std::vector<uint8_t> PngStart(uint32_t width, uint32_t height) {
  std::vector<uint8_t> png = Bytes({0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'});
  std::vector<uint8_t> header;
  AppendBig32(header, width);
  AppendBig32(header, height);
  Append(header, Bytes({8, 2, 0, 0, 0}));  // 8-bit RGB
  AppendChunk(png, "IHDR", header, 13);
  return png;
}

// A file that cannot be opened gives an empty vector; JpegClaiming then finds no frame header and
// reports a failure.
std::vector<uint8_t> ReadSource(const std::string& relative) {
  std::ifstream file(std::string(REDEYE_SOURCE_DIR) + "/" + relative, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(file), {});
}

// A baseline JPEG from the fuzz seeds with its frame size replaced.
std::vector<uint8_t> JpegClaiming(uint16_t width, uint16_t height) {
  std::vector<uint8_t> jpeg = ReadSource("fuzz/corpus/fuzz_jpeg/baseline-8x8.jpg");
  // Searches for the baseline frame marker FF C0. Two length bytes and one precision byte follow
  // it, so the height is at offset 5 and the width at 7, high byte first: 65500 is stored as FF
  // DC. The bound is written as i + 9 because size() - 9 would wrap for a shorter file.
  for (std::size_t i = 0; i + 9 < jpeg.size(); ++i) {
    if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC0) {
      jpeg[i + 5] = static_cast<uint8_t>(height >> 8);
      jpeg[i + 6] = static_cast<uint8_t>(height);
      jpeg[i + 7] = static_cast<uint8_t>(width >> 8);
      jpeg[i + 8] = static_cast<uint8_t>(width);
      return jpeg;
    }
  }
  ADD_FAILURE() << "the seed JPEG has no baseline frame header";
  return jpeg;
}

// A 24-bit BMP header claiming the size, followed by only `pixelBytes` bytes.
std::vector<uint8_t> BmpClaiming(int32_t width, int32_t height, std::size_t pixelBytes) {
  // A file header of 14 bytes and an info header of 40 put the pixels at offset 54. The file size
  // is truthful, 70 for 16 pixel bytes; only the dimensions lie. A negative height means rows
  // stored top-down and is written in two's complement.
  std::vector<uint8_t> bmp = Bytes({'B', 'M'});
  AppendLittle32(bmp, static_cast<uint32_t>(54 + pixelBytes));
  AppendLittle32(bmp, 0);
  AppendLittle32(bmp, 54);
  AppendLittle32(bmp, 40);
  AppendLittle32(bmp, static_cast<uint32_t>(width));
  AppendLittle32(bmp, static_cast<uint32_t>(height));
  Append(bmp, Bytes({1, 0, 24, 0}));
  for (int i = 0; i < 6; ++i) AppendLittle32(bmp, 0);
  bmp.resize(bmp.size() + pixelBytes, 0x40);
  return bmp;
}

struct HostileFile {
  const char* about;
  std::vector<uint8_t> bytes;
};

std::vector<HostileFile> HostileFiles() {
  std::vector<HostileFile> files;
  {
    // Fuzzer finding: libpng took the declared eXIf length (almost 1 GiB) before
    // reading it, past its own chunk limit.
    std::vector<uint8_t> png = PngStart(3, 2);
    AppendChunk(png, "eXIf", Bytes({'I', 'I', '*', 0}), 1040187418u);
    files.push_back({"PNG whose eXIf chunk claims 1 GiB", png});
  }
  {
    std::vector<uint8_t> png = PngStart(3, 2);
    AppendChunk(png, "iCCP", Bytes({'p', 0, 0}), 0x7FFFFFFFu);
    files.push_back({"PNG whose iCCP chunk claims 2 GiB", png});
  }
  {
    std::vector<uint8_t> png = PngStart(3, 2);
    // The lower-case first letter marks the chunk as ancillary, so a decoder may skip it instead
    // of refusing it for its type.
    AppendChunk(png, "zzZz", Bytes({0}), 0x7FFFFFF0u);
    files.push_back({"PNG with an unknown chunk claiming 2 GiB", png});
  }
  {
    std::vector<uint8_t> png = PngStart(3, 2);
    AppendChunk(png, "IDAT", Bytes({0x78, 0x9c}), 0x7FFFFFF0u);
    files.push_back({"PNG whose pixel data chunk claims 2 GiB", png});
  }
  // In 8-bit RGB this claim amounts to 30 GB of pixels, while the file ends right after its
  // header.
  files.push_back({"PNG claiming 100000 by 100000 pixels", PngStart(100000, 100000)});
  files.push_back({"PNG claiming 2^31 - 1 by 1 pixels", PngStart(0x7FFFFFFFu, 1)});
  files.push_back({"JPEG claiming 65500 by 65500 pixels", JpegClaiming(65500, 65500)});
  // Only 196500 bytes in RGB, so a limit on the decoded size alone would not explain this refusal.
  files.push_back({"JPEG claiming 65500 by 1 pixels", JpegClaiming(65500, 1)});
  files.push_back({"BMP claiming 30000 by 30000 pixels with 16 bytes of them", BmpClaiming(30000, 30000, 16)});
  files.push_back({"BMP claiming 2^31 - 1 rows top-down", BmpClaiming(1, -0x7FFFFFFF, 16)});
  // A row would take three times the width, 6442450941 bytes, which no longer fits in 32 bits.
  files.push_back({"BMP claiming a width of 2^31 - 1", BmpClaiming(0x7FFFFFFF, 1, 16)});
  return files;
}

class HostileImageFile : public ::testing::Test {
protected:
  // The process id keeps test programs running at the same time from overwriting each other's
  // file.
  void SetUp() override {
    path = (std::filesystem::temp_directory_path() /
            ("redeye-hostile-" + std::to_string(getpid()) + ".img")).string();
  }
  void TearDown() override { std::filesystem::remove(path); }

  // One path serves all the cases, so the old content is cut off first. The stream closes on
  // return, which puts the bytes in place before they are read.
  void Write(const std::vector<uint8_t>& bytes) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }

  std::string path;
};

TEST_F(HostileImageFile, LyingSizesAreRefusedWithoutAllocatingThem) {
  for (const HostileFile& file : HostileFiles()) {
    SCOPED_TRACE(file.about);
    Write(file.bytes);
    // Reset after Write and before measuring starts, so the figure covers this case's read alone.
    largestRequest = 0;
    measuring = true;
    std::string message;
    try {
      redeye::tool::ReadImageFile(path);
    } catch (const ImageFileError& error) {
      message = error.what();
    }
    measuring = false;
    // rfind from position 0 tests for a prefix. If the file was accepted, message is still empty
    // and this fails too, so no separate check for a missing exception is needed.
    EXPECT_EQ(message.rfind(path + ": ", 0), 0u) << "not refused with the file's name: " << message;
    // Asks for at least 19 characters after the path and ": ", so that the message holds a reason
    // and not just the name.
    EXPECT_GT(message.size(), path.size() + 20) << message;
#if REDEYE_LARGEST_ALLOCATION
    EXPECT_LT(largestRequest.load(), kAllowedBlock);
#endif
  }
}

} // namespace
