#include "inflate_decode.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace keldo {

template <typename Symbol>
bool SymbolBuffer<Symbol>::reserve(size_t more, size_t limit) {
  constexpr size_t kSlack = 64;
  if (size + more > limit) return false;
  if (size + more + kSlack <= capacity) return true;
  const size_t want = std::max<size_t>({size + more + kSlack, capacity * 2, 1 << 16});
  std::unique_ptr<Symbol[]> bigger(new Symbol[want]);
  if (size > 0) std::memcpy(bigger.get(), data.get(), size * sizeof(Symbol));
  data = std::move(bigger);
  capacity = want;
  return true;
}

template struct SymbolBuffer<uint8_t>;
template struct SymbolBuffer<uint16_t>;

namespace {

// A code table entry: bits 0-7 the bits it takes, the code's length and its extra bits together
// (for a link, the bits that index its second table), 8-11 the kind, 12-15 the extra bits that
// follow the code, 16-31 the value (a literal, a length or distance base, or a link's offset).
// A length or distance is then read with one shift of the bits: its extra bits are the top of
// the bits it takes.
enum Kind : uint32_t { kLiteral = 0, kLength = 1, kEnd = 2, kLink = 3, kBad = 4 };
constexpr uint32_t entry(uint32_t length, Kind kind, uint32_t extra, uint32_t value) {
  return length | (kind << 8) | (extra << 12) | (value << 16);
}
inline uint32_t entry_length(uint32_t e) { return e & 0xff; }
inline uint32_t entry_kind(uint32_t e) { return (e >> 8) & 0xf; }
inline uint32_t entry_extra(uint32_t e) { return (e >> 12) & 0xf; }
inline uint32_t entry_value(uint32_t e) { return e >> 16; }

constexpr int kLiteralBits = 11;   // the first table's index bits for literals and lengths
constexpr int kDistanceBits = 8;   // and for distances
constexpr int kMaxCodeLength = 15;
constexpr int kLiteralSymbols = 288;
constexpr int kDistanceSymbols = 32;

constexpr uint16_t kLengthBase[29] = {3,  4,  5,  6,  7,  8,  9,  10,  11,  13,  15,  17,  19, 23,
                                      27, 31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227,
                                      258};
constexpr uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                      2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr uint16_t kDistanceBase[30] = {1,    2,    3,    4,    5,    7,     9,     13,    17,  25,
                                        33,   49,   65,   97,   129,  193,   257,   385,   513, 769,
                                        1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385,
                                        24577};
constexpr uint8_t kDistanceExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                        6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

// Room for the first table and every second table: one per index of the first table at most,
// each as large as the longest code past the first table's bits needs.
constexpr size_t kLiteralTableSize = (size_t{1} << kLiteralBits) + kLiteralSymbols * 32;
constexpr size_t kDistanceTableSize = (size_t{1} << kDistanceBits) + kDistanceSymbols * 128;

struct CodeTables {
  uint32_t literal[kLiteralTableSize];
  uint32_t distance[kDistanceTableSize];
};

uint32_t reverse_bits(uint32_t code, int length) {
  uint32_t r = 0;
  for (int i = 0; i < length; ++i) r |= ((code >> i) & 1) << (length - 1 - i);
  return r;
}

// How a set of code lengths fills the code space: over-subscribed, whole, or with room left.
enum class Fill { kOver, kWhole, kIncomplete };
Fill code_fill(const uint8_t* lengths, int count, int* longest) {
  int per_length[kMaxCodeLength + 1] = {};
  *longest = 0;
  for (int i = 0; i < count; ++i) {
    ++per_length[lengths[i]];
    *longest = std::max<int>(*longest, lengths[i]);
  }
  int left = 1;
  for (int length = 1; length <= kMaxCodeLength; ++length) {
    left = 2 * left - per_length[length];
    if (left < 0) return Fill::kOver;
  }
  return left == 0 ? Fill::kWhole : Fill::kIncomplete;
}

// Fills `table` (first table of 2^bits entries, second tables after it) for the canonical code
// of `lengths`; `value_of(symbol)` gives each symbol's entry without its length. Entries no code
// reaches are kBad.
template <typename ValueOf>
void build_table(const uint8_t* lengths, int count, int bits, uint32_t* table, ValueOf value_of) {
  int per_length[kMaxCodeLength + 1] = {};
  for (int i = 0; i < count; ++i) ++per_length[lengths[i]];
  per_length[0] = 0;
  uint32_t next_code[kMaxCodeLength + 2] = {};
  uint32_t code = 0;
  for (int length = 1; length <= kMaxCodeLength; ++length) {
    code = (code + static_cast<uint32_t>(per_length[length - 1])) << 1;
    next_code[length] = code;
  }
  const uint32_t first_size = uint32_t{1} << bits;
  const uint32_t bad = entry(0, kBad, 0, 0);
  std::fill(table, table + first_size, bad);
  // The longest code under each first-table index, to size its second table.
  uint8_t longest_under[1 << kLiteralBits] = {};
  uint32_t codes[kLiteralSymbols];
  for (int s = 0; s < count; ++s) {
    const int length = lengths[s];
    if (length == 0) continue;
    codes[s] = reverse_bits(next_code[length]++, length);
    if (length > bits) {
      uint8_t& longest = longest_under[codes[s] & (first_size - 1)];
      longest = std::max<uint8_t>(longest, static_cast<uint8_t>(length));
    }
  }
  uint32_t next_free = first_size;
  for (uint32_t i = 0; i < first_size; ++i) {
    if (longest_under[i] == 0) continue;
    const uint32_t sub_bits = longest_under[i] - static_cast<uint32_t>(bits);
    table[i] = entry(sub_bits, kLink, 0, next_free);
    std::fill(table + next_free, table + next_free + (uint32_t{1} << sub_bits), bad);
    next_free += uint32_t{1} << sub_bits;
  }
  for (int s = 0; s < count; ++s) {
    const uint32_t length = lengths[s];
    if (length == 0) continue;
    const uint32_t value = value_of(s) + length + entry_extra(value_of(s));
    if (length <= static_cast<uint32_t>(bits)) {
      for (uint32_t i = codes[s]; i < first_size; i += uint32_t{1} << length) table[i] = value;
    } else {
      const uint32_t link = table[codes[s] & (first_size - 1)];
      uint32_t* sub = table + entry_value(link);
      const uint32_t sub_size = uint32_t{1} << entry_length(link);
      for (uint32_t i = codes[s] >> bits; i < sub_size; i += uint32_t{1} << (length - bits))
        sub[i] = value;
    }
  }
}

uint32_t literal_value(int s) {
  if (s < 256) return entry(0, kLiteral, 0, static_cast<uint32_t>(s));
  if (s == 256) return entry(0, kEnd, 0, 0);
  if (s < 286) return entry(0, kLength, kLengthExtra[s - 257], kLengthBase[s - 257]);
  return entry(0, kBad, 0, 0);
}

uint32_t distance_value(int s) {
  if (s < 30) return entry(0, kLiteral, kDistanceExtra[s], kDistanceBase[s]);
  return entry(0, kBad, 0, 0);
}

void build_tables(const uint8_t* literal_lengths, const uint8_t* distance_lengths,
                  CodeTables* tables) {
  build_table(literal_lengths, kLiteralSymbols, kLiteralBits, tables->literal, literal_value);
  build_table(distance_lengths, kDistanceSymbols, kDistanceBits, tables->distance,
              distance_value);
}

const CodeTables& fixed_tables() {
  static const CodeTables* const tables = [] {
    uint8_t literal[kLiteralSymbols], distance[kDistanceSymbols];
    std::fill(literal, literal + 144, 8);
    std::fill(literal + 144, literal + 256, 9);
    std::fill(literal + 256, literal + 280, 7);
    std::fill(literal + 280, literal + 288, 8);
    std::fill(distance, distance + 32, 5);
    auto* t = new CodeTables;
    build_tables(literal, distance, t);
    return t;
  }();
  return *tables;
}

// Bits read from the low end of a 64-bit buffer. Past the end of the data it reads zero bytes,
// and says so: the caller checks the position before it trusts what it decoded.
struct BitReader {
  const uint8_t* base;
  const uint8_t* next;
  const uint8_t* end;
  uint64_t buffer = 0;
  unsigned count = 0;

