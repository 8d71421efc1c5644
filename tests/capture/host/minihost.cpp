// The smallest host: built against the installed tree with pkg-config, it
// records a few seconds of MPEG-2 program stream to the file it is given.
#include <kzb.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char **argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: minihost SECONDS OUT.mpg\n");
    return 2;
  }
  FILE *f = std::fopen(argv[2], "wb");
  if (!f) return 1;
  if (KZB_OpenTuner(nullptr, KZB_MODE_TV) != 0) return 1;
  KZB_SetCountryCode(44);
  KZB_SelectChannel(0);
  if (KZB_Open() != 0) return 1;
  KZB_SetProperty(KZB_PROP_MUX_TYPE, 1);
  KZB_SetProperty(KZB_PROP_FRAME_LIMIT, std::atoi(argv[1]) * 25);
  if (KZB_StartEncode() != 0) return 1;
  static uint8_t buf[1 << 16];
  int n;
  while ((n = KZB_Record(buf, sizeof buf)) > 0) std::fwrite(buf, 1, size_t(n), f);
  KZB_StopEncode();
  KZB_Close();
  KZB_CloseTuner();
  return std::fclose(f) == 0 && n == 0 ? 0 : 1;
}
