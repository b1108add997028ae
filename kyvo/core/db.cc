#include "kyvo/core/db.h"

#include <chrono>

namespace kyvo::core {

namespace {

std::int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

Result<std::unique_ptr<DB>> DB::Open(const std::string& path) {
  Result<std::unique_ptr<File>> opened = OpenFile(path);
  if (!opened) return Fail(opened.error());
  std::unique_ptr<DB> db(new DB());
  db->file_ = std::move(*opened);
  File& file = *db->file_;
  file.AttachPool(kPoolCapacity);
  // From here on a failure stops the pool and closes the file before it is returned.
  auto fail = [&file](const Error& err) {
    (void)file.Close();
    return Fail(err);
  };

  Result<std::uint64_t> size = file.Size();
  if (!size) return fail(size.error());
  Result<HeaderPage> header = [&]() -> Result<HeaderPage> {
    if (*size != 0) return file.ReadHeader();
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
