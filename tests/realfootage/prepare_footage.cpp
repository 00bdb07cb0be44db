// Runs the preparation stage and then the plugin file, as a host does, on a video, and writes the
// blobs as blobs.csv for docs/data/score_tracks.py (--track-column ID; `selected` marks the blobs of
// at least --min-area pixels). It stands in for velsark-host until the stage joins its run loop.
//
//   prepare_footage --input vtest.avi --out run/blobs.csv [--min-area PX] [--set "NAME=VALUE"]...
//                   [--pictures FOLDER --at N,N,...] [any option of the preparation stage]...
#include "hostkit.h"
#include "prepare/prepare.h"
#include "report/report.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using namespace velsark;

namespace {

// Turns a command line into one pass over a video: read() fills Arguments, and main() sends each
// frame through the preparation stage, then the plugin, then out as one CSV row per blob. The
// prepared picture is loaded into a HostFrame whose pixels the plugin processes, and the blobs are
// read back afterwards as parallel spreads. The parameters are set once, before the first frame.
struct Arguments {
    std::string input, out, pictures;
    double minArea = 0.0;
    std::vector<std::pair<std::string, float>> settings;
    // Frame numbers as the loop in main() counts them, from 0; a number given twice is kept once.
    std::set<long> at;
    host::PrepareOptions prepare;
};

// Ends the program with status 2, also for a video that cannot be opened or a frame the plugin
// refuses; exceptions end with 1 through main's handler.
[[noreturn]] void usage(const std::string& why) {
    std::fprintf(stderr, "prepare_footage: %s\n", why.c_str());
    std::exit(2);
}

Arguments read(int argc, char** argv) {
    Arguments a;
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        // Options come strictly in pairs, so a name at the very end has no value to take.
        if (i + 1 >= argc) usage(name + " needs a value");
        const std::string value = argv[++i];
        if (name == "--input") a.input = value;
        else if (name == "--out") a.out = value;
        else if (name == "--pictures") a.pictures = value;
        else if (name == "--min-area") a.minArea = std::stod(value);
        else if (name == "--at") {
            std::stringstream list(value);
            for (std::string n; std::getline(list, n, ',');) a.at.insert(std::stol(n));
        } else if (name == "--set") {
            // Splits at the first equals sign: "Threshold=0.5" gives the name Threshold and the
            // value 0.5, spaces inside the name kept.
            const size_t eq = value.find('=');
            if (eq == std::string::npos) usage("--set expects NAME=VALUE");
            // Repeated names are all kept and applied in order, so the last one given is set last.
            a.settings.emplace_back(value.substr(0, eq), std::stof(value.substr(eq + 1)));
        } else if (const std::string reason = host::parsePrepareOption(name, value, a.prepare); !reason.empty()) {
            usage(reason);
        }
    }
    if (a.input.empty() || a.out.empty()) usage("--input and --out are needed");
    return a;
}

}  // namespace

int main(int argc, char** argv) try {
    const Arguments a = read(argc, argv);
    cv::setNumThreads(1);
    cv::VideoCapture video(a.input);
    if (!video.isOpened()) usage("cannot read " + a.input);
    // A container that reports no frame rate counts as 10 frames a second, which keeps the
    // division for the frame times defined.
    const double fps = video.get(cv::CAP_PROP_FPS) > 0 ? video.get(cv::CAP_PROP_FPS) : 10.0;
    const int width = static_cast<int>(video.get(cv::CAP_PROP_FRAME_WIDTH)),
              height = static_cast<int>(video.get(cv::CAP_PROP_FRAME_HEIGHT));

    host::Preparation preparation(a.prepare);
    preparation.checkSize({width, height});
    const hostkit::PluginFile plugin(VELSARK_PLUGIN_PATH);
    const hostkit::Instance instance(plugin, static_cast<uint32_t>(width), static_cast<uint32_t>(height));
    for (const auto& [name, value] : a.settings) instance.setParameter(name, value);
    hostkit::HostFrame frame(static_cast<uint32_t>(width), static_cast<uint32_t>(height));
    // Read after the settings are applied, so that a --set of this parameter decides how toScreen
    // reads the blobs.
    const bool scaled = instance.parameter("Scaled Values") != 0.0f;

    std::ofstream out(a.out);
    out << "frame,ID,screen_x,screen_y,area_px,selected\n";
    cv::Mat picture;
    long n = 0, blobs = 0, selected = 0;
    // n grows only after a frame is fully handled, so it is the current frame's number inside the
    // loop and the count of frames after it.
    for (; video.read(picture); ++n) {
        // The time comes from the frame number, not a clock: at 10 frames a second, frame 25 is at
        // 2.5 s however long the processing takes.
        const cv::Mat& shown = preparation.prepare(picture, static_cast<double>(n) / fps);
        frame.load(shown);
        if (!instance.processFrame(frame.pixels())) usage("the plugin refused frame " + std::to_string(n));
        const auto outputs = instance.readOutputs();
        const auto spread = [&](const char* name) { return outputs[plugin.outputIndex(name)]; };
        const auto x = spread("X"), y = spread("Y"), w = spread("Width"), h = spread("Height"), o = spread("Orientation"),
                   area = spread("Area"), id = spread("ID");
        // Index d names the same blob in each spread, and the length of the ID spread bounds them
        // all.
        for (size_t d = 0; d < id.size(); ++d) {
            const hostkit::ScreenBlob s = hostkit::toScreen({x[d], y[d], w[d], h[d], o[d], area[d]}, scaled, width, height);
            // The area is a share of the frame: 0.01 of 640 x 480 is 3072 pixels. Multiplying from
            // the left keeps the product in double.
            const double pixels = s.area * width * height;
            const bool chosen = pixels >= a.minArea;
            out << n << ',' << id[d] << ',' << s.x << ',' << s.y << ',' << pixels << ',' << (chosen ? 1 : 0) << '\n';
            ++blobs;
            selected += chosen;
        }
        if (!a.pictures.empty() && a.at.count(n)) {
            cv::Mat both;
            // Stacks the video's picture above the plugin's frame, taken after processing; vconcat
            // needs both to have the same width and type.
            cv::vconcat(picture, frame.picture(), both);
            cv::imwrite(a.pictures + "/frame" + std::to_string(n) + ".png", both);
        }
    }
    for (const std::string& line : preparation.takeWarnings()) std::fprintf(stderr, "prepare_footage: warning: %s\n", line.c_str());
    std::printf("%ld frames, %.2f blobs a frame, %.2f selected\n", n, double(blobs) / n, double(selected) / n);
    return 0;
} catch (const std::exception& error) {
    std::fprintf(stderr, "prepare_footage: %s\n", error.what());
    return 1;
}
