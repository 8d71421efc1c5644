#pragma once
// Symbols that libbrastel.so (or libquorvel.so) hands to its host; everything
// else stays hidden behind -fvisibility=hidden.
#define BRASTEL_EXPORT __attribute__((visibility("default")))
// Test-only hooks: reachable from the static libraries, never exported.
#define BRASTEL_INTERNAL __attribute__((visibility("hidden")))