  BitReader(const DeflateInput& input)
      : base(input.data), next(input.data + input.bit / 8), end(input.data + input.size) {
    refill();
    drop(static_cast<unsigned>(input.bit % 8));
  }

  // At least 56 bits in the buffer. False once well past the end of the data.
  bool refill() {
    if (end - next >= 8) {
      uint64_t word;
      std::memcpy(&word, next, 8);
      buffer |= word << count;
      next += (63 - count) >> 3;
      count |= 56;
      return true;
    }
    while (count <= 56) {
      buffer |= uint64_t{next < end ? *next : uint8_t{0}} << count;
      ++next;
      count += 8;
    }
    return next <= end + 16;
  }
  uint32_t peek(unsigned n) const {
    return static_cast<uint32_t>(buffer & ((uint64_t{1} << n) - 1));
  }
  void drop(unsigned n) {
    buffer >>= n;
    count -= n;
  }
  uint32_t take(unsigned n) {
    const uint32_t v = peek(n);
    drop(n);
    return v;
  }
  uint64_t position() const { return static_cast<uint64_t>(next - base) * 8 - count; }
  bool past_end() const { return position() > static_cast<uint64_t>(end - base) * 8; }
  void seek(uint64_t bit) {
    next = base + bit / 8;
    buffer = 0;
    count = 0;
    refill();
    drop(static_cast<unsigned>(bit % 8));
  }
};

// The entry of the code at the buffer's low end, through a second table when it is longer than
// the first table's bits.
inline uint32_t look_up(const uint32_t* table, int bits, uint64_t buffer) {
  uint32_t e = table[buffer & ((uint64_t{1} << bits) - 1)];
  if (entry_kind(e) == kLink)
    e = table[entry_value(e) + ((buffer >> bits) & ((uint64_t{1} << entry_length(e)) - 1))];
  return e;
}

// The extra bits of the entry `e` of the code at the low end of `bits`.
inline uint32_t extra_bits(uint64_t bits, uint32_t e) {
  const uint32_t taken = entry_length(e);
  return static_cast<uint32_t>((bits & ((uint64_t{1} << taken) - 1)) >> (taken - entry_extra(e)));
}

// Reads a dynamic block's header after its three bits: the code lengths of its two codes.
// False when malformed.
bool read_dynamic_lengths(BitReader& in, uint8_t* literal_lengths, uint8_t* distance_lengths) {
  static constexpr uint8_t kOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5,
                                         11, 4,  12, 3, 13, 2, 14, 1, 15};
  in.refill();
  const int literals = static_cast<int>(in.take(5)) + 257;
  const int distances = static_cast<int>(in.take(5)) + 1;
  const int length_codes = static_cast<int>(in.take(4)) + 4;
  if (literals > 286 || distances > 30) return false;
  uint8_t code_lengths[19] = {};
  in.refill();
  for (int i = 0; i < length_codes; ++i) {
    if (i == 14) in.refill();
    code_lengths[kOrder[i]] = static_cast<uint8_t>(in.take(3));
  }
  int longest = 0;
  if (code_fill(code_lengths, 19, &longest) != Fill::kWhole) return false;
  uint32_t length_table[1 << 7];
  build_table(code_lengths, 19, 7, length_table,
              [](int s) { return entry(0, kLiteral, 0, static_cast<uint32_t>(s)); });
  uint8_t lengths[286 + 30] = {};
  const int total = literals + distances;
  for (int i = 0; i < total;) {
    if (!in.refill()) return false;
    const uint32_t e = length_table[in.peek(7)];
    in.drop(entry_length(e));
    const uint32_t symbol = entry_value(e);
    if (symbol < 16) {
      lengths[i++] = static_cast<uint8_t>(symbol);
      continue;
    }
    uint8_t value = 0;
    int repeat;
    if (symbol == 16) {
      if (i == 0) return false;
      value = lengths[i - 1];
      repeat = 3 + static_cast<int>(in.take(2));
    } else if (symbol == 17) {
      repeat = 3 + static_cast<int>(in.take(3));
    } else {
      repeat = 11 + static_cast<int>(in.take(7));
    }
    if (i + repeat > total) return false;
    std::fill(lengths + i, lengths + i + repeat, value);
    i += repeat;
  }
  if (lengths[256] == 0) return false;
  std::fill(literal_lengths, literal_lengths + kLiteralSymbols, 0);
  std::fill(distance_lengths, distance_lengths + kDistanceSymbols, 0);
  std::copy(lengths, lengths + literals, literal_lengths);
  std::copy(lengths + literals, lengths + total, distance_lengths);
  // As zlib: an incomplete code only of a single code of one bit; no distance code at all is
  // allowed for a block of literals.
  const Fill literal_fill = code_fill(literal_lengths, kLiteralSymbols, &longest);
  if (literal_fill == Fill::kOver || (literal_fill == Fill::kIncomplete && longest != 1))
    return false;
  const Fill distance_fill = code_fill(distance_lengths, kDistanceSymbols, &longest);
  if (distance_fill == Fill::kOver ||
      (distance_fill == Fill::kIncomplete && longest != 1 && longest != 0))
    return false;
  return true;
}

