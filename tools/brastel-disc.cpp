// brastel-disc: what is on a disc. The disc type and the volume names, and
// where a file lies (start block and size in bytes), read from a drive or
// from an image served by the simulated drive.
// Images of whole DVDs pass 2 GB, also on the i386 build.
#define _FILE_OFFSET_BITS 64
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "disc/lncdrom.h"
#include "tests/support/mmcdrive.h"
#include "tests/support/mmcdrive_install.h"

namespace {
void Usage() {
  std::fprintf(stderr, "usage: brastel-disc [--device DEV | --image IMG] [--info] [--find PATH]\n"
                       "  --device DEV  the drive to read (default /dev/sr0)\n"
                       "  --image IMG   an ISO 9660 or UDF image, served as a DVD-ROM drive would\n"
                       "  --info        the disc type and the volume name (the default)\n"
                       "  --find PATH   the start block and size in bytes of a file on the disc\n");
}

// A value without a case falls to the default text, so main can pass whatever GetDiscType returns
// and print the number beside it.
const char *TypeName(int t) {
  switch (t) {
  case DISC_TYPE_DVD: return "DVD-Video";
  case DISC_TYPE_VCD: return "Video CD or Super Video CD";
  case DISC_TYPE_CDDA: return "audio CD";
  case DISC_TYPE_DATA: return "data disc";
  case DISC_TYPE_VR: return "DVD-VR";
  case DISC_TYPE_FOLDER_DVD: return "folder with video_ts";
  case DISC_TYPE_FOLDER_VR: return "folder with dvd_rtav";
  case DISC_TYPE_DVD_UNFINALIZE: return "unfinalised DVD-R/RW with DVD-Video";
  case DISC_TYPE_DVD_UNFINALIZE_DVDPR: return "unfinalised DVD+R";
  case DISC_TYPE_BLANK: return "blank DVD";
  case DISC_TYPE_NO_DISC: return "no disc";
  default: return "not recognised";
  }
}

// Reads at most n bytes and stops early at a zero byte, so a fixed-width field that fills its
// whole width needs no terminator. Padding blanks are then dropped: "MOVIE   " gives "MOVIE", and
// a field of blanks gives an empty string, which main uses to leave out the volume set line.
std::string Trim(const char *s, size_t n) {
  std::string t(s, strnlen(s, n));
  while (!t.empty() && (t.back() == ' ' || t.back() == 0)) t.pop_back();
  return t;
}

// An image is recognised by its volume descriptors, not by its name.
bool LooksLikeDiscImage(const std::string &path, std::string *why) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) {
    *why = "cannot open " + path + ": " + strerror(errno);
    return false;
  }
  struct stat st;
  // Opening a folder read-only succeeds too, so the kind of file is checked on the open descriptor
  // before any block is read.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    *why = path + " is not a regular file";
    return false;
  }
  bool ok = false;
  char s[2048];
  // Blocks are 2048 bytes, so k = 16 reads at byte 32768 and k = 31 at byte 63488. A short read
  // means the file ends there, and ok stays false.
  for (int k = 16; k < 32 && !ok; k++) {
    if (pread(fd, s, sizeof s, off_t(k) * 2048) != ssize_t(sizeof s)) break;
    // The identifier follows the descriptor's one-byte type. CD001 counts at block 16 alone, while
    // the prefix NSR0 matches both NSR02 and NSR03 at any block tried.
    ok = (k == 16 && memcmp(s + 1, "CD001", 5) == 0) || memcmp(s + 1, "NSR0", 4) == 0;
  }
  ::close(fd);
  if (!ok) *why = path + " is not an ISO 9660 or UDF image (no volume descriptors at block 16)";
  return ok;
}
} // namespace

