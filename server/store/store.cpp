/*
 * Lays out the histogram the results page draws, maps client reasons to a fixed set, and cuts
 * stored text on UTF-8 boundaries; histogramLayout() builds on histogramWidth().
 */
#include "server/store/store.h"

#include <algorithm>

namespace morvo::svc {

int64_t histogramWidth(int64_t low, int64_t high, int maxBins) {
  if (high < low) high = low;
  if (maxBins < 1) maxBins = 1;
  // Widths run 1, 2, 5, 10, 20, 50 and so on. For 0 to 99 with 10 bins, the widths 1, 2 and 5 need
  // 100, 50 and 20 bins, so 10 is returned.
  for (int64_t scale = 1;; scale *= 10) {
    for (int64_t m : {1, 2, 5}) {
      const int64_t w = m * scale;
      // Floor division, so -1 falls in bin -1 with width 5, not bin 0.
      const int64_t first = low >= 0 ? low / w : -((-low + w - 1) / w);
      const int64_t last = high >= 0 ? high / w : -((-high + w - 1) / w);
      if (last - first + 1 <= maxBins) return w;
    }
    // Stops the search before scale*10 can overflow, and returns that width.
    if (scale > (int64_t{1} << 58)) return scale * 10;
  }
}

HistogramLayout histogramLayout(int64_t low, int64_t high, int maxBins, int minBins) {
  if (low < 0) low = 0;
  if (high < low) high = low;
  minBins = std::clamp(minBins, 1, std::max(1, maxBins));
  HistogramLayout l;
  // The smallest round width above high/50: histogramWidth(0, v - 1, 1) is the least >= v.
  const int64_t floorWidth = high >= 50 ? histogramWidth(0, high / 50 - 1, 1) : 1;
  l.width = std::max(histogramWidth(low, high, maxBins), floorWidth);
  l.first = low / l.width * l.width;
  l.bins = (high / l.width * l.width - l.first) / l.width + 1;
  if (l.bins < minBins) {
    // Half the missing bins go below, never under 0. A single estimate of 3 with 8 bins of width 1
    // moves first from 3 to 0, and the bins cover 0 to 7.
    const int64_t below = std::min((minBins - l.bins) / 2, l.first / l.width);
    l.first -= below * l.width;
    l.bins = minBins;
  }
  return l;
}

std::string storedClientReason(std::string_view reason) {
  for (std::string_view known : {"limit_detected", "done", "client_interrupt", "lost_server"})
    if (reason == known) return std::string(known);
  return "other";
}

std::string clipUtf8(std::string_view s, std::size_t maxBytes) {
  if (s.size() <= maxBytes) return std::string(s);
  std::size_t n = maxBytes;
  // Back off continuation bytes, then the lead byte of the sequence they belong to.
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return std::string(s.substr(0, n));
}

}  // namespace morvo::svc
