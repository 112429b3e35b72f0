/*
 * Labels the connected pieces of a mask with a flood fill that keeps its own stack, so a large
 * piece cannot exhaust the call stack. The raster scan finds a piece, the fill totals it, and a
 * final sort orders the centres.
 */
#include "hosts/gimp/SelectionBlobs.h"

#include <algorithm>

namespace redeye::hosts {

std::vector<BlobCentre> SelectionBlobCentres(const std::vector<uint8_t>& mask, int32_t width, int32_t height) {
  std::vector<BlobCentre> blobs;
  std::vector<uint8_t> seen(mask.size(), 0);
  std::vector<int64_t> pending;
  for (int64_t start = 0; start < static_cast<int64_t>(mask.size()); ++start) {
    if (!mask[start] || seen[start]) continue;
    // Flood the piece from its first pixel, summing the weighted positions.
    double weight = 0.0, sumColumn = 0.0, sumRow = 0.0;
    int64_t count = 0;
    // Marked when queued, not when taken off, so a pixel reached from several neighbours is
    // counted once.
    seen[start] = 1;
    pending.assign(1, start);
    while (!pending.empty()) {
      const int64_t at = pending.back();
      pending.pop_back();
      const int32_t column = static_cast<int32_t>(at % width), row = static_cast<int32_t>(at / width);
      weight += mask[at];
      sumColumn += mask[at] * (column + 0.5);
      sumRow += mask[at] * (row + 0.5);
      ++count;
      for (int32_t dy = -1; dy <= 1; ++dy)
        for (int32_t dx = -1; dx <= 1; ++dx) {
          const int32_t x = column + dx, y = row + dy;
          // Checked before indexing: x = -1 would otherwise land on the end of the row above.
          if (x < 0 || y < 0 || x >= width || y >= height) continue;
          const int64_t next = static_cast<int64_t>(y) * width + x;
          if (mask[next] && !seen[next]) {
            seen[next] = 1;
            pending.push_back(next);
          }
        }
    }
    // The weight is above zero here, as only nonzero pixels are queued.
    blobs.push_back({sumColumn / weight, sumRow / weight, count});
  }
  std::sort(blobs.begin(), blobs.end(), [](const BlobCentre& a, const BlobCentre& b) {
    return a.column != b.column ? a.column < b.column : a.row < b.row;
  });
  return blobs;
}

}  // namespace redeye::hosts