bool read_dynamic_header(BitReader& in, CodeTables* tables) {
  uint8_t literal_lengths[kLiteralSymbols], distance_lengths[kDistanceSymbols];
  if (!read_dynamic_lengths(in, literal_lengths, distance_lengths)) return false;
  build_tables(literal_lengths, distance_lengths, tables);
  return true;
}

// Copies `length` symbols from `distance` back; the buffer has slack past the end.
template <typename Symbol>
inline void copy_match(Symbol* to, size_t distance, size_t length) {
  const Symbol* from = to - distance;
  constexpr size_t kStep = 16 / sizeof(Symbol);
  if (distance >= 2 * kStep) {
    // Most matches are short: one step, then a loop for the rest.
    std::memcpy(to, from, 32);
    for (size_t i = 2 * kStep; i < length; i += 2 * kStep) std::memcpy(to + i, from + i, 32);
  } else if (distance >= kStep) {
    for (size_t i = 0; i < length; i += kStep) std::memcpy(to + i, from + i, 16);
  } else if (distance == 1) {
    std::fill(to, to + length, *from);
  } else {
    for (size_t i = 0; i < length; ++i) to[i] = from[i];
  }
}

enum class Body { kDone, kInvalid, kFull };

// The symbols of one Huffman-coded block, to its end-of-block code.
template <typename Symbol>
Body decode_huffman_with(BitReader& in, const CodeTables& tables, const InflateOptions& options,
                         SymbolBuffer<Symbol>& out) {
  constexpr size_t kChunk = size_t{1} << 16;
  const size_t floor = options.floor;
  size_t n = out.size;
  Symbol* data = out.data.get();
  size_t capacity = out.capacity;
  for (;;) {
    // Room for two literals, or a match and what its copy writes past its end.
    if (capacity - n < 300) {
      out.size = n;
      if (!out.reserve(kChunk, options.limit)) return Body::kFull;
      data = out.data.get();
      capacity = out.capacity;
    }
    if (!in.refill()) {
      out.size = n;
      return Body::kInvalid;
    }
    uint32_t e = look_up(tables.literal, kLiteralBits, in.buffer);
    if (entry_kind(e) == kLiteral) {
      in.drop(entry_length(e));
      data[n++] = static_cast<Symbol>(entry_value(e));
      // At least 41 bits are left: room for a second literal's code without a refill.
      e = look_up(tables.literal, kLiteralBits, in.buffer);
      if (entry_kind(e) == kLiteral) {
        in.drop(entry_length(e));
        data[n++] = static_cast<Symbol>(entry_value(e));
        continue;
      }
      // A length and its distance after it may take 48 bits. The refill leaves the bits of
      // the entry looked up as they were.
      in.refill();
    }
    uint64_t bits = in.buffer;
    in.drop(entry_length(e));
    const uint32_t kind = entry_kind(e);
    if (kind != kLength) {
      out.size = n;
      return kind == kEnd ? Body::kDone : Body::kInvalid;
    }
    const size_t length = entry_value(e) + extra_bits(bits, e);
    bits = in.buffer;
    const uint32_t d = look_up(tables.distance, kDistanceBits, bits);
    in.drop(entry_length(d));
    const size_t distance = entry_value(d) + extra_bits(bits, d);
    if (entry_kind(d) != kLiteral || distance > n - floor) {
      out.size = n;
      return Body::kInvalid;
    }
    copy_match(data + n, distance, length);
    n += length;
  }
}

