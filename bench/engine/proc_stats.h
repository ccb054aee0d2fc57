// Resident memory of this process, for the benchmark programs (Linux /proc; on Windows the
// working set, which Wine takes from the same /proc figure).
#pragma once

#include <cstdint>

#ifdef _WIN32
#include <windows.h>  // first: psapi.h builds on its types
#include <psapi.h>

inline int64_t residentKiB() {
  PROCESS_MEMORY_COUNTERS pmc{};
  if (!GetProcessMemoryInfo(GetCurrentProcess(), &pmc, sizeof pmc)) return -1;
  return static_cast<int64_t>(pmc.WorkingSetSize / 1024);
}
#else
#include <fstream>
#include <string>

inline int64_t residentKiB() {
  std::ifstream in("/proc/self/status");
  std::string key;
  while (in >> key) {
    if (key == "VmRSS:") {
      int64_t kb = 0;
      in >> kb;
      return kb;
    }
    std::string rest;
    std::getline(in, rest);
  }
  return -1;
}
#endif
