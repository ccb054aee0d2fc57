#include "server/store/store.h"

namespace morvo::svc {

int64_t histogramWidth(int64_t low, int64_t high, int maxBins) {
  if (high < low) high = low;
  if (maxBins < 1) maxBins = 1;
  for (int64_t scale = 1;; scale *= 10) {
    for (int64_t m : {1, 2, 5}) {
      const int64_t w = m * scale;
      const int64_t first = low >= 0 ? low / w : -((-low + w - 1) / w);
      const int64_t last = high >= 0 ? high / w : -((-high + w - 1) / w);
      if (last - first + 1 <= maxBins) return w;
    }
    if (scale > (int64_t{1} << 58)) return scale * 10;
  }
}

std::string clipUtf8(std::string_view s, std::size_t maxBytes) {
  if (s.size() <= maxBytes) return std::string(s);
  std::size_t n = maxBytes;
  // Back off continuation bytes, then the lead byte of the sequence they belong to.
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return std::string(s.substr(0, n));
}

}  // namespace morvo::svc
