// libFuzzer target: the virtual allocation table reader on a file entry
// sector, and the table on its own.
#include "disc/lnvatreader.h"

#include <cstdlib>

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  setenv("NODP", "1", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  LnVatReader vat;
  if (vat.ParseFileEntry(data, size)) {
    volatile int64_t sum = 0;
    for (uint32_t k = 0; k <= vat.EntryCount(); k++) sum += vat.GetVatEntry(k);
    (void)sum;
  }
  LnVatReader table;
  table.ParseVat(data, size);
  table.GetVatEntry(0);
  return 0;
}