// The reader is copied to locals, where the compiler keeps it in registers: the copies of
// matches could otherwise write into it, for all the compiler knows.
template <typename Symbol>
Body decode_huffman(BitReader& reader, const CodeTables& tables, const InflateOptions& options,
                    SymbolBuffer<Symbol>& out) {
  BitReader in = reader;
  const Body body = decode_huffman_with(in, tables, options, out);
  reader = in;
  return body;
}

template <typename Symbol>
Body copy_stored(BitReader& in, const DeflateInput& input, const InflateOptions& options,
                 SymbolBuffer<Symbol>& out) {
  const uint64_t at = (in.position() + 7) / 8;  // past the bits up to a byte boundary
  if (at + 4 > input.size) {
    in.seek(input.size * 8 + 8);  // out of input
    return Body::kDone;
  }
  const uint8_t* p = input.data + at;
  const size_t length = p[0] | (p[1] << 8);
  const size_t check = p[2] | (p[3] << 8);
  if ((length ^ check) != 0xffff) return Body::kInvalid;
  if (at + 4 + length > input.size) {
    in.seek(input.size * 8 + 8);  // past the end: out of input
    return Body::kDone;
  }
  if (!out.reserve(length, options.limit)) return Body::kFull;
  std::copy(p + 4, p + 4 + length, out.data.get() + out.size);
  out.size += length;
  in.seek((at + 4 + length) * 8);
  return Body::kDone;
}

