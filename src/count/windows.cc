#include "windows.h"

#include <algorithm>
#include <cmath>
#include <string_view>

namespace keldo {

namespace {

// At most `count` codes of `range`, from a little below 0 upwards: where codes mostly are.
CodeRange window_of(CodeRange range, int64_t count) {
  if (range.size() <= count) return range;
  const int64_t low = std::max<int64_t>(range.low, -(count / 8));
  return {low, std::min<int64_t>(range.high, low + count - 1)};
}

// The most of `seen` (sorted, not empty) that `count` codes in a row take in, and the first
// of them.
size_t seen_within(const std::vector<int64_t>& seen, int64_t count, size_t* first) {
  size_t best = 0;
  *first = 0;
  for (size_t i = 0, j = 0; i < seen.size(); ++i) {
    while (j < seen.size() && seen[j] - seen[i] < count) ++j;
    if (j - i > best) best = j - i, *first = i;
  }
  return best;
}

// `count` codes of `range` (count <= its size) that take in the most of `seen` (sorted, not
// empty), the codes not met in the sample shared out a quarter below and the rest above.
CodeRange window_over(CodeRange range, const std::vector<int64_t>& seen, int64_t count) {
  size_t first = 0;
  const size_t taken = seen_within(seen, count, &first);
  const int64_t spare = count - (seen[first + taken - 1] - seen[first] + 1);
  const int64_t low =
      std::clamp<int64_t>(seen[first] - spare / 4, range.low, range.high - count + 1);
  return {low, low + count - 1};
}

}  // namespace

bool all_codes_fit(const PlannedTable& table, CodeRange rows, CodeRange columns, int64_t counts) {
  const int64_t cells = std::max<int64_t>(1, counts / table.per_cell());
  return rows.size() <= cells && columns.size() <= cells / rows.size();
}

void place_windows(PlannedTable* table, CodeRange rows, CodeRange columns, int64_t counts,
                   const SeenCodes& seen) {
  const int64_t cells = std::max<int64_t>(1, counts / table->per_cell());
  if (table->column < 0) {
    table->rows = all_codes_fit(*table, rows, columns, counts) || seen.rows.empty()
                      ? window_of(rows, cells)
                      : window_over(rows, seen.rows, cells);
    table->columns = {0, 0};
    return;
  }
  if (all_codes_fit(*table, rows, columns, counts)) {
    table->rows = rows;
    table->columns = columns;
    return;
  }
  if (!seen.rows.empty() && !seen.columns.empty()) {
    // The shape that takes in the most cases of the sample, row codes and column codes taken
    // as if apart: of the widths a quarter apart, the narrowest that does, then a quarter
    // wider where that takes in as many, for the codes the sample did not meet.
    size_t first = 0;
    const auto taken = [&](int64_t width) {
      const int64_t height = std::min<int64_t>(rows.size(), cells / width);
      return static_cast<double>(seen_within(seen.columns, width, &first)) *
             static_cast<double>(seen_within(seen.rows, height, &first));
    };
    const int64_t widest = std::min<int64_t>(columns.size(), cells);
    int64_t width = 1;
    double most = taken(1);
    for (int64_t w = 2; w <= widest; w = std::min(widest, w + std::max<int64_t>(1, w / 4))) {
      const double t = taken(w);
      if (t > most) most = t, width = w;
      if (w == widest) break;
    }
    const int64_t roomier = std::min(widest, width + width / 4 + 1);
    if (taken(roomier) >= most) width = roomier;
    const int64_t height = std::min<int64_t>(rows.size(), cells / width);
    width = std::min<int64_t>(columns.size(), cells / height);
    table->columns = window_over(columns, seen.columns, width);
    table->rows = window_over(rows, seen.rows, height);
    return;
  }
  const int64_t side = std::max<int64_t>(1, static_cast<int64_t>(std::sqrt(double(cells))));
  if (columns.size() <= side) {
    table->columns = columns;
    table->rows = window_of(rows, cells / columns.size());
  } else if (rows.size() <= side) {
    table->rows = rows;
    table->columns = window_of(columns, cells / rows.size());
  } else {
    table->rows = window_of(rows, side);
    table->columns = window_of(columns, side);
  }
}

std::vector<SeenCodes> sample_codes(const DataSource& source, const ScanOptions& options,
                                    const CodeRules& rules, const std::vector<char>& sampled) {
  std::vector<SeenCodes> seen(rules.tables.size());
  const int64_t begin = std::max<int64_t>(0, options.part.begin);
  const int64_t end = std::max(begin, std::min(source.size, options.part.limit));
  if (!is_regular_file(source) || is_compressed(source) || end - begin < options.min_range_bytes ||
      std::find(sampled.begin(), sampled.end(), 1) == sampled.end())
    return seen;
  constexpr int64_t kPieces = 8, kPieceBytes = 32 << 10;
  constexpr int kPieceRecords = 512;
  const int64_t pieces = std::clamp<int64_t>((end - begin) / kPieceBytes, 1, kPieces);
  std::vector<char> piece(kPieceBytes);
  int records = 0;  // of the piece
  const auto visit = [&](const char* record, int length) {
    if (++records > kPieceRecords) return;
    for (size_t t = 0; t < rules.tables.size(); ++t) {
      if (!sampled[t]) continue;
      const PlannedTable& table = rules.tables[t];
      const int64_t row = read_code(rules.fields[static_cast<size_t>(table.row)], record, length);
      if (row != kBlankCode) seen[t].rows.push_back(row);
      if (table.column < 0) continue;
      const int64_t column =
          read_code(rules.fields[static_cast<size_t>(table.column)], record, length);
      if (column != kBlankCode) seen[t].columns.push_back(column);
    }
  };
  for (int64_t k = 0; k < pieces; ++k) {
    const int64_t at = begin + (end - begin) / pieces * k;
    size_t filled = 0;
    while (filled < piece.size()) {
      const ssize_t n = read_source_at(source, piece.data() + filled, piece.size() - filled,
                                       at + static_cast<int64_t>(filled));
      if (n <= 0) break;
      filled += static_cast<size_t>(n);
    }
    // The whole lines of the piece: those after its first line feed (unless it begins the
    // part) and up to its last.
    std::string_view text(piece.data(), filled);
    if (k > 0) {
      const size_t first = text.find('\n');
      text = first == std::string_view::npos ? std::string_view() : text.substr(first + 1);
    }
    const size_t last = text.rfind('\n');
    text = last == std::string_view::npos ? std::string_view() : text.substr(0, last + 1);
    records = 0;
    if (options.hierarchy != nullptr) {
      // The composite records of the piece's households, as the count sees them.
      HierarchyRange households(options.hierarchy, /*starts_data=*/false);
      WithoutLineFeed<HierarchyVisit<decltype(visit)>> lines{{visit, &households}};
      scan_memory(text, lines, /*whole_lines=*/true);
    } else if (rules.lines) {
      WithoutLineFeed<decltype(visit)> lines{visit};
      scan_memory(text, lines, /*whole_lines=*/true);
    } else {
      scan_memory(text, visit);
    }
  }
  for (SeenCodes& codes : seen) {
    std::sort(codes.rows.begin(), codes.rows.end());
    std::sort(codes.columns.begin(), codes.columns.end());
  }
  return seen;
}

}  // namespace keldo
