// Draws docs/conventions.png: a frame of the built-in scene as the plugin returns it, with the axes
// and origin of the published centres and one blob's Width, Height and Orientation, all taken
// from what the plugin published for that frame ("Scaled Values" 0, so that angles are true).
#include "hostkit.h"
#include "inputs/inputs.h"
#include "loop/loop.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <cstdio>
#include <string>

using namespace velsark;  // hostkit::

namespace {

using namespace velsark::host;

constexpr double kPi = 3.14159265358979323846;
constexpr long kFrame = 92;    // the turning bar stands about 29 degrees counter-clockwise from x
constexpr double kZoom = 1.5;  // drawn larger than the frame, for legible text

// OpenCV colours are in blue, green, red order, so kMajor is yellow and kTurn is pink. Each colour
// ties a line in the figure to the note that explains it.
const cv::Scalar kAxis(255, 200, 60), kMajor(60, 220, 255), kMinor(120, 255, 120), kTurn(255, 120, 255), kText(255, 255, 255);

// Published pixel-mode coordinates (frame heights from the centre, y up) to canvas pixels.
cv::Point2d toCanvas(double x, double y, cv::Size frame) {
    // Both axes are scaled by the frame height, so a length keeps its proportions in every
    // direction. In a 640 by 480 frame, (0.333, -0.167) lands on frame pixel (480, 320) and so on
    // canvas pixel (720, 480).
    const double w = frame.width, h = frame.height;
    return {(x * h + w / 2.0) * kZoom, (h / 2.0 - y * h) * kZoom};
}

cv::Point at(const cv::Point2d& p) { return {static_cast<int>(std::lround(p.x)), static_cast<int>(std::lround(p.y))}; }

// Draws the text twice, and the order matters: the thick black pass goes first and leaves a dark
// rim around the thin coloured one, which keeps it legible over white shapes.
void label(cv::Mat& canvas, const std::string& text, cv::Point2d where, const cv::Scalar& colour, double scale = 0.55) {
    cv::putText(canvas, text, at(where), cv::FONT_HERSHEY_SIMPLEX, scale, cv::Scalar(0, 0, 0), 4, cv::LINE_AA);
    cv::putText(canvas, text, at(where), cv::FONT_HERSHEY_SIMPLEX, scale, colour, 1, cv::LINE_AA);
}

void arrow(cv::Mat& canvas, cv::Point2d from, cv::Point2d to, const cv::Scalar& colour) {
    // OpenCV takes the tip length as a fraction of the arrow, so dividing 12 by the length gives
    // heads of the same size on long and short arrows. The two ends must differ, since their
    // distance is the divisor.
    cv::arrowedLine(canvas, at(from), at(to), colour, 2, cv::LINE_AA, 0, 12.0 / cv::norm(to - from));
}

// The sign is written for positive values too, so 0.5 becomes "+0.500"; callers that print a plain
// length drop it with substr(1).
std::string fixed(double value, int digits = 3) {
    char text[32];
    std::snprintf(text, sizeof text, "%+.*f", digits, value);
    return text;
}

struct Blob {
    double x, y, width, height, orientation;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: conventions-figure PLUGIN OUT.png\n");
        return 2;
    }
    try {
        const hostkit::PluginFile plugin(argv[1]);
        const cv::Size size(scene::kWidth, scene::kHeight);
        // Declared after the plugin and therefore destroyed before it, also when an exception
        // leaves the block.
        const hostkit::Instance instance(plugin, static_cast<uint32_t>(size.width), static_cast<uint32_t>(size.height));
        std::vector<std::string> names;
        for (const auto& o : plugin.outputs()) names.push_back(o.name);
        // Parameters are matched by name, so their order in the plugin does not matter, and a name
        // that is absent is passed over silently. The values must be set before processFrame to
        // act on this frame.
        for (const auto& p : plugin.parameters()) {
            if (p.name == "Scaled Values") instance.setParameter(p.index, 0.0f);
            if (p.name == "Cleanse") instance.setParameter(p.index, 1.0f);
            if (p.name == "Show Contours") instance.setParameter(p.index, 1.0f);
            if (p.name == "Max Countours") instance.setParameter(p.index, 64.0f);
        }
        cv::Mat frame;
        scene::render(kFrame, frame);
        hostkit::HostFrame host(static_cast<uint32_t>(size.width), static_cast<uint32_t>(size.height));
        host.load(frame);
        if (!instance.processFrame(host.pixels())) throw std::runtime_error("the plugin refused the frame");
        // The outputs are read after processFrame so that they belong to this frame. The names
        // were collected in the plugin's output order, from which BlobColumns finds the columns
        // used to index record.outputs.
        FrameRecord record{kFrame, 0.0, "", instance.readOutputs(static_cast<uint32_t>(names.size()))};
        const BlobColumns c(names);

        // The turning bar: the blob nearest to its fixed centre, (480, 320) from the top left.
        const double barX = (480.0 - size.width / 2.0) / size.height, barY = 0.5 - 320.0 / size.height;
        Blob bar{};
        // Larger than any distance within the frame, so the first blob is taken and later ones
        // replace it only when strictly nearer.
        double best = 1e9;
        for (size_t d = 0; d < c.blobCount(record); ++d) {
            const double x = record.outputs[c.x][d], y = record.outputs[c.y][d];
            if (std::hypot(x - barX, y - barY) < best) {
                best = std::hypot(x - barX, y - barY);
                bar = {x, y, record.outputs[c.width][d], record.outputs[c.height][d], record.outputs[c.orientation][d]};
            }
        }

        cv::Mat canvas;
        cv::resize(host.picture(), canvas, {}, kZoom, kZoom, cv::INTER_NEAREST);
        // Darkens the picture before anything is drawn on it, white falling from 255 to about 140,
        // so the full-strength lines and text stand out.
        canvas = canvas * 0.55;
        const double w = size.width, h = size.height, halfWidth = w / (2.0 * h);

        // Axes through the frame centre, with the ends of each range.
        const cv::Point2d origin = toCanvas(0, 0, size);
        // The range ends lie on the canvas border: for a width of 640 the right end is x = 960,
        // one past the last column. Pulling each tip 4 pixels inwards keeps the arrowheads
        // visible.
        arrow(canvas, toCanvas(-halfWidth, 0, size), toCanvas(halfWidth, 0, size) - cv::Point2d(4, 0), kAxis);
        arrow(canvas, toCanvas(0, -0.5, size), toCanvas(0, 0.5, size) + cv::Point2d(0, 4), kAxis);
        cv::circle(canvas, at(origin), 6, kAxis, cv::FILLED, cv::LINE_AA);
        label(canvas, "origin: the frame centre, X = Y = 0", origin + cv::Point2d(-330, -12), kAxis);
        label(canvas, "+X", toCanvas(halfWidth, 0, size) + cv::Point2d(-36, -12), kAxis, 0.7);
        label(canvas, "+Y (up)", toCanvas(0, 0.5, size) + cv::Point2d(12, 26), kAxis, 0.7);
        label(canvas, "X = " + fixed(-halfWidth), toCanvas(-halfWidth, 0, size) + cv::Point2d(6, 22), kAxis, 0.5);
        label(canvas, fixed(halfWidth), toCanvas(halfWidth, 0, size) + cv::Point2d(-70, 22), kAxis, 0.5);
        label(canvas, "Y = +0.5", toCanvas(0, 0.5, size) + cv::Point2d(12, 48), kAxis, 0.5);
        label(canvas, "Y = -0.5", toCanvas(0, -0.5, size) + cv::Point2d(12, -10), kAxis, 0.5);

        // The bar: its two axes at their published lengths, and its Orientation from upright.
        const cv::Point2d centre = toCanvas(bar.x, bar.y, size);
        // Orientation counts from upright, the cosine and sine from +X, hence the added quarter
        // turn. An Orientation of 0 gives 90 degrees and along = (0, -1), straight up; the sine is
        // negated because canvas rows grow downwards.
        const double turn = 2.0 * kPi * (bar.orientation + 0.25);  // the major axis, from +X towards +Y
        const cv::Point2d along(std::cos(turn), -std::sin(turn)), across(-along.y, along.x);
        const double scale = h * kZoom;  // frame heights to canvas pixels
        // Height is the full length, so half of it goes to each side of the centre.
        arrow(canvas, centre - along * (bar.height * scale / 2), centre + along * (bar.height * scale / 2), kMajor);
        cv::line(canvas, at(centre - across * (bar.width * scale / 2)), at(centre + across * (bar.width * scale / 2)), kMinor, 3, cv::LINE_AA);
        const cv::Point2d up(0, -1);
        cv::line(canvas, at(centre), at(centre + up * (0.17 * scale)), kTurn, 1, cv::LINE_AA);
        // Up is -90 degrees here, and the minus sign turns counter-clockwise turns into clockwise
        // degrees. An Orientation of -0.169 sweeps about +61 degrees and ends at -29, on the major
        // axis.
        const double startDegrees = -90.0, sweep = -360.0 * bar.orientation;  // canvas angles run clockwise
        cv::ellipse(canvas, at(centre), {static_cast<int>(0.16 * scale), static_cast<int>(0.16 * scale)}, 0, startDegrees,
                    startDegrees + sweep, kTurn, 2, cv::LINE_AA);
        cv::circle(canvas, at(centre), 5, kText, cv::FILLED, cv::LINE_AA);
        const cv::Point2d notes(toCanvas(0, 0, size).x + 24, toCanvas(0, 0.17, size).y);
        label(canvas, "the turning bar: centre X " + fixed(bar.x) + ", Y " + fixed(bar.y), notes, kText);
        label(canvas, "Height " + fixed(bar.height).substr(1) + ": 4 sigma along the major axis", notes + cv::Point2d(0, 26), kMajor);
        label(canvas, "Width " + fixed(bar.width).substr(1) + ": 4 sigma across it", notes + cv::Point2d(0, 52), kMinor);
        label(canvas, "Orientation " + fixed(bar.orientation) + " turns: from upright,", notes + cv::Point2d(0, 78), kTurn);
        label(canvas, "counter-clockwise positive", notes + cv::Point2d(0, 104), kTurn);

        // A caption band under the frame.
        cv::Mat framed(canvas.rows + 84, canvas.cols, canvas.type(), cv::Scalar(32, 32, 32));
        // The rectangle is a view into framed's own pixels, so the copy fills its upper part and
        // leaves the grey band below. Afterwards canvas.rows includes the band, which the caption
        // positions count up from.
        canvas.copyTo(framed(cv::Rect(0, 0, canvas.cols, canvas.rows)));
        canvas = framed;
        label(canvas, "\"Scaled Values\" 0: X, Y, Width and Height in frame heights; Orientation in turns", {12, canvas.rows - 60.0}, kText,
              0.55);
        label(canvas, "\"Scaled Values\" 1: X = x/W - 0.5, Y = y/H - 0.5; axes and angles in the stretched unit square", {12, canvas.rows - 36.0},
              kText, 0.55);
        label(canvas, "built-in scene, frame " + std::to_string(kFrame) + ", as the plugin returned it (Cleanse and Show Contours on)",
              {12, canvas.rows - 12.0}, kText, 0.5);
        // imwrite can report failure by returning false, so that is turned into an exception to
        // reach the same message and exit status 1 as other errors.
        if (!cv::imwrite(argv[2], canvas)) throw std::runtime_error(std::string("cannot write ") + argv[2]);
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "conventions-figure: %s\n", error.what());
        return 1;
    }
}
