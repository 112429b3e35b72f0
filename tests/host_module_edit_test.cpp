// A host that loads redeye.so itself hands the edit the module's CreateInstance:
// the pixels and the filter's text must then be the module's, the statuses the
// same as with the built-in filter, and a module that misbehaves must be caught.
#include <dlfcn.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tools/cli/Canvas.h"
#include "tools/cli/DemoPortrait.h"
#include "tools/edit/FilterRun.h"
#include "tools/edit/PhotoEdit.h"

namespace redeye::tool {
namespace {

struct Portrait {
  DecodedImage image;
  EditRequest request;
};

// Each mark sits at the centre of its eye's pixel, hence the added 0.5, and carries the
// whole-number place as text. An eye at column 120, row 80 gives 120.5, 80.5 and "120,80".
Portrait DemoRequest() {
  DemoPortrait portrait = DrawDemoPortrait();
  Portrait result{ImageFromCanvas(portrait.picture), {}};
  for (const PixelPoint& eye : portrait.eyes)
    result.request.marks.push_back({eye.column + 0.5, eye.row + 0.5,
                                    std::to_string(eye.column) + "," + std::to_string(eye.row)});
  return result;
}

// Works on a copy of the request, so one portrait can serve several runs that differ only in the
// filter's source; null selects the built-in filter. The pixels are passed as a bare pointer into
// the portrait, which must therefore outlive the call.
EditResult Edit(const Portrait& portrait, CreateInstanceFunction createInstance) {
  EditRequest request = portrait.request;
  request.createInstance = createInstance;
  return RunEdit({portrait.image.width, portrait.image.height, portrait.image.pixels.data()}, request);
}

TEST(EditWithHostModule, GivesTheSameEditAsTheBuiltInFilter) {
  // RTLD_NOW resolves the module's symbols here, so a missing one fails the load instead of a
  // later call. RTLD_LOCAL keeps its names out of the lookup for other libraries.
  void* module = dlopen(REDEYE_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(module, nullptr) << dlerror();
  auto create = reinterpret_cast<CreateInstanceFunction>(dlsym(module, "CreateInstance"));
  ASSERT_NE(create, nullptr);
  ASSERT_NE(create, &CreateInstance) << "the test must reach the module's copy, not this program's";

  Portrait portrait = DemoRequest();
  EditResult builtIn = Edit(portrait, nullptr);
  EditResult loaded = Edit(portrait, create);
  EXPECT_EQ(loaded.pixels, builtIn.pixels);
  // Without this check the test would also pass if neither run changed a single pixel.
  EXPECT_NE(loaded.pixels, portrait.image.pixels);
  EXPECT_EQ(loaded.paramText, builtIn.paramText);
  EXPECT_EQ(loaded.filterParams, builtIn.filterParams);
  EXPECT_EQ(loaded.status, builtIn.status);
  // This has to stop the test on a mismatch, because the loop indexes both lists with one counter.
  ASSERT_EQ(loaded.eyes.size(), builtIn.eyes.size());
  for (size_t i = 0; i < loaded.eyes.size(); ++i) {
    EXPECT_EQ(loaded.eyes[i].status, builtIn.eyes[i].status);
    EXPECT_EQ(loaded.eyes[i].column, builtIn.eyes[i].column);
    EXPECT_EQ(loaded.eyes[i].row, builtIn.eyes[i].row);
  }
  EXPECT_TRUE(loaded.notes == builtIn.notes);
  // Unloading comes last because create points into the module's code and must not be called
  // afterwards.
  dlclose(module);
}

// Stand-ins for a module: the built-in filter behind the five operations, each
// spoiling one thing a host relies on.
enum class Fault { None, InvertsPixels, IgnoresText, OtherTypeCode };
// A global, because the creating function is a plain pointer without arguments and has no other
// way to learn the fault. The filter reads it on each call, so it must be set before Edit and stay
// unchanged until Edit returns.
Fault gFault = Fault::None;

class FaultyFilter : public TParamFilter {
public:
  uint32_t GetTypeCode() override { return gFault == Fault::OtherTypeCode ? 0x46464f43u : inner->GetTypeCode(); }
  int32_t Process(int32_t width, int32_t height, const uint8_t* source, uint8_t* destination,
                  int32_t reserved) override {
    // The real correction runs first, then its whole output is inverted, row padding included. The
    // return value stays the inner filter's, so only the bytes give the fault away.
    int32_t corrected = inner->Process(width, height, source, destination, reserved);
    if (gFault == Fault::InvertsPixels)
      for (size_t i = 0; i < static_cast<size_t>(PackedDibStride(width)) * static_cast<size_t>(height); ++i)
        destination[i] = static_cast<uint8_t>(255 - destination[i]);
    return corrected;
  }
  char* GetParams() override { return inner->GetParams(); }
  const char* SetParams(const char* text) override {
    // The text is dropped, so the inner filter keeps its earlier parameters and GetParams still
    // reports those.
    return gFault == Fault::IgnoresText ? nullptr : inner->SetParams(text);
  }

private:
  std::unique_ptr<TParamFilter> inner{CreateInstance()};
};

TParamFilter* CreateFaulty() { return new FaultyFilter; }

TEST(EditWithHostModule, PixelsComeFromTheModuleAndADifferenceIsNoted) {
  gFault = Fault::InvertsPixels;
  Portrait portrait = DemoRequest();
  EditResult builtIn = Edit(portrait, nullptr);
  EditResult loaded = Edit(portrait, &CreateFaulty);
  ASSERT_EQ(loaded.pixels.size(), builtIn.pixels.size());
  // Every byte must be the complement of the built-in result, for example 200 against 55, which
  // proves that the module's output was kept and not replaced by the built-in one.
  for (size_t i = 0; i < loaded.pixels.size(); ++i) ASSERT_EQ(loaded.pixels[i], 255 - builtIn.pixels[i]) << i;
  ASSERT_FALSE(loaded.notes.empty());
  EXPECT_NE(loaded.notes.back().find("differ"), std::string::npos);
}

TEST(EditWithHostModule, RefusesAModuleThatIgnoresTheTextOrIsAnotherFilter) {
  const struct {
    Fault fault;
    const char* messagePart;
  } cases[] = {
      {Fault::IgnoresText, "did not take the parameter text"},
      {Fault::OtherTypeCode, "not a red-eye filter"},
  };
  Portrait portrait = DemoRequest();
  for (const auto& testCase : cases) {
    gFault = testCase.fault;
    try {
      Edit(portrait, &CreateFaulty);
      // Reached only when Edit returns normally; without it a module that was wrongly accepted
      // would pass unnoticed.
      ADD_FAILURE() << testCase.messagePart << ": no error";
    } catch (const FilterRunError& error) {
      EXPECT_NE(std::string(error.what()).find(testCase.messagePart), std::string::npos) << error.what();
    }
  }
  gFault = Fault::None;
}

}  // namespace
}  // namespace redeye::tool