int main(int argc, char **argv) {
  std::string device = "/dev/sr0", image, find;
  bool info = false;
  for (int i = 1; i < argc; i++) {
    const std::string a = argv[i];
    // Takes the next argument and moves i past it, so the loop does not read the value as an
    // option. An empty value is refused, which lets image.empty() and find.empty() mean "not
    // given" further down.
    auto value = [&](std::string *out) {
      if (i + 1 >= argc || !argv[i + 1][0]) return false;
      *out = argv[++i];
      return true;
    };
    if (a == "--device" || a == "-d") {
      if (!value(&device)) return Usage(), 2;
    } else if (a == "--image" || a == "-i") {
      if (!value(&image)) return Usage(), 2;
    } else if (a == "--find" || a == "-f") {
      if (!value(&find)) return Usage(), 2;
    } else if (a == "--info") {
      info = true;
    } else if (a == "-h" || a == "--help") {
      Usage();
      return 0;
    } else {
      std::fprintf(stderr, "Error: unknown argument %s\n", a.c_str());
      Usage();
      return 2;
    }
  }
  if (find.empty()) info = true;
  if (device.size() > 31) {
    std::fprintf(stderr, "Error: device path too long (at most 31 characters): %s\n", device.c_str());
    return 1;
  }

  // Locals are destroyed in reverse order: cd first, then install, then the drive that install was
  // built on. Keep sim declared before install. Both stay null when a real device is read.
  std::unique_ptr<tu::MmcDrive> sim;
  std::unique_ptr<tu::MmcDriveInstall> install;
  if (!image.empty()) {
    std::string why;
    if (!LooksLikeDiscImage(image, &why)) {
      std::fprintf(stderr, "Error: %s\n", why.c_str());
      return 1;
    }
    sim.reset(new tu::MmcDrive(image));
    if (!sim->ok()) {
      std::fprintf(stderr, "Error: cannot open %s\n", image.c_str());
      return 1;
    }
    // This has to come before cd is constructed, since from here on device names the simulated
    // drive's path.
    install.reset(new tu::MmcDriveInstall(*sim));
    device = sim->path;
  }
  // The drive object takes its device from the environment; a mount folder
  // there would put it in folder mode.
  unsetenv("CDROMFOLDER");
  setenv("CDROMDEVICE", device.c_str(), 1);
  // The final 0 keeps a NODP value the user has already set, whereas CDROMDEVICE is overwritten.
  setenv("NODP", "1", 0);
  LnCdrom cd;
  if (cd.GetMode() != 1) {
    std::fprintf(stderr, "Error: cannot open %s as a drive (missing, no permission, or no MMC answer)\n",
                 image.empty() ? device.c_str() : image.c_str());
    return 1;
  }
  int status = 0;
  if (info) {
    const int type = cd.GetDiscType("/");
    std::printf("type: %d (%s)\n", type, TypeName(type));
    // The first 32 bytes take the volume name and the next 128 the volume set name: 32 + 128 =
    // 160, plus one closing zero.
    char name[161] = {};
    char date[17] = {};
    if (cd.GetVolumeInfo(nullptr, name, sizeof name, nullptr, nullptr, nullptr, date, sizeof date)) {
      std::printf("volume: %s\n", Trim(name, 32).c_str());
      const std::string set = Trim(name + 32, 128);
      if (!set.empty()) std::printf("volume set: %s\n", set.c_str());
    } else if (type != DISC_TYPE_NO_DISC && type != DISC_TYPE_BLANK) {
      std::printf("volume: (none readable)\n");
    }
  }
  if (!find.empty()) {
    int32_t start = 0, size = 0;
    if (!cd.FindFile(find.c_str(), &start, &size)) {
      std::fprintf(stderr, "Error: %s not found on the disc\n", find.c_str());
      // The failure is kept in status, so with --info the disc type already printed still stands
      // and just the exit code changes.
      status = 1;
    } else if (start == -1) {
      std::printf("%s: folder\n", find.c_str());
    } else {
      std::printf("%s: start %d size %d\n", find.c_str(), start, size);
    }
  }
  return status;
}
