#pragma once
// Helpers shared by the tests: temporary folders, running outside judges,
// reading and writing files.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tu {
// A fresh folder under $TMPDIR (or /tmp), removed with its contents at exit
// of the object.
class TempDir {
public:
  TempDir();
  ~TempDir();
  const std::string &path() const { return path_; }
  std::string file(const std::string &name) const { return path_ + "/" + name; }

private:
  std::string path_;
};

// Runs a shell command; returns its exit status (-1 when it could not run)
// and appends what it printed on stdout and stderr to *out when given.
int Run(const std::string &cmd, std::string *out = nullptr);
// True when the program is on PATH. Tests that need a judge call
// RequireTool, which fails the test (never skips it) when it is missing.
bool HaveTool(const std::string &name);
#define REQUIRE_TOOL(name) ASSERT_TRUE(::tu::HaveTool(name)) << "judge missing: " << (name)

std::vector<uint8_t> ReadFile(const std::string &path);
bool WriteFile(const std::string &path, const void *data, size_t len);
// Shell-quotes one argument.
std::string Q(const std::string &s);

// Sets (value non-null) or unsets an environment variable for the life of
// the object, then puts the old state back.
class ScopedEnv {
public:
  ScopedEnv(const char *name, const char *value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv &) = delete;
  ScopedEnv &operator=(const ScopedEnv &) = delete;

private:
  std::string name_, old_;
  bool had_;
};

// A private registry tree: RAVOTHHOME points at a fresh TempDir while the
// object lives, so tests never touch the real home folder.
class ScopedRegistryHome {
public:
  ScopedRegistryHome() : env_("RAVOTHHOME", dir_.path().c_str()) {}
  const std::string &path() const { return dir_.path(); }
  // The tree's folder: path() + "/.corvanthel".
  std::string tree() const { return dir_.path() + "/.corvanthel"; }

private:
  TempDir dir_;
  ScopedEnv env_;
};

// Watches a condition (a counter, a queue depth, a waiter count) until it
// holds or the deadline passes, measured on the monotonic clock; returns
// whether it held. The deadline only bounds a failing test: a passing one
// returns as soon as the condition holds, so it can be generous.
bool WaitUntil(const std::function<bool()> &holds, int deadline_ms = 30000);

// How much slower this build runs than a plain one. An upper bound on wall
// time that stands for "quickly" (not a deadline the code keeps) is scaled
// by it, so the sanitizer builds check the same thing without failing on
// their own speed.
constexpr double kBuildSlowdown =
#if defined(__SANITIZE_THREAD__)
    10.0;
#elif defined(__SANITIZE_ADDRESS__)
    4.0;
#else
    1.0;
#endif

// Runs fn in a forked child whose standard error goes to *err (when given);
// returns the child's exit status (fn's result), or -1 when it could not run
// or was killed. Only async-signal-safe work should follow a fork in a
// threaded parent; call this before starting threads.
int RunInChild(int (*fn)(void *), void *arg, std::string *err = nullptr);
} // namespace tu
