// The benchmark generators' random numbers: splitmix64, small, fast and the same on every
// platform, so that a seed always writes the same data.
#ifndef KELDO_BENCH_RANDOM_H_
#define KELDO_BENCH_RANDOM_H_

#include <cstdint>

struct Random {
  uint64_t state = 0;
  uint64_t next() {
    uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  // Uniform in [0, bound), bound well below 2^32.
  uint32_t below(uint32_t bound) {
    return static_cast<uint32_t>(((next() >> 32) * bound) >> 32);
  }
  double unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
};

#endif  // KELDO_BENCH_RANDOM_H_
