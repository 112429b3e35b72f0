// A tiny generator for filling pictures from one seed the fuzzer chooses:
// the same seed gives the same pixels, so a saved input replays exactly.
#pragma once

#include <cstdint>

namespace fuzzing {

class Xorshift32 {
 public:
  // An even seed is made odd: a zero state would stay zero.
  explicit Xorshift32(uint32_t seed) : state_(seed | 1u) {}

  uint32_t operator()() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 17;
    state_ ^= state_ << 5;
    return state_;
  }

 private:
  uint32_t state_;
};

}  // namespace fuzzing
