/*
 * Gives tests temporary directories, shell commands, whole-file access, environment overrides,
 * forked children and timed waiting. TempDir and HaveTool work through Run, which hands its text
 * to the shell, so names go through Q first. ScopedEnv changes the environment of the whole
 * process until it is destroyed.
 */
#include "testutil.h"
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace tu {
TempDir::TempDir() {
  const char *base = getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/brastel-test-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back(0);
  // mkdtemp fills in the X's in place, hence the writable copy. On failure path_ stays empty and
  // the destructor removes nothing.
  if (mkdtemp(buf.data())) path_ = buf.data();
}
TempDir::~TempDir() {
  if (!path_.empty() && !getenv("BRASTEL_KEEP_TMP")) Run("rm -rf " + Q(path_));
}

int Run(const std::string &cmd, std::string *out) {
  FILE *p = popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return -1;
  char buf[4096];
  size_t n;
  // Read to the end even without out, so that the command does not stall on a full pipe.
  while ((n = fread(buf, 1, sizeof buf, p)) > 0)
    if (out) out->append(buf, n);
  int st = pclose(p);
  if (st == -1) return -1;
  // Death by signal 9 gives 137, as in a shell.
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

bool HaveTool(const std::string &name) {
  return Run("command -v " + Q(name) + " >/dev/null") == 0;
}

std::vector<uint8_t> ReadFile(const std::string &path) {
  std::vector<uint8_t> v;
  FILE *f = fopen(path.c_str(), "rb");
  if (!f) return v;
  uint8_t buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) v.insert(v.end(), buf, buf + n);
  fclose(f);
  return v;
}

bool WriteFile(const std::string &path, const void *data, size_t len) {
  FILE *f = fopen(path.c_str(), "wb");
  if (!f) return false;
  bool ok = fwrite(data, 1, len, f) == len;
  // fclose flushes, so a late write error shows only here; it runs first so that a short write
  // still closes the file.
  return fclose(f) == 0 && ok;
}

std::string Q(const std::string &s) {
  std::string r = "'";
  for (char c : s) {
    // Closes the quotes, adds an escaped one and reopens: it's becomes 'it'\''s'.
    if (c == '\'') r += "'\\''";
    else r += c;
  }
  return r + "'";
}

ScopedEnv::ScopedEnv(const char *name, const char *value) : name_(name) {
  const char *old = getenv(name);
  // Tells an unset variable from an empty one when restoring.
  had_ = old != nullptr;
  if (old) old_ = old;
  if (value)
    setenv(name, value, 1);
  else
    unsetenv(name);
}

ScopedEnv::~ScopedEnv() {
  if (had_)
    setenv(name_.c_str(), old_.c_str(), 1);
  else
    unsetenv(name_.c_str());
}

int RunInChild(int (*fn)(void *), void *arg, std::string *err) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  // Otherwise the child would inherit unwritten output and could write it a second time.
  fflush(stdout);
  fflush(stderr);
  pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return -1;
  }
  if (pid == 0) {
    close(fds[0]);
    dup2(fds[1], 2);
    close(fds[1]);
    int rc = fn(arg);
    fflush(stderr);
    // Skips the exit handlers and static destructors inherited from the parent.
    _exit(rc & 0xFF);
  }
  // While the parent held this end, its read loop would never see the end of the pipe.
  close(fds[1]);
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) != 0) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (err) err->append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  int st = 0;
  while (waitpid(pid, &st, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

bool WaitUntil(const std::function<bool()> &holds, int deadline_ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(deadline_ms);
  while (!holds()) {
    // The condition may have come true since the last test, so it gets one more.
    if (std::chrono::steady_clock::now() >= end) return holds();
    // Short steps: the watched thread gets the processor, and a passing
    // test loses at most a millisecond.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}
} // namespace tu
