// libFuzzer target: the contour finder against OpenCV's cvFindContours (list, simple chains) on
// pictures decoded from the input; any difference in count, order, hole flag or point aborts.
//
// Input: width (1 byte, 0 to 90), height (1 byte, 0 to 70), then a kind byte. Kind 0: the pixels are
// the input's following bits, one a pixel, row after row (zeros once the input runs out). Kind 1:
// noise of a density (1 byte) from a 4-byte seed. Kind 2: the same noise, grown into blobs with holes
// by a 3 x 3 majority repeated (1 byte) times. The same finder serves every picture of a run, as a
// frame's finder serves frame after frame.
#include "finder_oracle.h"
#include "fuzz_input.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

cv::Mat bitsPicture(int w, int h, fuzzing::Input& in) {
    cv::Mat p(h, w, CV_8UC1);
    uint8_t byte = 0;
    for (int k = 0; k < w * h; ++k) {
        if (k % 8 == 0) byte = in.byte();
        p.at<uint8_t>(k / w, k % w) = (byte >> (k % 8)) & 1 ? 255 : 0;
    }
    return p;
}

cv::Mat noisePicture(int w, int h, fuzzing::Input& in) {
    const int density = in.byte();
    std::vector<uint8_t> noise(size_t(w) * size_t(h));
    fuzzing::fillNoise(noise.data(), noise.size(), in.word());
    cv::Mat p(h, w, CV_8UC1);
    for (int k = 0; k < w * h; ++k) p.at<uint8_t>(k / w, k % w) = noise[size_t(k)] < density ? 255 : 0;
    return p;
}

// Each pass keeps a pixel white where at least 5 of its 3 x 3 block are.
cv::Mat grown(cv::Mat p, int passes) {
    for (int n = 0; n < passes; ++n) {
        cv::Mat next = p.clone();
        for (int y = 0; y < p.rows; ++y)
            for (int x = 0; x < p.cols; ++x) {
                int white = 0;
                for (int dy = -1; dy <= 1; ++dy)
                    for (int dx = -1; dx <= 1; ++dx) {
                        const int yy = y + dy, xx = x + dx;
                        white += yy >= 0 && xx >= 0 && yy < p.rows && xx < p.cols && p.at<uint8_t>(yy, xx) != 0;
                    }
                next.at<uint8_t>(y, x) = white >= 5 ? 255 : 0;
            }
        p = next;
    }
    return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static velsark::ContourFinder finder;
    fuzzing::Input in(data, size);
    const int w = in.byte() % 91, h = in.byte() % 71;
    const int kind = in.byte() % 3;
    cv::Mat picture;
    if (kind == 0)
        picture = bitsPicture(w, h, in);
    else if (kind == 1)
        picture = noisePicture(w, h, in);
    else {
        picture = noisePicture(w, h, in);
        picture = grown(picture, 1 + in.byte() % 4);
    }
    const std::string difference = findertest::differenceFromOpenCV(picture, finder);
    if (!difference.empty()) {
        std::fprintf(stderr, "finder differs from cvFindContours on a %d x %d picture: %s\n", w, h, difference.c_str());
        std::abort();
    }
    return 0;
}
