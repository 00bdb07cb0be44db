// The frame buffer as the run command makes it, from bytes per pixel: the host kit's host frame.
#pragma once

#include "hostkit.h"

namespace vhost {

class HostFrame : public hostkit::HostFrame {
public:
    HostFrame(int width, int height, int bytesPerPixel)
        : hostkit::HostFrame(static_cast<uint32_t>(width), static_cast<uint32_t>(height),
                             bytesPerPixel == 4 ? FF_DEPTH_32 : FF_DEPTH_24) {}
};

}  // namespace vhost
