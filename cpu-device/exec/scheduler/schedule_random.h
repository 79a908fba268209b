// The generator a seeded schedule draws its choices from (splitmix64): the same seed gives the
// same choices on every machine, whatever the threads and timing of the host.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>

namespace exec {

struct ScheduleRandom {
  uint64_t state = 0;

  uint64_t next() {
    uint64_t z = (state += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }
  // A number in [0, bound); bound > 0. The slight bias of the modulo does not matter here.
  uint64_t below(uint64_t bound) { return next() % bound; }
  // A length in [1, longest], as likely below 8 as between 1,000 and 8,000: a schedule tries
  // turns that end within a few instructions as often as long ones.
  uint64_t turn_length(uint64_t longest) {
    const int bits = std::bit_width(longest);
    return 1 + below(std::min(longest, uint64_t(1) << below(static_cast<uint64_t>(bits) + 1)));
  }
  // A generator of its own for a part of the schedule, drawn from this one.
  ScheduleRandom split() { return ScheduleRandom{next()}; }
};

} // namespace exec
