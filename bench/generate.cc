// Benchmark data: a census-like extract of fixed-column records, 55 characters a line with
// its line feed, written from a fixed seed so that every run of a given size writes the very
// same bytes. Beside the data it writes two parameter files for it: tabparm.dat (labels,
// weights, missing values) and filter.par (the same with an if line).
//
//   keldo_bench_generate PATH SIZE_MIB
//
// Columns (1-based, as the parameter file numbers them):
//   1-2   age     five-year age band, 1 (0-4) .. 18 (85+); 99 not stated; a few blank
//   3     sex     1 male, 2 female; 9 not stated; a few blank
//   4-5   region  01 .. 12, of unequal size; 99 not stated; a few blank
//   6-10  income  yearly income in tens, right-aligned; 0 for children; 99999 not stated;
//                 some blank (widely spread: tens of thousands of distinct values)
//   11    wtcode  weighting class 1 .. 5; a few blank
//   12-54 household and person numbers and further coded items; column 55 is the line feed.
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_random.h"

namespace {

constexpr int kLineLength = 55;  // characters of a line, line feed included
constexpr uint64_t kSeed = 0x4b454c444f2d3031ULL;


// Picks an index with probability proportional to its weight (weights in parts per 10000).
struct Choice {
  std::vector<uint32_t> bounds;  // running totals
  explicit Choice(std::initializer_list<uint32_t> weights) {
    uint32_t total = 0;
    for (uint32_t w : weights) bounds.push_back(total += w);
  }
  int pick(Random* random) const {
    const uint32_t r = random->below(bounds.back());
    int i = 0;
    while (bounds[static_cast<size_t>(i)] <= r) ++i;
    return i;
  }
};

// Age bands 1..18, shaped like an ageing population.
const Choice kAgeBands{600, 590, 580, 600, 640, 680, 700, 690, 660,
                       650, 640, 610, 560, 500, 430, 340, 250, 180};
const Choice kRegions{1520, 1180, 960, 870, 820, 760, 710, 690, 640, 610, 630, 610};
const Choice kWeightClasses{2800, 3100, 2200, 1300, 600};

void put_digits(char* at, int width, uint32_t value) {
  for (int i = width - 1; i >= 0; --i) {
    at[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
}

// Right-aligned, with leading spaces, as fixed-column income fields usually are.
void put_right_aligned(char* at, int width, uint32_t value) {
  int i = width - 1;
  do {
    at[i--] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0 && i >= 0);
  while (i >= 0) at[i--] = ' ';
}

// A standard normal deviate from twelve uniforms: plenty for a plausible income spread.
double roughly_normal(Random* random) {
  double sum = 0.0;
  for (int i = 0; i < 12; ++i) sum += random->unit();
  return sum - 6.0;
}

struct Household {
  uint32_t number = 0;
  int persons_left = 0;
  int person = 0;
  int region = 0;  // 1..12
  int tenure = 0;
};

void write_line(Random* random, Household* household, char* line) {
  std::memset(line, ' ', kLineLength - 1);
  line[kLineLength - 1] = '\n';

  if (household->persons_left == 0) {
    ++household->number;
    household->persons_left = 1 + static_cast<int>(random->below(5));
    household->person = 0;
    household->region = 1 + kRegions.pick(random);
    household->tenure = 1 + static_cast<int>(random->below(4));
  }
  --household->persons_left;
  ++household->person;

  const uint32_t roll = random->below(10000);
  const int age = 1 + kAgeBands.pick(random);
  if (roll < 40) {
    // blank: two spaces
  } else if (roll < 100) {
    put_digits(line + 0, 2, 99);
  } else {
    put_digits(line + 0, 2, static_cast<uint32_t>(age));
  }

  const uint32_t sex_roll = random->below(10000);
  // Women outlive men: the oldest bands lean female.
  const uint32_t female_share = age >= 16 ? 6000 : age >= 14 ? 5400 : 5080;
  if (sex_roll < 20) {
    line[2] = ' ';
  } else if (sex_roll < 30) {
    line[2] = '9';
  } else {
    line[2] = random->below(10000) < female_share ? '2' : '1';
  }

  const uint32_t region_roll = random->below(10000);
  if (region_roll < 30) {
    // blank
  } else if (region_roll < 45) {
    put_digits(line + 3, 2, 99);
  } else {
    put_digits(line + 3, 2, static_cast<uint32_t>(household->region));
  }

  const uint32_t income_roll = random->below(10000);
  if (income_roll < 150) {
    // blank
  } else if (income_roll < 250) {
    put_digits(line + 5, 5, 99999);
  } else if (age <= 3) {
    put_right_aligned(line + 5, 5, 0);
  } else {
    // Income rises to middle age and falls after retirement, spread log-normally.
    const double peak = age <= 4 ? 400.0 : age <= 13 ? 3000.0 + 120.0 * (age - 4) : 2200.0;
    const double income = peak * std::exp(0.9 * roughly_normal(random));
    put_right_aligned(line + 5, 5, static_cast<uint32_t>(std::fmin(income, 99998.0)));
  }

  if (random->below(10000) >= 50) line[10] = static_cast<char>('1' + kWeightClasses.pick(random));

  put_digits(line + 11, 8, household->number % 100000000u);
  put_digits(line + 19, 2, static_cast<uint32_t>(household->person));
  line[21] = static_cast<char>('1' + random->below(5));  // marital status
  if (age >= 4) put_digits(line + 22, 2, 1 + random->below(12));  // education
  line[24] = static_cast<char>('0' + random->below(4));  // employment
  put_digits(line + 25, 4, random->below(10000));       // occupation
  put_digits(line + 29, 4, random->below(10000));       // industry
  line[33] = static_cast<char>('0' + household->tenure);
  put_digits(line + 34, 2, 1 + random->below(9));       // rooms
  put_digits(line + 37, 6, static_cast<uint32_t>(random->below(1000000)));  // area code
  line[44] = static_cast<char>('0' + random->below(3));  // language
  line[45] = static_cast<char>('0' + random->below(7));  // birthplace
  put_digits(line + 47, 4, 1900 + random->below(120));  // year of arrival
  line[52] = static_cast<char>('0' + random->below(2));
  line[53] = static_cast<char>('0' + random->below(10));
}

const char* const kParameterText =
    "format\n"
    "age 1 2\n"
    "sex 3 3\n"
    "region 4 5\n"
    "income 6 10\n"
    "wtcode 11 11\n"
    "educ 23 24\n"
    "tenure 34 34\n"
    "labels\n"
    "sex 1 male\n"
    "sex 2 female\n"
    "age 1 00-04\n"
    "age 2 05-09\n"
    "age 3 10-14\n"
    "age 4 15-19\n"
    "age 5 20-24\n"
    "age 6 25-29\n"
    "age 7 30-34\n"
    "age 8 35-39\n"
    "age 9 40-44\n"
    "region 1 capital\n"
    "region 2 north\n"
    "region 3 northeast\n"
    "region 4 east\n"
    "region 5 southeast\n"
    "region 6 south\n"
    "region 7 southwest\n"
    "region 8 west\n"
    "region 9 northwest\n"
    "weights\n"
    "wtcode 1 0.85\n"
    "wtcode 2 1.0\n"
    "wtcode 3 1.15\n"
    "wtcode 4 1.4\n"
    "wtcode 5 2.5\n"
    "missing\n"
    "age 99\n"
    "sex 9\n"
    "region 99\n";

bool write_text(const std::string& path, const std::string& text) {
  FILE* out = std::fopen(path.c_str(), "wb");
  if (out == nullptr) return false;
  const bool ok = std::fwrite(text.data(), 1, text.size(), out) == text.size();
  return std::fclose(out) == 0 && ok;
}

bool write_parameter_files(const std::string& data_path) {
  const size_t slash = data_path.rfind('/');
  const std::string directory = slash == std::string::npos ? "" : data_path.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? data_path : data_path.substr(slash + 1);
  const std::string plain = "file " + name + "\n" + kParameterText;
  return write_text(directory + "tabparm.dat", plain) &&
         write_text(directory + "filter.par", plain + "if region <> 3\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s PATH SIZE_MIB\n", argv[0]);
    return 2;
  }
  const std::string path = argv[1];
  char* end = nullptr;
  const long mebibytes = std::strtol(argv[2], &end, 10);
  if (*argv[2] == '\0' || *end != '\0' || mebibytes <= 0 || mebibytes > (1L << 20)) {
    std::fprintf(stderr, "%s: bad size in MiB: %s\n", argv[0], argv[2]);
    return 2;
  }
  const uint64_t lines = (static_cast<uint64_t>(mebibytes) << 20) / kLineLength;

  // Written under a temporary name and renamed at the end, so that an interrupted run never
  // leaves a file that looks complete.
  const std::string partial = path + ".partial";
  FILE* out = std::fopen(partial.c_str(), "wb");
  if (out == nullptr) {
    std::fprintf(stderr, "%s: cannot create %s: %s\n", argv[0], partial.c_str(),
                 std::strerror(errno));
    return 1;
  }
  constexpr uint64_t kLinesPerChunk = 1 << 15;
  std::vector<char> chunk(kLinesPerChunk * kLineLength);
  Random random{kSeed};
  Household household;
  bool ok = true;
  for (uint64_t done = 0; done < lines && ok;) {
    const uint64_t count = lines - done < kLinesPerChunk ? lines - done : kLinesPerChunk;
    for (uint64_t i = 0; i < count; ++i) write_line(&random, &household, &chunk[i * kLineLength]);
    const size_t bytes = static_cast<size_t>(count) * kLineLength;
    ok = std::fwrite(chunk.data(), 1, bytes, out) == bytes;
    done += count;
  }
  ok = std::fclose(out) == 0 && ok;
  if (!ok || std::rename(partial.c_str(), path.c_str()) != 0) {
    std::fprintf(stderr, "%s: cannot write %s: %s\n", argv[0], path.c_str(), std::strerror(errno));
    std::remove(partial.c_str());
    return 1;
  }
  if (!write_parameter_files(path)) {
    std::fprintf(stderr, "%s: cannot write the parameter files beside %s\n", argv[0],
                 path.c_str());
    return 1;
  }
  std::printf("%s: %llu lines, %llu bytes\n", path.c_str(),
              static_cast<unsigned long long>(lines),
              static_cast<unsigned long long>(lines * kLineLength));
  return 0;
}
