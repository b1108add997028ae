#include "kyvo/core/db.h"

#include <chrono>
#include <optional>
#include <sstream>

namespace kyvo::core {

namespace {

std::int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The header of a non-empty file of `size` bytes, checked with CheckHeader.
Result<HeaderPage> ReadExistingHeader(File& file, std::uint64_t size) {
  if (size < kHeaderPageSize) {
    std::ostringstream msg;
    msg << ErrNotDatabase.message() << ": the file is " << size << " bytes, shorter than its "
        << kHeaderPageSize << "-byte header";
    return Fail(Error::Define(ErrNotDatabase.id(), msg.str()));
  }
  Result<HeaderPage> h = file.ReadHeader();
  if (!h) return h;
  if (Status st = CheckHeader(*h); !st) return Fail(st.error());
  return h;
}

}  // namespace

Result<std::unique_ptr<DB>> DB::Open(const std::string& path) {
  Result<std::unique_ptr<File>> opened = OpenFile(path);
  if (!opened) return Fail(opened.error());
  std::unique_ptr<DB> db(new DB());
  db->file_ = std::move(*opened);
  File& file = *db->file_;
  // From here on a failure closes the file (stopping the pool once it runs) before it is
  // returned.
  auto fail = [&file](const Error& err) {
    (void)file.Close();
    return Fail(err);
  };

  // The header of an existing file is read and checked before the pool starts or anything
  // is written, so a file that is not a kyvo database is left as it was.
  Result<std::uint64_t> size = file.Size();
  if (!size) return fail(size.error());
  std::optional<HeaderPage> existing;
  if (*size != 0) {
    Result<HeaderPage> read = ReadExistingHeader(file, *size);
    if (!read) return fail(read.error());
    existing = *read;
  }

  file.AttachPool(kPoolCapacity);
  Result<HeaderPage> header = [&]() -> Result<HeaderPage> {
    if (existing) return *existing;
    Result<HeaderPage> fresh = newHeader(kDescription);
    if (!fresh) return fresh;
    if (Status st = file.WriteHeader(*fresh); !st) return Fail(st.error());
    return fresh;
  }();
  if (!header) return fail(header.error());
  db->header_ = std::make_unique<HeaderPage>(*header);
  HeaderPage& h = *db->header_;

  db->handle_ = BindHandleDb(file, h);
  db->tables_ = std::make_unique<TablePage>(db->handle_);
  bool madeDirectory = false;
  if (h.TablePage == 0) {
    page::PageID id = h.newPage();
    // A damaged header may name a page the allocator never hands out.
    if (id < kFirstAllocatedPage) id = db->handle_.NewPage();
    h.TablePage = id;
    db->tables_->InitHeader(id);
    madeDirectory = true;
  }
  db->tables_->Init(h.TablePage);
  if (madeDirectory) {
    if (Status st = file.WriteHeader(h); !st) return fail(st.error());
  }
  return db;
}

Table* DB::FindTable(std::string_view name) const { return tables_->Find(name); }

Result<Table*> DB::CreateTable(std::string_view name,
                               const std::vector<types::FieldInfo>& columns) {
  Result<Table*> t = tables_->Create(name, columns);
  if (!t) return t;
  ++header_->TableCount;
  (void)file_->WriteHeader(*header_);
  updateTime();
  return t;
}

void DB::updateTime() {
  header_->ModifyTime = NowNanos();
  (void)file_->WriteHeader(*header_);
}

Status DB::Close() { return file_->Close(); }

}  // namespace kyvo::core