template <typename Symbol>
InflateStop inflate_any(DeflateInput& input, const InflateOptions& options,
                        SymbolBuffer<Symbol>& out) {
  BitReader in(input);
  CodeTables tables;
  for (;;) {
    const uint64_t block = in.position();
    const size_t symbols_before = out.size;
    input.bit = block;
    if (in.past_end()) return InflateStop::kOutOfInput;
    in.refill();
    const uint32_t head = in.peek(3);
    if (block >= options.stop_bit && (head >> 1) == 2) return InflateStop::kBoundary;
    in.drop(3);
    Body body;
    switch (head >> 1) {
      case 0: body = copy_stored(in, input, options, out); break;
      case 1: body = decode_huffman(in, fixed_tables(), options, out); break;
      case 2:
        body = read_dynamic_header(in, &tables) ? decode_huffman(in, tables, options, out)
                                                : Body::kInvalid;
        break;
      default: body = Body::kInvalid;
    }
    // Whatever was decoded from bytes past the end is not the data's: more are needed.
    if (in.past_end()) {
      out.size = symbols_before;
      return InflateStop::kOutOfInput;
    }
    if (body == Body::kFull) {
      out.size = symbols_before;
      return InflateStop::kFull;
    }
    if (body == Body::kInvalid) return InflateStop::kInvalid;
    if ((head & 1) != 0) {
      input.bit = in.position();
      return InflateStop::kFinal;
    }
  }
}

}  // namespace

InflateStop inflate_blocks(DeflateInput& input, const InflateOptions& options,
                           SymbolBuffer<uint16_t>& out) {
  return inflate_any(input, options, out);
}

InflateStop inflate_blocks(DeflateInput& input, const InflateOptions& options,
                           SymbolBuffer<uint8_t>& out) {
  return inflate_any(input, options, out);
}

