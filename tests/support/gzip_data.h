// One gzip member written by zlib, and records that compress as survey extracts do, for the
// tests of a member decoded in stretches and from its restart points.
#ifndef KELDO_GZIP_DATA_H_
#define KELDO_GZIP_DATA_H_

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>

namespace keldo {

// Fixed-column records, some lines repeated from far back, as survey extracts hold.
inline std::string repeating_records(size_t size, uint32_t seed) {
  std::mt19937 random(seed);
  std::string text;
  while (text.size() < size) {
    if (text.size() > 100000 && random() % 5 == 0) {
      text.append(text, random() % (text.size() - 200) / 23 * 23, 23);
      continue;
    }
    for (int i = 0; i < 22; ++i) text += static_cast<char>('0' + random() % (i % 4 == 0 ? 10 : 3));
    text += '\n';
  }
  text.resize(size);
  return text;
}

// One gzip member of `text` written by zlib at `level`, with a name in its header; with a sync
// flush every `flush_every` bytes of text when given, as a compressor of chunks side by side
// writes one member (an empty stored block between the chunks).
inline std::string gzip_member(const std::string& text, int level, size_t flush_every = 0,
                               bool every_field = false) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY), Z_OK);
  gz_header header{};
  char name[] = "survey.dat";
  char comment[] = "a comment";
  unsigned char extra[] = {'A', 'B', 3, 0, 'x', 'y', 'z'};
  header.name = reinterpret_cast<Bytef*>(name);
  if (every_field) {
    header.comment = reinterpret_cast<Bytef*>(comment);
    header.extra = extra;
    header.extra_len = sizeof extra;
    header.hcrc = 1;
  }
  deflateSetHeader(&z, &header);
  std::string out(deflateBound(&z, text.size()) + text.size() / 50 + 1024, '\0');
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const size_t step = flush_every == 0 ? text.size() : flush_every;
  for (size_t at = 0;; at += step) {
    const size_t n = std::min(step, text.size() - at);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data() + at));
    z.avail_in = static_cast<uInt>(n);
    const bool last = at + n >= text.size();
    deflate(&z, last ? Z_FINISH : Z_SYNC_FLUSH);
    if (last) break;
  }
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

}  // namespace keldo

#endif  // KELDO_GZIP_DATA_H_
