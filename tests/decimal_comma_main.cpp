// Runs a test program under the decimal-comma locale de_DE.UTF-8, set for
// both the C library and the C++ global locale before any test starts, as a
// host in such a locale would have it. Used to run the parameter-text tests a
// second time. Without the locale the program exits with 77 (skipped), or
// fails when REDEYE_REQUIRE_LOCALE=1.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <locale>
#include <stdexcept>

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  try {
    std::locale::global(std::locale("de_DE.UTF-8"));
  } catch (const std::runtime_error&) {
    const char* required = std::getenv("REDEYE_REQUIRE_LOCALE");
    std::fprintf(stderr, "de_DE.UTF-8 is not installed\n");
    return required != nullptr && std::strcmp(required, "1") == 0 ? 1 : 77;
  }
  char probe[16];
  std::snprintf(probe, sizeof probe, "%1.1f", 0.5);
  if (std::strcmp(probe, "0,5") != 0) {
    std::fprintf(stderr, "the locale did not take effect (printf gave %s)\n", probe);
    return 1;
  }
  return RUN_ALL_TESTS();
}
