// Registry emulation kept as a tree of folders and small text files.
#include "LIBLINUX/registry.h"
#include "LIBLINUX/lockguard.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_set>
#include <vector>

namespace {

const uint32_t kKeyMagic = 0x4B455921u; // "KEY!"

struct RegKey {
  uint32_t magic = kKeyMagic;
  std::string folder;
};

// Addresses of the opened keys. A key passed in by a caller is looked up here before it is
// dereferenced, so an unknown pointer yields an error instead of a memory access.
struct KeyTable {
  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
  std::unordered_set<const void *> live;
};
// The table is created on the first call and never freed, so keys can still be looked up and
// closed while static objects are being destroyed.
KeyTable &Keys() {
  static KeyTable *t = new KeyTable;
  return *t;
}

// Root keys are fixed numbers, not pointers to a RegKey, so callers must test for them before any
// cast.
const char *RootName(HKEY key) {
  switch (reinterpret_cast<uintptr_t>(key)) {
  case 0x80000000u: return "HKEY_CLASSES_ROOT";
  case 0x80000001u: return "HKEY_CURRENT_USER";
  case 0x80000002u: return "HKEY_LOCAL_MACHINE";
  case 0x80000003u: return "HKEY_USERS";
  case 0x80000004u: return "HKEY_PERFORMANCE_DATA";
  case 0x80000005u: return "HKEY_CURRENT_CONFIG";
  case 0x80000006u: return "HKEY_DYN_DATA";
  default: return nullptr;
  }
}

// Folder of a root key or of an opened key; empty when the key is neither.
std::string BaseFolder(HKEY key) {
  if (const char *root = RootName(key)) return RegistryHome() + "/" + root;
  if (!key) return std::string();
  KeyTable &t = Keys();
  std::string folder;
  // The lock covers both the lookup and the copy of the folder. RegCloseKey erases under this lock
  // before it deletes, so the key cannot be freed halfway through the copy.
  CLockGuard hold(&t.lock);
  if (t.live.count(key)) folder = static_cast<RegKey *>(key)->folder;
  return folder;
}

bool IsDir(const std::string &p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Creates each prefix in turn: "/a/b" makes "/a", then "/a/b". Counting from 1 skips the leading
// slash, which would otherwise give an empty name.
bool MakeDirs(const std::string &p) {
  if (p.empty()) return false;
  for (size_t i = 1; i <= p.size(); ++i) {
    if (i == p.size() || p[i] == '/') {
      std::string part = p.substr(0, i);
      if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
  }
  // EEXIST is also reported when a plain file has that name, so the end of the path is checked to
  // be a folder.
  return IsDir(p);
}

// File of a value inside a key folder; empty for a name that would leave it.
std::string ValueFile(const std::string &folder, LPCSTR name) {
  // A null or empty name stands for the key's unnamed value, kept in the file "@".
  std::string n = (name && *name) ? name : "@";
  if (n == "." || n == ".." || n.find('/') != std::string::npos) return std::string();
  return folder + "/" + n;
}

// Returns null when memory runs out. The key belongs to the caller until RegCloseKey takes it out
// of the table and deletes it.
HKEY NewKey(const std::string &folder) {
  RegKey *k = new (std::nothrow) RegKey;
  if (!k) return nullptr;
  k->folder = folder;
  KeyTable &t = Keys();
  CLockGuard hold(&t.lock);
  t.live.insert(k);
  return static_cast<HKEY>(k);
}

// Appends to *out, so the caller passes an empty string. The shared lock lets readers run together
// but keeps them out while WriteAllLocked holds its exclusive one.
bool ReadAllLocked(const std::string &path, std::string *out) {
  int fd;
  do {
    fd = open(path.c_str(), O_RDONLY);
  } while (fd == -1 && errno == EINTR);
  if (fd == -1) return false;
  while (flock(fd, LOCK_SH) != 0 && errno == EINTR) {
  }
  bool ok = true;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    out->append(buf, static_cast<size_t>(n));
  }
  flock(fd, LOCK_UN);
  close(fd);
  return ok;
}

bool WriteAllLocked(const std::string &path, const std::string &text) {
  int fd;
  do {
    // Opened without O_TRUNC on purpose: the file is emptied only once the exclusive lock is held,
    // or a reader holding the shared lock could see it vanish under it.
    fd = open(path.c_str(), O_WRONLY | O_CREAT, 0644);
  } while (fd == -1 && errno == EINTR);
  if (fd == -1) return false;
  while (flock(fd, LOCK_EX) != 0 && errno == EINTR) {
  }
  bool ok = ftruncate(fd, 0) == 0;
  size_t done = 0;
  while (ok && done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    done += static_cast<size_t>(n);
  }
  flock(fd, LOCK_UN);
  // A delayed write error may surface only at close, so its result counts too.
  if (close(fd) != 0) ok = false;
  return ok;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Parses a value file into its type and bytes.
bool ParseValue(const std::string &text, DWORD *type, std::vector<BYTE> *bytes) {
  // Without a newline, substr receives npos and the whole text becomes the head, with an empty
  // body.
  size_t nl = text.find('\n');
  std::string head = text.substr(0, nl);
  std::string body = nl == std::string::npos ? std::string() : text.substr(nl + 1);
  if (head == "REG_DWORD") {
    char *end = nullptr;
    errno = 0;
    // Base 0 accepts decimal, "0x10" (16) and "010" (8). Text after the number is ignored, which
    // covers the newline written by RegSetValueEx. "-1" wraps to a 64-bit value above 0xFFFFFFFF
    // and is refused.
    unsigned long long v = strtoull(body.c_str(), &end, 0);
    if (end == body.c_str() || errno != 0 || v > 0xFFFFFFFFull) return false;
    DWORD d = static_cast<DWORD>(v);
    *type = REG_DWORD;
    bytes->assign(reinterpret_cast<BYTE *>(&d), reinterpret_cast<BYTE *>(&d) + 4);
    return true;
  }
  if (head == "REG_BINARY") {
    *type = REG_BINARY;
    bytes->clear();
    int hi = -1;
    for (char c : body) {
      int d = HexDigit(c);
      // Characters that are not hex digits are skipped, so bytes may be separated by spaces or
      // newlines: "0a ff" gives 0x0A and 0xFF. A lone last digit is dropped.
      if (d < 0) continue;
      if (hi < 0) {
        hi = d;
      } else {
        bytes->push_back(static_cast<BYTE>(hi * 16 + d));
        hi = -1;
      }
    }
    return true;
  }
  std::string s;
  if (head == "REG_SZ") {
    // The body of a typed text is kept whole, a final newline included, because RegSetValueEx adds
    // none after the text. Only the untyped form below loses one.
    s = body;
  } else {
    s = text;
    if (!s.empty() && s.back() == '\n') s.pop_back();
  }
  // The text ends at its first NUL, then exactly one NUL is added: "abc" yields 4 bytes.
  size_t nul = s.find('\0');
  if (nul != std::string::npos) s.resize(nul);
  *type = REG_SZ;
  bytes->assign(s.begin(), s.end());
  bytes->push_back(0);
  return true;
}

} // namespace

std::string RegistryHome() {
  const char *base = getenv("RAVOTHHOME");
  if (!base || !*base) base = getenv("HOME");
  if (!base || !*base) base = "/tmp";
  std::string h = base;
  while (h.size() > 1 && h.back() == '/') h.pop_back();
  // A base of "/" becomes empty, so the result is "/.corvanthel" without a double slash.
  if (h == "/") h.clear();
  return h + "/.corvanthel";
}

std::string RegistryKeyFolder(HKEY key, LPCSTR subkey) {
  std::string folder = BaseFolder(key);
  if (folder.empty() || !subkey) return folder;
  std::string part;
  for (const char *p = subkey;; ++p) {
    // The final NUL counts as a separator, so the last part is added before the loop ends. Empty
    // and "." parts vanish: "A\.\B/" appends "/A/B". One ".." rejects the entire path.
    if (*p == '\\' || *p == '/' || *p == 0) {
      if (part == "..") return std::string();
      if (!part.empty() && part != ".") folder += "/" + part;
      part.clear();
      if (*p == 0) break;
    } else {
      part += *p;
    }
  }
  return folder;
}

LONG RegOpenKeyEx(HKEY root, LPCSTR subkey, DWORD, DWORD, HKEY *out) {
  if (!out) return ERROR_INVALID_PARAMETER;
  *out = nullptr;
  std::string folder = RegistryKeyFolder(root, subkey);
  // An empty folder means either a bad key or a ".." in the subkey; asking for the base alone
  // tells the two apart.
  if (folder.empty()) return BaseFolder(root).empty() ? ERROR_INVALID_HANDLE : ERROR_FILE_NOT_FOUND;
  if (!IsDir(folder)) return ERROR_FILE_NOT_FOUND;
  HKEY k = NewKey(folder);
  if (!k) return ERROR_FILE_NOT_FOUND;
  *out = k;
  return ERROR_SUCCESS;
}

LONG RegCreateKeyEx(HKEY root, LPCSTR subkey, HKEY *out) {
  if (!out) return ERROR_INVALID_PARAMETER;
  *out = nullptr;
  std::string folder = RegistryKeyFolder(root, subkey);
  if (folder.empty()) return BaseFolder(root).empty() ? ERROR_INVALID_HANDLE : ERROR_ACCESS_DENIED;
  // Folders that already exist are accepted, so this also opens an existing key.
  if (!MakeDirs(folder)) return ERROR_ACCESS_DENIED;
  HKEY k = NewKey(folder);
  if (!k) return ERROR_ACCESS_DENIED;
  *out = k;
  return ERROR_SUCCESS;
}

LONG RegQueryValueEx(HKEY key, LPCSTR name, DWORD *, DWORD *type, BYTE *data, DWORD *size) {
  std::string folder = BaseFolder(key);
  if (folder.empty()) return ERROR_INVALID_HANDLE;
  if (data && !size) return ERROR_INVALID_PARAMETER;
  std::string file = ValueFile(folder, name);
  if (file.empty()) return ERROR_FILE_NOT_FOUND;
  std::string text;
  // An empty file counts as no value. An empty REG_SZ still has its type line, so it is found and
  // yields a single NUL.
  if (!ReadAllLocked(file, &text) || text.empty()) return ERROR_FILE_NOT_FOUND;
  DWORD t = REG_NONE;
  std::vector<BYTE> bytes;
  if (!ParseValue(text, &t, &bytes)) return ERROR_FILE_NOT_FOUND;
  // Set before the size checks, so the caller learns the type even when the answer is
  // ERROR_MORE_DATA.
  if (type) *type = t;
  DWORD need = static_cast<DWORD>(bytes.size());
  if (!size) return ERROR_SUCCESS;
  if (!data) {
    *size = need;
    return ERROR_SUCCESS;
  }
  // "abc" needs 4 bytes: with *size 3 nothing is copied and *size becomes 4, so the caller can
  // retry with a larger buffer.
  if (*size < need) {
    *size = need;
    return ERROR_MORE_DATA;
  }
  if (need) memcpy(data, bytes.data(), need);
  *size = need;
  return ERROR_SUCCESS;
}

LONG RegSetValueEx(HKEY key, LPCSTR name, DWORD, DWORD type, const BYTE *data, DWORD size) {
  std::string folder = BaseFolder(key);
  if (folder.empty()) return ERROR_INVALID_HANDLE;
  if (!data && size) return ERROR_INVALID_PARAMETER;
  std::string file = ValueFile(folder, name);
  if (file.empty()) return ERROR_INVALID_PARAMETER;
  // The folder may have been removed since the key was opened; setting a value does not create it
  // again.
  if (!IsDir(folder)) return ERROR_FILE_NOT_FOUND;
  std::string text;
  char num[32];
  switch (type) {
  case REG_DWORD: {
    if (size < 4) return ERROR_INVALID_PARAMETER;
    DWORD d;
    memcpy(&d, data, 4);
    snprintf(num, sizeof num, "%u\n", static_cast<unsigned>(d));
    text = std::string("REG_DWORD\n") + num;
    break;
  }
  case REG_SZ: {
    const char *s = reinterpret_cast<const char *>(data);
    size_t n = 0;
    while (n < size && s[n]) ++n;
    // Stops at the first NUL or at size, whichever comes first. The NUL is not stored; ParseValue
    // adds it back on reading.
    text = "REG_SZ\n" + std::string(s, n);
    break;
  }
  default: {
    text = "REG_BINARY\n";
    // Every type other than REG_DWORD and REG_SZ is stored as hex and reads back as REG_BINARY.
    // Bytes 0x0A 0xFF become "0aff".
    for (DWORD i = 0; i < size; ++i) {
      snprintf(num, sizeof num, "%02x", data[i]);
      text += num;
    }
    text += "\n";
    break;
  }
  }
  return WriteAllLocked(file, text) ? ERROR_SUCCESS : ERROR_WRITE_FAULT;
}

LONG RegCloseKey(HKEY key) {
  if (RootName(key)) return ERROR_SUCCESS;
  if (!key) return ERROR_INVALID_HANDLE;
  KeyTable &t = Keys();
  bool ok;
  {
    CLockGuard hold(&t.lock);
    // The erase decides who deletes: of two threads closing the same key, only one gets true, and
    // the other returns without touching the memory.
    ok = t.live.erase(key) != 0;
  }
  if (!ok) return ERROR_INVALID_HANDLE;
  delete static_cast<RegKey *>(key);
  return ERROR_SUCCESS;
}