bool plausible_dynamic_block(const DeflateInput& input, uint64_t bit) {
  if (bit + 17 > input.size * 8) return false;
  const uint8_t* p = input.data + bit / 8;
  const unsigned shift = static_cast<unsigned>(bit % 8);
  // The three header bits and the five and five of the code counts, from up to four bytes.
  uint32_t word = 0;
  const size_t have = std::min<size_t>(4, input.size - bit / 8);
  for (size_t i = 0; i < have; ++i) word |= uint32_t{p[i]} << (8 * i);
  word >>= shift;
  if (((word >> 1) & 3) != 2 || ((word >> 3) & 31) > 29 || ((word >> 8) & 31) > 29) return false;
  // The code of the code lengths must fill its code space: most bit offsets fail here, before
  // the lengths are read. Eight bytes hold its 57 bits at most, whatever the shift.
  uint64_t lengths_bits = 0;
  const size_t from = (bit + 17) / 8;
  const size_t more = std::min<size_t>(8, input.size - std::min(input.size, from));
  for (size_t i = 0; i < more; ++i) lengths_bits |= uint64_t{input.data[from + i]} << (8 * i);
  lengths_bits >>= (bit + 17) % 8;
  const int count = static_cast<int>((word >> 13) & 15) + 4;
  uint32_t space = 0;
  for (int i = 0; i < count; ++i) {
    const uint32_t length = (lengths_bits >> (3 * i)) & 7;
    if (length != 0) space += 128u >> length;
  }
  if (space != 128) return false;
  DeflateInput at = input;
  at.bit = bit + 3;
  BitReader in(at);
  uint8_t literal_lengths[kLiteralSymbols], distance_lengths[kDistanceSymbols];
  return read_dynamic_lengths(in, literal_lengths, distance_lengths) && !in.past_end();
}

namespace {

// The code space that four lengths of the code of code lengths (3 bits each) fill, out of 128.
struct LengthSpace {
  uint16_t of[1 << 12];
  LengthSpace() {
    for (uint32_t v = 0; v < (1 << 12); ++v) {
      of[v] = 0;
      for (int i = 0; i < 4; ++i) {
        const uint32_t length = (v >> (3 * i)) & 7;
        if (length != 0) of[v] = static_cast<uint16_t>(of[v] + (128u >> length));
      }
    }
  }
};

// Whether the code lengths' code of the header at `bit` fills its space; `bit` + 17 + 64 bits
// lie in the data.
inline bool length_code_fills(const uint8_t* data, uint64_t bit, uint32_t head) {
  static const LengthSpace space;
  uint64_t lengths;
  std::memcpy(&lengths, data + (bit + 17) / 8, 8);
  lengths >>= (bit + 17) % 8;
  const int count = static_cast<int>((head >> 13) & 15) + 4;
  lengths &= (uint64_t{1} << (3 * count)) - 1;
  // Always five steps of four lengths, past the count zero: no branch to mispredict.
  const uint32_t filled = space.of[lengths & 0xfff] + space.of[(lengths >> 12) & 0xfff] +
                          space.of[(lengths >> 24) & 0xfff] + space.of[(lengths >> 36) & 0xfff] +
                          space.of[lengths >> 48];
  return filled == 128;
}

}  // namespace

uint64_t find_dynamic_block(const DeflateInput& input, uint64_t from, uint64_t to) {
  // Eight bit offsets at a time: the header's first 13 bits at each looked up in a table of
  // those that may begin a dynamic block (three offsets in four fail there), without a branch,
  // then the code of the code lengths of those left (most of the rest fail there).
  static const auto* const may_begin = [] {
    auto* table = new std::array<uint8_t, 1 << 13>;
    for (uint32_t v = 0; v < (1 << 13); ++v)
      (*table)[v] = ((v >> 1) & 3) == 2 && ((v >> 3) & 31) <= 29 && ((v >> 8) & 31) <= 29;
    return table;
  }();
  uint64_t bit = from;
  while (bit < to) {
    const size_t byte = bit / 8;
    if (byte + 20 > input.size) {
      if (plausible_dynamic_block(input, bit)) return bit;
      ++bit;
      continue;
    }
    uint64_t word;
    std::memcpy(&word, input.data + byte, 8);
    uint32_t candidates = 0;
    for (unsigned k = 0; k < 8; ++k)
      candidates |= uint32_t{(*may_begin)[(word >> k) & 0x1fff]} << k;
    candidates &= 0xffu << (bit % 8);
    while (candidates != 0) {
      const unsigned k = static_cast<unsigned>(__builtin_ctz(candidates));
      candidates &= candidates - 1;
      const uint64_t at = byte * 8 + k;
      if (at >= to) return to;
      if (!length_code_fills(input.data, at, static_cast<uint32_t>(word >> k))) continue;
      if (plausible_dynamic_block(input, at)) return at;
    }
    bit = (byte + 1) * 8;
  }
  return to;
}

}  // namespace keldo
