// The closing summary: frames, blobs per frame, distinct identifiers and the plugin's time per frame.
#pragma once

#include <cstdio>
#include <set>
#include <string>
#include <vector>

namespace vhost {

class Summary {
public:
    void addFrame(size_t blobs, const std::vector<float>& ids, double processSeconds);
    void print(std::FILE* to, const std::vector<std::string>& files) const;

private:
    std::vector<size_t> blobsPerFrame_;
    std::vector<double> processSeconds_;
    std::set<float> ids_;
};

}  // namespace vhost
