// Resident memory of this process, for the benchmark programs (Linux /proc).
#pragma once

#include <cstdint>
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
