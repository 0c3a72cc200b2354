// Benchmark data for replicate weights: a survey extract of 800 characters a line with its line
// feed, a full-sample weight and 80 replicate weights, written from a fixed seed so that every
// run of a given size writes the very same bytes; beside it, replicates.par describing it.
//
//   keldo_bench_replicates PATH SIZE_MIB
//
// Columns (1-based): 1-2 age band 1..18, 3 sex 1..2, 4-5 region 1..12, 6-12 pwgtp (the
// full-sample weight, 2 implied decimals), then repwtp1..repwtp80 of 7 columns each from 13 on
// (each the full-sample weight times a factor between 0.4 and 1.6, now and then 0), then
// further coded items up to column 799; column 800 is the line feed.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

constexpr int kLineLength = 800;
constexpr int kReplicates = 80;
constexpr int kWeightWidth = 7;

struct Random {
  uint64_t state = 0x5245504c49434154ULL;
  uint64_t next() {
    uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  uint32_t below(uint32_t bound) {
    return static_cast<uint32_t>(((next() >> 32) * bound) >> 32);
  }
};

void put_digits(char* at, int width, uint32_t value) {
  for (int i = width - 1; i >= 0; --i) {
    at[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s PATH SIZE_MIB\n", argv[0]);
    return 2;
  }
  const std::string path = argv[1];
  const int64_t lines = (std::strtoll(argv[2], nullptr, 10) << 20) / kLineLength;
  FILE* out = std::fopen(path.c_str(), "wb");
  if (out == nullptr) {
    std::perror(path.c_str());
    return 1;
  }
  Random random;
  char line[kLineLength];
  for (int64_t n = 0; n < lines; ++n) {
    for (char& c : line) c = static_cast<char>('0' + random.below(10));
    put_digits(line, 2, 1 + random.below(18));
    line[2] = static_cast<char>('1' + random.below(2));
    put_digits(line + 3, 2, 1 + random.below(12));
    const uint32_t weight = 5000 + random.below(400000);
    put_digits(line + 5, kWeightWidth, weight);
    for (int r = 0; r < kReplicates; ++r) {
      const double factor = 0.4 + 1.2 * (random.below(1 << 20) / 1048576.0);
      const uint32_t replicate =
          random.below(50) == 0 ? 0 : static_cast<uint32_t>(weight * factor);
      put_digits(line + 12 + kWeightWidth * r, kWeightWidth, replicate);
    }
    line[kLineLength - 1] = '\n';
    if (std::fwrite(line, 1, sizeof line, out) != sizeof line) {
      std::perror(path.c_str());
      return 1;
    }
  }
  if (std::fclose(out) != 0) {
    std::perror(path.c_str());
    return 1;
  }
  const size_t slash = path.rfind('/');
  const std::string directory = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string parameters = "file " + name + "\nformat\nage 1 2\nsex 3 3\nregion 4 5\npwgtp 6 12\n";
  for (int r = 0; r < kReplicates; ++r) {
    const int first = 13 + kWeightWidth * r;
    parameters += "repwtp" + std::to_string(r + 1) + " " + std::to_string(first) + " " +
                  std::to_string(first + kWeightWidth - 1) + "\n";
  }
  FILE* par = std::fopen((directory + "replicates.par").c_str(), "wb");
  if (par == nullptr ||
      std::fwrite(parameters.data(), 1, parameters.size(), par) != parameters.size() ||
      std::fclose(par) != 0) {
    std::perror("replicates.par");
    return 1;
  }
  std::printf("%s: %lld lines of %d characters\n", path.c_str(), static_cast<long long>(lines),
              kLineLength);
  return 0;
}
