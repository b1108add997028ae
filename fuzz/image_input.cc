#include "fuzz/image_input.h"

#include <algorithm>
#include <cstring>
#include <random>
#include <string_view>

#include "kyvo/core/page/page.h"

namespace kyvo::fuzz {
namespace {

constexpr std::string_view kFileMagic = "KYVO";
// A literal run ends where at least this many zero bytes follow.
constexpr std::size_t kMinZeroRun = 8;
// LEB128 numbers of more than this many bytes are cut (2^35 is past any file).
constexpr std::size_t kMaxVarintBytes = 5;
// One mutation in this many works on the encoded bytes themselves, so that runs move.
constexpr unsigned kEncodedMutationOdds = 10;
// Room a mutation may add to a file: two pages.
constexpr std::size_t kGrowth = 2 * core::page::kPageSize;

bool IsRawFile(std::span<const std::uint8_t> input) {
  return input.size() >= kFileMagic.size() &&
         std::memcmp(input.data(), kFileMagic.data(), kFileMagic.size()) == 0;
}

// Reads a LEB128 number at `pos`; 0 when the input ends first.
std::uint64_t ReadVarint(std::span<const std::uint8_t> in, std::size_t& pos) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < kMaxVarintBytes && pos < in.size(); ++i) {
    const std::uint8_t b = in[pos++];
    v |= std::uint64_t{b & 0x7fu} << (7 * i);
    if ((b & 0x80) == 0) break;
  }
  return v;
}

void WriteVarint(Bytes& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
}

}  // namespace

Bytes DecodeImageInput(std::span<const std::uint8_t> input) {
  if (IsRawFile(input)) {
    return Bytes(input.begin(), input.begin() + std::min(input.size(), kMaxImageBytes));
  }
  Bytes image;
  std::size_t pos = 0;
  while (pos < input.size() && image.size() < kMaxImageBytes) {
    const std::uint64_t skip = ReadVarint(input, pos);
    const std::uint64_t len = ReadVarint(input, pos);
    const std::size_t room = kMaxImageBytes - image.size();
    image.resize(image.size() + static_cast<std::size_t>(std::min<std::uint64_t>(skip, room)), 0);
    const std::size_t take = static_cast<std::size_t>(
        std::min<std::uint64_t>({len, input.size() - pos, kMaxImageBytes - image.size()}));
    image.insert(image.end(), input.begin() + static_cast<std::ptrdiff_t>(pos),
                 input.begin() + static_cast<std::ptrdiff_t>(pos + take));
    pos += take;
  }
  return image;
}

Bytes EncodeSparseImage(std::span<const std::uint8_t> image) {
  Bytes out;
  std::size_t pos = 0;
  while (pos < image.size()) {
    std::size_t start = pos;
    while (start < image.size() && image[start] == 0) ++start;
    // The literal run goes on until kMinZeroRun zeros in a row, or the end.
    std::size_t end = start;
    std::size_t zeros = 0;
    while (end + zeros < image.size() && zeros < kMinZeroRun) {
      if (image[end + zeros] == 0) {
        ++zeros;
      } else {
        end += zeros + 1;
        zeros = 0;
      }
    }
    WriteVarint(out, start - pos);
    WriteVarint(out, end - start);
    out.insert(out.end(), image.begin() + static_cast<std::ptrdiff_t>(start),
               image.begin() + static_cast<std::ptrdiff_t>(end));
    pos = end;
  }
  // An empty run in front keeps an encoding from being taken for a file as it is (one
  // that skips 75 zero bytes and then holds 89 bytes starting "VO" would start "KYVO"),
  // and stands for the empty file.
  if (out.empty() || IsRawFile(out)) out.insert(out.begin(), {0, 0});
  return out;
}

std::size_t MutateImageInput(std::uint8_t* data, std::size_t size, std::size_t maxSize,
                             unsigned int seed, ByteMutator generic) {
  std::minstd_rand rng(seed);
  if (rng() % kEncodedMutationOdds == 0) return generic(data, size, maxSize);
  Bytes image = DecodeImageInput(std::span(data, size));
  const std::size_t used = image.size();
  image.resize(std::min(used + kGrowth, kMaxImageBytes));
  image.resize(
      MutateImage(image.data(), used, image.size(), static_cast<unsigned int>(rng()), generic));
  const Bytes encoded = EncodeSparseImage(image);
  if (encoded.size() > maxSize) return generic(data, size, maxSize);
  std::memcpy(data, encoded.data(), encoded.size());
  return encoded.size();
}

std::size_t CrossOverImageInputs(const std::uint8_t* a, std::size_t aSize, const std::uint8_t* b,
                                 std::size_t bSize, std::uint8_t* out, std::size_t maxOut,
                                 unsigned int seed) {
  const Bytes fileA = DecodeImageInput(std::span(a, aSize));
  const Bytes fileB = DecodeImageInput(std::span(b, bSize));
  Bytes crossed(fileA.size());
  crossed.resize(CrossOverImages(fileA.data(), fileA.size(), fileB.data(), fileB.size(),
                                 crossed.data(), crossed.size(), seed));
  const Bytes encoded = EncodeSparseImage(crossed);
  if (encoded.size() > maxOut) return 0;
  std::memcpy(out, encoded.data(), encoded.size());
  return encoded.size();
}

}  // namespace kyvo::fuzz
