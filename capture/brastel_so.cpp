// Anchor of libbrastel.so: the subsystem archives are linked in whole, and only
// symbols marked BRASTEL_EXPORT leave the library.
#include "platform/export.h"
