// Test helpers for the `kyvo` tool: running it in-process through `Run` or as the built
// program (with a time limit, so a hang fails the test instead of stalling the suite),
// and reading and patching database files byte by byte.
#ifndef KYVO_TOOLS_KYVO_TESTING_RUN_TOOL_H_
#define KYVO_TOOLS_KYVO_TESTING_RUN_TOOL_H_

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kyvo/core/file/file.h"
#include "tools/kyvo/cli.h"

namespace kyvo::cli::testing {

// What one run of the tool produced.
struct ToolResult {
  int code = -1;
  std::string out;
  std::string err;
  bool timedOut = false;
};

// Runs the tool in-process with `args`, feeding `input` as standard input.
inline ToolResult RunInProcess(const std::vector<std::string>& args,
                               const std::string& input = "") {
  std::istringstream in(input);
  std::ostringstream out;
  std::ostringstream err;
  ToolResult r;
  r.code = Run(args, in, out, err);
  r.out = out.str();
  r.err = err.str();
  return r;
}

inline std::string ReadFileText(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

inline void WriteFileText(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << data;
}

// Runs the built program at `exe` with `args` in directory `dir`, feeding the file
// `stdinPath` (or nothing) as standard input. Kills it (SIGKILL) after `limit`.
inline ToolResult RunProgram(const std::string& exe, const std::vector<std::string>& args,
                             const std::string& dir, const std::string& stdinPath = "",
                             std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const std::string outPath = dir + "/.stdout";
  const std::string errPath = dir + "/.stderr";
  const std::string inPath = stdinPath.empty() ? "/dev/null" : stdinPath;
  // Everything the child needs is built before fork: it only makes system calls.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(exe.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int in = open(inPath.c_str(), O_RDONLY);
    const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || err < 0 || chdir(dir.c_str()) != 0) _exit(127);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    execv(exe.c_str(), argv.data());
    _exit(127);
  }
  ToolResult r;
  if (pid < 0) return r;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (true) {
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      r.timedOut = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (WIFEXITED(status))
    r.code = WEXITSTATUS(status);
  else if (WIFSIGNALED(status))
    r.code = 128 + WTERMSIG(status);
  r.out = ReadFileText(outPath);
  r.err = ReadFileText(errPath);
  return r;
}

// Reads `len` bytes at `offset` of file `path`.
inline std::vector<std::uint8_t> ReadBytes(const std::string& path, std::uint64_t offset,
                                           std::size_t len) {
  std::vector<std::uint8_t> b(len);
  std::ifstream f(path, std::ios::binary);
  f.seekg(static_cast<std::streamoff>(offset));
  f.read(reinterpret_cast<char*>(b.data()), static_cast<std::streamsize>(len));
  return b;
}

// Overwrites the bytes at `offset` of file `path`.
inline void WriteBytes(const std::string& path, std::uint64_t offset,
                       const std::vector<std::uint8_t>& b) {
  std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
  f.seekp(static_cast<std::streamoff>(offset));
  f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// The file offset of byte `off` of page `id`.
inline std::uint64_t At(core::page::PageID id, std::size_t off) {
  return core::PageOffset(id) + off;
}

}  // namespace kyvo::cli::testing

#endif  // KYVO_TOOLS_KYVO_TESTING_RUN_TOOL_H_
