/*
 * One Mersenne Twister engine, made on first use and guarded by a mutex, serves every thread. It
 * starts from a fixed seed, so the sequence is the same on each run until Randomize reseeds it
 * from the clock.
 */
#include "base/uRandom.h"

#include <chrono>
#include <mutex>
#include <random>

namespace dorv {

namespace {

struct TGenerator {
  std::mutex lock;
  std::mt19937_64 engine{0x5eed};
};

TGenerator& generator() {
  static TGenerator g;
  return g;
}

}  // namespace

void Randomize() {
  TGenerator& g = generator();
  const auto seed = std::chrono::high_resolution_clock::now().time_since_epoch().count();
  std::lock_guard<std::mutex> guard(g.lock);
  g.engine.seed(static_cast<std::mt19937_64::result_type>(seed));
}

int Random(int pRange) {
  if (pRange <= 0) return 0;
  TGenerator& g = generator();
  std::lock_guard<std::mutex> guard(g.lock);
  return std::uniform_int_distribution<int>(0, pRange - 1)(g.engine);
}

int RandomRange(int pFrom, int pTo) {
  // Example: RandomRange(5, 8) gives 5 + Random(3), one of 5, 6, 7.
  if (pTo <= pFrom) return pFrom;
  return pFrom + Random(pTo - pFrom);
}

}  // namespace dorv
