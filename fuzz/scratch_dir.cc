/*
 * Makes one temporary directory per process on first request and keeps it in a function-local
 * static owner, whose destructor deletes the whole tree when the process exits normally. File,
 * Clear and Write then work only on paths inside that directory.
 */
#include "fuzz/scratch_dir.h"

#include <errno.h>
#include <stdlib.h>

#include <fstream>
#include <memory>
#include <system_error>

namespace kyvo::fuzz {

// Owns the process's directory; its static instance removes it at exit.
struct ScratchDirOwner {
  std::unique_ptr<ScratchDir> dir;
  // remove_all reports through `ec` instead of throwing, so an error while exiting is ignored.
  ~ScratchDirOwner() {
    if (!dir) return;
    std::error_code ec;
    std::filesystem::remove_all(dir->path(), ec);
    dir.reset();
  }
};

namespace {

std::string TempRoot() {
  const char* tmp = std::getenv("TMPDIR");
  std::string root = (tmp != nullptr && *tmp != '\0') ? tmp : "/tmp";
  // An empty TMPDIR falls back to /tmp, so root has a last character to check; for example
  // "/var/tmp" becomes "/var/tmp/".
  if (root.back() != '/') root.push_back('/');
  return root;
}

}  // namespace

ScratchDir::~ScratchDir() = default;

Result<ScratchDir*> ScratchDir::ForProcess() {
  static ScratchDirOwner owner;
  if (owner.dir) return owner.dir.get();
  std::string templ = TempRoot() + "kyvo_fuzz_XXXXXX";
  // mkdtemp replaces the trailing X's in place, so on success templ holds the new directory's
  // path; on failure errno gives the reason.
  if (::mkdtemp(templ.data()) == nullptr) {
    return Fail(Error::Wrap("scratch directory " + templ + ": ", Error::FromErrno(errno)));
  }
  owner.dir.reset(new ScratchDir(templ));
  return owner.dir.get();
}

std::string ScratchDir::File(std::string_view name) const { return (path_ / name).string(); }

Status ScratchDir::Clear(std::string_view stem) const {
  std::error_code ec;
  // The error_code overloads keep iteration from throwing. Any error ends the loop and is reported
  // below with the directory's path.
  for (std::filesystem::directory_iterator it(path_, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->path().filename().string().starts_with(stem)) continue;
    std::filesystem::remove_all(it->path(), ec);
    if (ec) break;
  }
  if (ec) return Fail("clearing " + path_.string() + ": " + ec.message());
  return {};
}

Result<std::string> ScratchDir::Write(std::string_view name,
                                      std::span<const std::uint8_t> bytes) const {
  const std::string path = File(name);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  out.close();
  // The stream is closed first, so a failed flush shows in its state as well as a failed open or
  // write.
  if (!out) return Fail("writing " + path + " failed");
  return path;
}

}  // namespace kyvo::fuzz
