#pragma once
// Built-in analog channel tables by country (telephone dialling code).
#include <vector>

#include "capture/kzb.h"

// 1 (North America, 525 lines) or any other code (625-line Europe).
std::vector<TunerChannel> BuildChannelTable(int country, int input_type);
// 1 for the 525-line countries, 0 for the others.
int CountryStandard(int country);
