// The module as a host sees it: loaded with dlopen, filters made by its one
// export, driven through the public header only.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "redeye/ImageFilter.h"

namespace {

// Loads the module once for the whole suite and keeps the handle and the factory function in
// statics. Each test makes its own filters, so no filter state passes from one test to another.
class LoadedModule : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    // RTLD_NOW resolves every function at load time, so a missing one fails here and not in the
    // middle of a test. RTLD_LOCAL keeps the module's names out of the lookup for other libraries.
    module = dlopen(REDEYE_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
    // Leaves both pointers null and lets SetUp report the failure in each test. With a null handle
    // dlsym could search the test program itself instead of the module.
    if (module == nullptr) return;
    create = reinterpret_cast<CreateInstanceFunction>(dlsym(module, "CreateInstance"));
  }

  static void TearDownTestSuite() {
    // Filters must be gone by now, because their virtual functions, including the destructor, are
    // code inside the module.
    if (module != nullptr) dlclose(module);
    module = nullptr;
    create = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(module, nullptr) << "dlopen " << REDEYE_MODULE_PATH << ": " << dlerror();
    ASSERT_NE(create, nullptr) << "CreateInstance is not exported";
  }

  // A filter from the module, deleted through its virtual destructor.
  struct Deleter {
    void operator()(TParamFilter* filter) const { delete filter; }
  };
  using Filter = std::unique_ptr<TParamFilter, Deleter>;

  static Filter Create() { return Filter(create()); }

  static void* module;
  static CreateInstanceFunction create;
};

void* LoadedModule::module = nullptr;
CreateInstanceFunction LoadedModule::create = nullptr;

// A Packed DIB buffer of a width by height image (rows padded to 4 bytes).
std::vector<uint8_t> Pattern(int32_t width, int32_t height, uint8_t seed) {
  // Rounds the row up to a multiple of 4 bytes. A width of 11 needs 33 bytes: (264 + 31) >> 3 is
  // 36, already a multiple of 4, so the stride is 36.
  const std::size_t stride = ((static_cast<std::size_t>(width) * 24 + 31) >> 3) & ~std::size_t{3};
  std::vector<uint8_t> buffer(stride * static_cast<std::size_t>(height));
  // The sum wraps modulo 256. Two buffers of the same size with seeds 5 and 77 differ in every
  // byte, so any byte copied from one to the other would be noticed.
  for (std::size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<uint8_t>(seed + 53 * i);
  return buffer;
}

TEST_F(LoadedModule, FilterReportsItsTypeCode) {
  Filter filter = Create();
  ASSERT_NE(filter, nullptr);
  EXPECT_EQ(filter->GetTypeCode(), 0x45444552u);
}

TEST_F(LoadedModule, NewFilterWritesNoPoints) {
  Filter filter = Create();
  ASSERT_NE(filter, nullptr);
  EXPECT_STREQ(filter->GetParams(), "REDE NUM0;");
}

TEST_F(LoadedModule, TextRoundTrips) {
  Filter filter = Create();
  ASSERT_NE(filter, nullptr);
  // The first point leaves out its third number, which comes back as 3.00. Positions are written
  // with three decimals and the third number with two, so the text read and the text written
  // differ the first time and agree from then on.
  EXPECT_EQ(filter->SetParams("REDE NUM2 PT0.25,0.4 PT0.7,0.35,3;"), nullptr);
  const std::string written = filter->GetParams();
  EXPECT_EQ(written, "REDE NUM2 PT0.250,0.400,3.00 PT0.700,0.350,3.00;");

  Filter other = Create();
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(other->SetParams(written.c_str()), nullptr);
  EXPECT_EQ(std::string(other->GetParams()), written);
  // Its own text handed straight back changes nothing.
  EXPECT_EQ(other->SetParams(other->GetParams()), nullptr);
  EXPECT_EQ(std::string(other->GetParams()), written);
}

TEST_F(LoadedModule, SetParamsReturnsTheFirstSemicolonUnlessItIsLast) {
  Filter filter = Create();
  ASSERT_NE(filter, nullptr);
  const char accepted[] = "REDE NUM1 PT0.5,0.45;NEXT;";
  const char refused[] = "REDE NUM9 PT0.5,0.45;NEXT;";
  EXPECT_EQ(filter->SetParams(nullptr), nullptr);
  EXPECT_EQ(filter->SetParams("REDE NUM1 PT0.5,0.45"), nullptr);
  // "REDE NUM1 PT0.5,0.45" has 20 characters, so the semicolon has index 20. The result points at
  // the semicolon itself, and the refused text gives the same position, so it does not tell the
  // caller whether the text was accepted.
  EXPECT_EQ(filter->SetParams(accepted), accepted + 20);
  EXPECT_EQ(filter->SetParams(refused), refused + 20);
  EXPECT_EQ(filter->SetParams("REDE NUM1 PT0.1,0.1;"), nullptr);
  EXPECT_STREQ(filter->GetParams(), "REDE NUM1 PT0.100,0.100,3.00;");
}

TEST_F(LoadedModule, ProcessWithoutPointsLeavesTheDestination) {
  Filter filter = Create();
  ASSERT_NE(filter, nullptr);
  const std::vector<uint8_t> source = Pattern(11, 6, 5);
  std::vector<uint8_t> destination = Pattern(11, 6, 77);
  // Process returns 0 here and must not write at all. The comparison covers the padding at the row
  // ends as well as the pixels.
  const std::vector<uint8_t> before = destination;
  EXPECT_EQ(filter->Process(11, 6, source.data(), destination.data(), 0), 0);
  EXPECT_EQ(destination, before);
  filter->SetParams("REDE NUM0;");
  EXPECT_EQ(filter->Process(11, 6, source.data(), destination.data(), -1), 0);
  EXPECT_EQ(destination, before);
}

TEST_F(LoadedModule, FiltersShareNothing) {
  Filter first = Create();
  Filter second = Create();
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(first.get(), second.get());
  first->SetParams("REDE NUM1 PT0.5,0.45;");
  EXPECT_STREQ(second->GetParams(), "REDE NUM0;");
  second->SetParams("REDE NUM1 PT0.1,0.2;");
  // The first filter's text is read again after the second filter has produced its own, so a text
  // buffer shared between the filters would show up here.
  const char* firstText = first->GetParams();
  EXPECT_NE(firstText, second->GetParams());
  EXPECT_STREQ(firstText, "REDE NUM1 PT0.500,0.450,3.00;");
  second.reset();  // deleting one leaves the other whole
  EXPECT_STREQ(first->GetParams(), "REDE NUM1 PT0.500,0.450,3.00;");
}

TEST_F(LoadedModule, FiltersAreDeletedWhateverTheyHold) {
  delete create();  // never used
  TParamFilter* used = create();
  ASSERT_NE(used, nullptr);
  // Setting a point and asking for the text gives the filter something to hold before it is
  // deleted. The test has no check after that: it passes if the deletes run through.
  used->SetParams("REDE NUM1 PT0.5,0.45;");
  used->GetParams();
  delete used;
}

}  // namespace
