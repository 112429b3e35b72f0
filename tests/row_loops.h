// The kinds of row loops this build and processor can run, for tests that
// check each against the same expectations.
#ifndef REDEYE_TESTS_ROW_LOOPS_H
#define REDEYE_TESTS_ROW_LOOPS_H

#include <string>
#include <vector>

#include "redeye/RegionRows.h"

namespace rowloops {

inline std::vector<redeye::RowLoops> Available() {
  std::vector<redeye::RowLoops> kinds;
  const redeye::RowLoops before = redeye::ActiveRowLoops();
  for (auto kind : {redeye::RowLoops::kPlain, redeye::RowLoops::kSse2, redeye::RowLoops::kAvx2})
    if (redeye::UseRowLoops(kind)) kinds.push_back(kind);
  redeye::UseRowLoops(before);
  return kinds;
}

inline std::string Name(redeye::RowLoops kind) {
  switch (kind) {
    case redeye::RowLoops::kPlain: return "plain";
    case redeye::RowLoops::kSse2: return "SSE2";
    case redeye::RowLoops::kAvx2: return "AVX2";
  }
  return "?";
}

// Runs the loops of one kind for its lifetime.
class Using {
public:
  explicit Using(redeye::RowLoops kind) : before_(redeye::ActiveRowLoops()) { redeye::UseRowLoops(kind); }
  ~Using() { redeye::UseRowLoops(before_); }
  Using(const Using&) = delete;
  Using& operator=(const Using&) = delete;

private:
  redeye::RowLoops before_;
};

} // namespace rowloops

#endif
