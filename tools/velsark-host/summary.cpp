// Order statistics of the run. The time is that of the process-frame call alone: conversions, reading
// the spreads and writing files are the host's, not the plugin's.
#include "summary.h"

#include <algorithm>
#include <cmath>

namespace vhost {
namespace {

// The value at quantile q of a sorted list (nearest rank).
template <typename T>
T quantile(const std::vector<T>& sorted, double q) {
    if (sorted.empty()) return T{};
    const size_t rank = static_cast<size_t>(std::ceil(q * static_cast<double>(sorted.size())));
    return sorted[std::min(sorted.size() - 1, rank == 0 ? 0 : rank - 1)];
}

}  // namespace

void Summary::addFrame(size_t blobs, const std::vector<float>& ids, double processSeconds) {
    blobsPerFrame_.push_back(blobs);
    processSeconds_.push_back(processSeconds);
    for (float id : ids)
        if (!std::isnan(id)) ids_.insert(id);
}

void Summary::print(std::FILE* to, const std::vector<std::string>& files) const {
    auto blobs = blobsPerFrame_;
    auto times = processSeconds_;
    std::sort(blobs.begin(), blobs.end());
    std::sort(times.begin(), times.end());
    std::fprintf(to, "frames:                %zu\n", blobs.size());
    if (!blobs.empty())
        std::fprintf(to, "blobs per frame:       min %zu, median %zu, max %zu\n", blobs.front(), quantile(blobs, 0.5), blobs.back());
    std::fprintf(to, "distinct identifiers:  %zu\n", ids_.size());
    if (!times.empty())
        std::fprintf(to, "plugin time per frame: median %.3f ms, 95th percentile %.3f ms\n", 1e3 * quantile(times, 0.5),
                     1e3 * quantile(times, 0.95));
    for (const auto& file : files) std::fprintf(to, "wrote %s\n", file.c_str());
}

}  // namespace vhost
