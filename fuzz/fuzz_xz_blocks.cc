// Fuzz target: the planner of xz blocks and the decoder of planned blocks, on bytes in memory.
//
// Input: an xz file. The plan, when there is one, must tile each stream from its header to its
// index with blocks inside the file, in order, two or more. Decoded block after block from the
// plan, the blocks must give the text of liblzma's decoder of the whole file, or a fault where
// it meets one: blocks that all decode are never a file the whole file's decoder refuses. A
// file the whole file's decoder reads without fault is planned unless it holds fewer than two
// blocks.
#include <lzma.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "decompress.h"
#include "fatal.h"
#include "fuzz_support.h"
#include "xz_blocks.h"

namespace {

using keldo::decoding::XzBlock;
using keldo_fuzz::fail;

constexpr uint64_t kMost = uint64_t{64} << 20;  // the memory and the text a decode may take

enum class Whole { kText, kFault, kTooLarge };

// The whole file by liblzma's decoder of concatenated streams.
Whole decode_whole(std::string_view file, std::string* text) {
  lzma_stream stream = LZMA_STREAM_INIT;
  if (lzma_stream_decoder(&stream, kMost, LZMA_CONCATENATED) != LZMA_OK)
    fail("cannot start the stream decoder");
  stream.next_in = reinterpret_cast<const uint8_t*>(file.data());
  stream.avail_in = file.size();
  std::string buffer(65536, '\0');
  lzma_ret result;
  do {
    stream.next_out = reinterpret_cast<uint8_t*>(buffer.data());
    stream.avail_out = buffer.size();
    result = lzma_code(&stream, LZMA_FINISH);
    text->append(buffer.data(), buffer.size() - stream.avail_out);
  } while (result == LZMA_OK && text->size() < kMost);
  lzma_end(&stream);
  if (result == LZMA_STREAM_END) return Whole::kText;
  return result == LZMA_OK || result == LZMA_MEMLIMIT_ERROR ? Whole::kTooLarge : Whole::kFault;
}

// The planned blocks decoded one after another from a memory file; false at a fault.
bool decode_blocks(std::string_view file, const std::vector<XzBlock>& blocks, std::string* text) {
  const int fd = ::memfd_create("keldo-fuzz-xz-blocks", MFD_CLOEXEC);
  if (fd < 0) fail("memfd_create failed");
  if (::write(fd, file.data(), file.size()) != static_cast<ssize_t>(file.size()))
    fail("cannot write the memory file");
  keldo::CompressedInput input;
  input.name = "survey.dat";
  input.fd = fd;
  input.regular_file = true;
  input.end = static_cast<int64_t>(file.size());
  std::atomic<int64_t> counted{0};
  bool whole = true;
  try {
    const auto decoder = keldo::decoding::make_xz_block_decoder(input, blocks.data(),
                                                                blocks.size(), 0, input.end,
                                                                &counted);
    std::string buffer(65536, '\0');
    while (const size_t n = decoder->decode(reinterpret_cast<unsigned char*>(buffer.data()),
                                            buffer.size()))
      text->append(buffer.data(), n);
    if (counted.load() != input.end) fail("the blocks counted %lld bytes of %lld",
                                          static_cast<long long>(counted.load()),
                                          static_cast<long long>(input.end));
  } catch (const keldo::FatalError&) {
    whole = false;
  }
  ::close(fd);
  return whole;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 8192) return 0;
  const std::string_view file(reinterpret_cast<const char*>(data), size);
  const int64_t file_size = static_cast<int64_t>(size);
  std::vector<XzBlock> blocks;
  const bool planned = keldo::decoding::plan_xz_blocks(
      file_size,
      [&](int64_t at, unsigned char* into, size_t want) {
        if (at < 0 || at > file_size) fail("a read at %lld", static_cast<long long>(at));
        const size_t n = std::min(want, size - static_cast<size_t>(at));
        std::memcpy(into, data + at, n);
        return n;
      },
      &blocks);
  std::string whole_text;
  const Whole decoded = decode_whole(file, &whole_text);
  const bool whole = decoded == Whole::kText;
  if (!planned) {
    if (whole && blocks.size() >= 2) fail("a file of %zu blocks that reads whole, not planned",
                                          blocks.size());
    return 0;
  }
  if (blocks.size() < 2) fail("a plan of %zu blocks", blocks.size());
  for (size_t i = 0; i < blocks.size(); ++i) {
    const XzBlock& block = blocks[i];
    if (block.stream_begin < 0 || block.begin < block.stream_begin + LZMA_STREAM_HEADER_SIZE ||
        block.end <= block.begin || block.end > file_size || block.memory == 0)
      fail("block %zu out of its stream or the file", i);
    if (std::memcmp(data + block.stream_begin, keldo::decoding::kXzMagic, 6) != 0)
      fail("block %zu in a stream that does not begin with the magic", i);
    const bool follows = i > 0 && blocks[i - 1].stream_begin == block.stream_begin;
    if (follows ? block.begin != blocks[i - 1].end
                : block.begin != block.stream_begin + LZMA_STREAM_HEADER_SIZE ||
                      (i > 0 && block.stream_begin < blocks[i - 1].end))
      fail("block %zu does not follow the one before", i);
  }
  if (decoded == Whole::kTooLarge) return 0;
  uint64_t text_size = 0;
  for (const XzBlock& block : blocks) {
    if (block.memory > kMost || block.text_size > kMost) return 0;
    text_size += block.text_size;
  }
  if (text_size > kMost) return 0;
  std::string block_text;
  const bool blocks_whole = decode_blocks(file, blocks, &block_text);
  if (blocks_whole && !whole) fail("blocks that decode, of a file that does not");
  if (whole && !blocks_whole) fail("a file that decodes, of blocks that do not");
  if (whole && block_text != whole_text) fail("the blocks' text is not the file's");
  return 0;
}
