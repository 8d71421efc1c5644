/*
 * Builds the analog channel list of a country, each entry a name and a video carrier in kHz worked
 * out from a band's first carrier and a fixed step. BuildChannelTable chooses the bands by country
 * and input type and appends them through Add, so an entry's index follows the order of the loops,
 * not its frequency. The assertions stop the build if a record that crosses the library boundary
 * changes its layout.
 */
#include "capture/channels.h"

#include <cstddef>
#include <cstdio>
#include <cstring>

namespace {
void Add(std::vector<TunerChannel> *t, const char *prefix, int number, uint32_t khz) {
  TunerChannel c;
  // Clears FineOffset and Flags, which nothing below sets, and the tail of the name.
  std::memset(&c, 0, sizeof c);
  std::snprintf(c.Name, sizeof c.Name, "%s%d", prefix, number);
  c.Frequency = khz;
  t->push_back(c);
}
} // namespace

static_assert(sizeof(TunerChannel) == 28, "TunerChannel is 28 bytes");
static_assert(sizeof(DriverID) == 24, "DriverID is six words");
static_assert(sizeof(DVBChannelInfo) == 528, "DVBChannelInfo layout");
static_assert(offsetof(DVBChannelInfo, ServiceName) == 16, "DVBChannelInfo layout");
static_assert(offsetof(DVBChannelInfo, ProviderName) == 272, "DVBChannelInfo layout");
static_assert(sizeof(DVBAudioSelection) == 4, "DVBAudioSelection layout");

int CountryStandard(int country) { return country == 1 ? 1 : 0; }

std::vector<TunerChannel> BuildChannelTable(int country, int input_type) {
  std::vector<TunerChannel> t;
  if (country == 1) {
    if (input_type == 1) {
      // Cable: the broadcast low band, then the cable channels above it.
      for (int n = 2; n <= 4; ++n) Add(&t, "CATV", n, 55250 + 6000 * (n - 2));
      // Channel 4 lies at 67250 and channel 5 at 77250, more than one step of 6000, so a new loop
      // starts here.
      for (int n = 5; n <= 6; ++n) Add(&t, "CATV", n, 77250 + 6000 * (n - 5));
      for (int n = 7; n <= 13; ++n) Add(&t, "CATV", n, 175250 + 6000 * (n - 7));
      for (int n = 14; n <= 22; ++n) Add(&t, "CATV", n, 121250 + 6000 * (n - 14));
      for (int n = 23; n <= 94; ++n) Add(&t, "CATV", n, 217250 + 6000 * (n - 23));
    } else {
      for (int n = 2; n <= 4; ++n) Add(&t, "CH", n, 55250 + 6000 * (n - 2));
      for (int n = 5; n <= 6; ++n) Add(&t, "CH", n, 77250 + 6000 * (n - 5));
      for (int n = 7; n <= 13; ++n) Add(&t, "CH", n, 175250 + 6000 * (n - 7));
      for (int n = 14; n <= 69; ++n) Add(&t, "CH", n, 471250 + 6000 * (n - 14));
    }
    return t;
  }
  Add(&t, "E", 2, 48250);
  Add(&t, "E", 3, 55250);
  Add(&t, "E", 4, 62250);
  for (int n = 5; n <= 12; ++n) Add(&t, "E", n, 175250 + 7000 * (n - 5));
  // S1 to S10 end at 168250, below E5; S11 starts again at 231250, one step above E12.
  if (input_type == 1)
    for (int n = 1; n <= 41; ++n) Add(&t, "S", n, (n <= 10 ? 105250 : 231250) + 7000 * (n <= 10 ? n - 1 : n - 11));
  for (int n = 21; n <= 69; ++n) Add(&t, "CH", n, 471250 + 8000 * (n - 21));
  return t;
}
