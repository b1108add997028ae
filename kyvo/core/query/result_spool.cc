#include "kyvo/core/query/result_spool.h"

#include <algorithm>
#include <utility>

namespace kyvo::core {
namespace {

// What one held row costs beyond its bytes: the vector entry and the allocator's
// bookkeeping.
constexpr std::size_t kRowOverhead = 48;
// The read buffer of a run, at most the memory budget.
constexpr std::size_t kReadBuffer = std::size_t{1} << 20;

}  // namespace

Status ResultSpool::Append(std::span<const std::uint8_t> image) {
  memory_.emplace_back(image.begin(), image.end());
  held_ += image.size() + kRowOverhead;
  ++rows_;
  if (held_ <= budget_) return {};
  if (!file_) {
    Result<std::unique_ptr<SpillFile>> made = SpillFile::Create();
    if (!made) return Fail(made.error());
    file_ = std::move(*made);
  }
  Status st = file_->AppendRun(memory_);
  memory_.clear();
  memory_.shrink_to_fit();
  held_ = 0;
  return st;
}

Result<bool> ResultSpool::Next(Bytes* out) {
  while (file_ && run_ < file_->Runs()) {
    if (!reader_) reader_.emplace(*file_, run_, std::clamp<std::size_t>(budget_, 4096, kReadBuffer));
    Result<bool> got = reader_->Next(out);
    if (!got) return Fail(got.error());
    if (*got) return true;
    reader_.reset();
    ++run_;
  }
  if (next_ >= memory_.size()) return false;
  *out = std::move(memory_[next_++]);
  return true;
}

}  // namespace kyvo::core
