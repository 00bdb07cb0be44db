// The blob as it lies on the screen, from the plugin's measures: centre, axes and direction in the
// picture's own pixels, shared by every output that draws or sends blobs (TUIO, overlays, tables).
#pragma once

namespace hostkit {

// One blob's values as the plugin publishes them ("X", "Y", "Width", "Height", "Orientation",
// "Area"), in either "Scaled Values" mode.
struct PluginBlob {
    float x, y, width, height, orientation, area;
};

struct ScreenBlob {
    double x, y;          // centre, normalised 0..1, origin top left, y down (TUIO's convention)
    double angle;         // major axis direction in radians, [0, π), clockwise on screen from the x axis
    double major, minor;  // full axis lengths (4σ) in pixels
    double area;          // fraction of the frame
    bool finite;          // false when the axes or the angle cannot be formed (Width, Height or
                          // Orientation not finite); angle, major and minor are then NaN
};

// x is the centre's column / frameWidth and y its row counted from the top / frameHeight, columns
// and rows counted from 0 as the plugin counts them. The axes and the angle come from the blob's
// covariance rebuilt from Width, Height and Orientation and scaled to pixels, so that with "Scaled
// Values" on they are those of the blob on screen, not of its image in the stretched unit square.
ScreenBlob toScreen(const PluginBlob& blob, bool scaledValues, int frameWidth, int frameHeight);

}  // namespace hostkit
