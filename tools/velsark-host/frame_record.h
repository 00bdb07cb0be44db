// What one processed frame published: its number, its time and every output spread by index.
#pragma once

#include <string>
#include <vector>

namespace vhost {

struct FrameRecord {
    long number = 0;
    double timestamp = 0.0;  // seconds from the first frame
    std::vector<std::vector<float>> outputs;
};

// The index of the output with this name, or -1.
inline int outputIndex(const std::vector<std::string>& names, const std::string& name) {
    for (size_t i = 0; i < names.size(); ++i)
        if (names[i] == name) return static_cast<int>(i);
    return -1;
}

}  // namespace vhost
