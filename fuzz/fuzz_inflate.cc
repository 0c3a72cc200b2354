// Fuzz target: the bytes as raw deflate data, decoded by our own decoder and by zlib.
//
// Input: two bytes of choices, then the data. The choices give a bit of the data (their value
// times 8, modulo its bits) where a first decode is to stop before a dynamic block.
//
// What must hold: the decoder ends the data as zlib does: with the same text after the final
// block, or with neither reaching it. Decoded in two parts (stopped at a dynamic block at or
// past the chosen bit, then resumed there with the same symbols) it gives the same as in one.
// With the 32 KiB before the data unknown (markers), it decodes what zlib decodes to the same
// symbols; and what it decodes holding no marker, zlib decodes too. The boundary finder returns
// only bits where a plausible dynamic block header begins. Text beyond kMaxText is not decoded.
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "inflate_decode.h"

namespace {

using keldo::DeflateInput;
using keldo::InflateOptions;
using keldo::InflateStop;
using keldo::SymbolBuffer;
using keldo_fuzz::fail;

constexpr size_t kMaxText = size_t{1} << 20;

// zlib's text of the data, and whether it reached the end of the final block.
bool zlib_inflate(const uint8_t* data, size_t size, std::string* text) {
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) fail("inflateInit2");
  text->assign(kMaxText + 1, '\0');
  z.next_in = const_cast<Bytef*>(data);
  z.avail_in = static_cast<uInt>(size);
  z.next_out = reinterpret_cast<Bytef*>(text->data());
  z.avail_out = static_cast<uInt>(text->size());
  const int result = inflate(&z, Z_FINISH);
  text->resize(z.total_out);
  inflateEnd(&z);
  return result == Z_STREAM_END;
}

template <typename Symbol>
std::string text_of(const SymbolBuffer<Symbol>& out, size_t from) {
  std::string text;
  for (size_t i = from; i < out.size; ++i) text += static_cast<char>(out.data[i] & 0xff);
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint64_t chosen = (data[0] | (data[1] << 8)) * uint64_t{8};
  data += 2;
  size -= 2;
  const DeflateInput whole{data, size, 0};

  std::string want;
  const bool zlib_ends = zlib_inflate(data, size, &want);
  const bool comparable = want.size() <= kMaxText;

  InflateOptions options;
  options.limit = kMaxText + 1;
  SymbolBuffer<uint8_t> out;
  DeflateInput in = whole;
  const InflateStop result = keldo::inflate_blocks(in, options, out);
  const bool ends = result == InflateStop::kFinal;
  if (comparable && result != InflateStop::kFull) {
    if (ends != zlib_ends) fail("the final block: ours %d, zlib %d", ends, zlib_ends);
    if (ends && text_of(out, 0) != want) fail("the text differs from zlib's");
  }

  // In two parts: stopped at a dynamic block at or past the chosen bit, then resumed.
  if (size > 0) {
    InflateOptions first = options;
    first.stop_bit = chosen % (size * 8);
    SymbolBuffer<uint8_t> parts;
    DeflateInput at = whole;
    InflateStop part = keldo::inflate_blocks(at, first, parts);
    if (part == InflateStop::kBoundary) {
      if (at.bit < first.stop_bit) fail("stopped before the stop bit");
      part = keldo::inflate_blocks(at, options, parts);
    }
    if (part != result) fail("two parts end %d, one %d", static_cast<int>(part),
                             static_cast<int>(result));
    if (ends && (at.bit != in.bit || text_of(parts, 0) != text_of(out, 0)))
      fail("two parts give another text or end");
  }

  // The window unknown: markers before the data.
  SymbolBuffer<uint16_t> marked;
  marked.reserve(keldo::kDeflateWindow, SIZE_MAX);
  for (size_t i = 0; i < keldo::kDeflateWindow; ++i)
    marked.data[i] = static_cast<uint16_t>(keldo::kMarkerBase + i);
  marked.size = keldo::kDeflateWindow;
  InflateOptions unknown = options;
  unknown.limit = kMaxText + 1 + keldo::kDeflateWindow;
  in = whole;
  const InflateStop with_markers = keldo::inflate_blocks(in, unknown, marked);
  if (comparable && zlib_ends && with_markers != InflateStop::kFull) {
    if (with_markers != InflateStop::kFinal) fail("zlib's data fails with markers");
    if (text_of(marked, keldo::kDeflateWindow) != want) fail("markers give another text");
  }
  if (with_markers == InflateStop::kFinal) {
    bool any_marker = false;
    for (size_t i = keldo::kDeflateWindow; i < marked.size; ++i)
      any_marker |= marked.data[i] >= keldo::kMarkerBase;
    if (!any_marker && !ends && result != InflateStop::kFull)
      fail("decoded whole without markers, but not with no window");
  }

  // The finder.
  const uint64_t found = keldo::find_dynamic_block(whole, chosen % (size * 8 + 1), size * 8);
  if (found < size * 8 && !keldo::plausible_dynamic_block(whole, found))
    fail("the finder's bit holds no plausible header");
  return 0;
}
