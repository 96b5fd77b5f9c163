// What a fuzz target calls on a property that must hold: a failed one stops
// the program where libFuzzer (or the replay) reports the input.
#ifndef ORV_FUZZ_CHECK_H
#define ORV_FUZZ_CHECK_H

namespace orvfuzz {

inline void Check(bool ok) {
  if (!ok) {
    __builtin_trap();
  }
}

}  // namespace orvfuzz

#endif
