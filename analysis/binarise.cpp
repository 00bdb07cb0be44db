// Frame binarisation: the frame's colour rows to the black-and-white work picture (one bit a pixel)
// and, in the same pass, the black-and-white pixels to the target rows.
//
// Without "Cleanse" each row is one kernel call (pixel_kernels.h). With it the 9 x 9 median of the
// two-valued picture is a count: a pixel is white when at least 41 of the 81 pixels of its window
// (border replicated) are, which gives OpenCV's median exactly. The rows stream through a ring of
// masks and per-column counts of the window's 9 rows, each source row read once and each target row
// written once, after the last read of its source row.
//
// Large frames are cut into stripes of rows for OpenCV's parallel loop (its thread count as the host
// left it). With "Cleanse" a stripe also needs the 4 rows either side of it, which its neighbours
// write: those rows' masks are made first, in a pass of their own, before any stripe writes a row.
#include "frame_work.h"
#include "pixel_kernels.h"
#include "stages.h"

#include <opencv2/core.hpp>

#include <algorithm>
#include <array>
#include <cstring>

namespace velsark {
namespace {

using pixel_detail::kCleanseRadius;

// cvThreshold floors the level to an int, which for NaN and beyond the int range comes out so low
// that the whole frame turns white. No gray value is greater than a level of 255 or more, or NaN, and
// every one is greater than a level below 0; the levels in between are floored as OpenCV does.
int openCVThreshold(double level) {
    if (!(level < 255.0)) return 255;
    if (level < 0.0) return -1;
    return static_cast<int>(level);  // 0 <= level < 255: truncation is the floor
}

// Frames below this many pixels run on the calling thread: handing out stripes costs more than the
// few microseconds it could save.
constexpr int64_t kParallelFrom = int64_t{1} << 19;
// Several stripes a thread, of at least 2^16 pixels each, so that the pool shares them out as its
// threads come free: a pass that waits for one late thread is what a busy machine costs most.
constexpr int64_t kPixelsPerStripe = int64_t{1} << 16;
constexpr int64_t kStripesPerThread = 3;
constexpr int64_t kMostStripes = 32;
// Cleaning makes 8 rows more of masks for each stripe: fewer stripes.
constexpr int64_t kMostCleaningStripes = 16;
constexpr int kRowsPerStripe = 16;  // at least the 4 rows a cleaning neighbour needs, with room

int stripeCount(const FrameRows& rows, bool cleanse) {
    const int threads = cv::getNumThreads();
    const int64_t pixels = int64_t{rows.width} * rows.height;
    if (threads <= 1 || pixels < kParallelFrom) return 1;
    const int64_t byPixels = pixels / kPixelsPerStripe, byRows = rows.height / kRowsPerStripe;
    const int64_t most = cleanse ? kMostCleaningStripes : kMostStripes;
    return static_cast<int>(std::max<int64_t>(1, std::min<int64_t>({kStripesPerThread * threads, byPixels, byRows, most})));
}

struct Stripe {
    int first, end;  // rows [first, end)
};
Stripe stripeOf(int index, int stripes, int height) {
    return {static_cast<int>(int64_t{height} * index / stripes), static_cast<int>(int64_t{height} * (index + 1) / stripes)};
}

// Runs body(stripe index) for every stripe, on OpenCV's threads when there are several.
template <class Body>
void forEachStripe(int stripes, const Body& body) {
    if (stripes == 1) {
        body(0);
        return;
    }
    cv::parallel_for_(
        cv::Range(0, stripes),
        [&](const cv::Range& range) {
            for (int s = range.start; s < range.end; ++s) body(s);
        },
        stripes);
}

BinariseRow binariseKernel(const PixelKernels& kernels, int channels) {
    return channels == 4 ? kernels.binarise32 : kernels.binarise24;
}
MajorityRow majorityKernel(const PixelKernels& kernels, int channels) {
    return channels == 4 ? kernels.majority32 : kernels.majority24;
}

void binariseStripe(const FrameRows& rows, Stripe stripe, ThresholdRule rule, const PixelKernels& kernels,
                    BinaryPicture& picture) {
    const BinariseRow kernel = binariseKernel(kernels, rows.channels);
    for (int y = stripe.first; y < stripe.end; ++y)
        kernel(rows.sourceRow(y), rows.width, rule, rows.targetRow(y), nullptr, picture.row(y));
}

// The masks of the rows that the stripes' neighbours need: per stripe its first 4 rows, then its last
// 4 (they may be the same rows).
constexpr int kEdgeRows = 2 * kCleanseRadius;

uint8_t* edgeMask(std::vector<uint8_t>& edges, int stripe, int slot, int width) {
    return edges.data() + (static_cast<size_t>(stripe) * kEdgeRows + static_cast<size_t>(slot)) * static_cast<size_t>(width);
}

void maskStripeEdges(const FrameRows& rows, int index, Stripe stripe, ThresholdRule rule, const PixelKernels& kernels,
                     BinaryPicture& picture, std::vector<uint8_t>& edges, std::vector<uint8_t>& edgesWhite) {
    const BinariseRow kernel = binariseKernel(kernels, rows.channels);
    for (int k = 0; k < kCleanseRadius; ++k) {
        // The bits go to the stripe's own rows, which its cleaning overwrites.
        const int head = stripe.first + k, tail = stripe.end - kCleanseRadius + k;
        const size_t slot = static_cast<size_t>(index) * kEdgeRows + static_cast<size_t>(k);
        edgesWhite[slot] = kernel(rows.sourceRow(head), rows.width, rule, nullptr, edgeMask(edges, index, k, rows.width),
                                  picture.row(head)) != 0;
        edgesWhite[slot + kCleanseRadius] = kernel(rows.sourceRow(tail), rows.width, rule, nullptr,
                                                   edgeMask(edges, index, kCleanseRadius + k, rows.width),
                                                   picture.row(tail)) != 0;
    }
}

// A row with no white pixel: black pixels (alpha opaque) and no bits.
void writeBlackRow(uint8_t* target, int width, int channels, uint32_t* bits) {
    if (channels == 4) {
        for (int x = 0; x < width; ++x) {
            uint8_t* p = target + 4 * static_cast<size_t>(x);
            p[0] = p[1] = p[2] = 0;
            p[3] = 255;
        }
    } else {
        std::memset(target, 0, 3 * static_cast<size_t>(width));
    }
    std::memset(bits, 0, bitWords(width) * sizeof(uint32_t));
}

// One stripe of the cleaning pass.
class CleanseStripe {
public:
    CleanseStripe(const FrameRows& rows, int index, int stripes, ThresholdRule rule, const PixelKernels& kernels,
                  BinaryPicture& picture, CleanseRows& buffers, std::vector<uint8_t>& edges,
                  const std::vector<uint8_t>& edgesWhite)
        : rows_(rows), index_(index), stripe_(stripeOf(index, stripes, rows.height)), rule_(rule),
          kernels_(kernels), picture_(picture), edges_(edges), edgesWhite_(edgesWhite) {
        std::fill(buffers.counts.begin(), buffers.counts.end(), uint8_t{0});
        ring_ = buffers.masks.data();
        counts_ = buffers.counts.data() + kCleanseRadius;
        zeros_ = buffers.zeros.data();
        slotRow_.fill(-1);
    }

    // Sizes a stripe's buffers for rows of `width` pixels; done before the stripes run.
    static void size(CleanseRows& buffers, int width) {
        const size_t w = static_cast<size_t>(width);
        buffers.masks.resize(kRing * w);
        buffers.counts.resize(w + 2 * kCleanseRadius);
        buffers.zeros.assign(w, 0);
    }

    // Rows whose window holds no white row are black without counting; rows that neither bring
    // white into the window nor take it out leave the counts as they are.
    void run() {
        const int w = rows_.width;
        const MajorityRow majority = majorityKernel(kernels_, rows_.channels);
        int whiteRows = 0;  // of the window's 9 (a repeated border row counts each time)
        for (int dy = -kCleanseRadius; dy <= kCleanseRadius; ++dy) {
            const Mask m = maskOf(stripe_.first + dy);
            if (m.white) kernels_.slideCounts(counts_, m.bytes, zeros_, w);
            whiteRows += m.white;
        }
        for (int y = stripe_.first; y < stripe_.end; ++y) {
            if (whiteRows == 0) {
                writeBlackRow(rows_.targetRow(y), w, rows_.channels, picture_.row(y));
            } else {
                // The margins repeat the edge columns: the replicated border across x.
                for (int m = 1; m <= kCleanseRadius; ++m) {
                    counts_[-m] = counts_[0];
                    counts_[w - 1 + m] = counts_[w - 1];
                }
                majority(counts_, w, rows_.targetRow(y), picture_.row(y));
            }
            if (y + 1 == stripe_.end) break;
            const Mask entering = maskOf(y + 1 + kCleanseRadius), leaving = maskOf(y - kCleanseRadius);
            if (entering.white || leaving.white) kernels_.slideCounts(counts_, entering.bytes, leaving.bytes, w);
            whiteRows += int(entering.white) - int(leaving.white);
        }
    }

private:
    static constexpr int kRing = 16;  // rows y - 4 .. y + 5 are live; a slot comes back 16 rows on

    struct Mask {
        const uint8_t* bytes;
        bool white;  // any white pixel in the row
    };

    // Row r's mask (border replicated): from the source for the stripe's own rows, from the masks made
    // beforehand for its neighbours' rows.
    Mask maskOf(int r) {
        r = std::clamp(r, 0, rows_.height - 1);
        if (r < stripe_.first) return edgeOf(index_ - 1, kCleanseRadius + r - (stripe_.first - kCleanseRadius));
        if (r >= stripe_.end) return edgeOf(index_ + 1, r - stripe_.end);
        const size_t at = static_cast<size_t>(r % kRing);
        uint8_t* slot = ring_ + at * static_cast<size_t>(rows_.width);
        if (slotRow_[at] != r) {
            slotWhite_[at] = binariseKernel(kernels_, rows_.channels)(rows_.sourceRow(r), rows_.width, rule_, nullptr, slot,
                                                                       picture_.row(r)) != 0;
            slotRow_[at] = r;
        }
        return {slot, slotWhite_[at]};
    }
    Mask edgeOf(int stripe, int slot) const {
        return {edgeMask(edges_, stripe, slot, rows_.width), edgesWhite_[static_cast<size_t>(stripe) * kEdgeRows + static_cast<size_t>(slot)] != 0};
    }

    const FrameRows& rows_;
    int index_;
    Stripe stripe_;
    ThresholdRule rule_;
    const PixelKernels& kernels_;
    BinaryPicture& picture_;
    std::vector<uint8_t>& edges_;
    const std::vector<uint8_t>& edgesWhite_;
    uint8_t* ring_ = nullptr;
    uint8_t* counts_ = nullptr;
    const uint8_t* zeros_ = nullptr;  // the leaving row of the first window fill
    std::array<int, kRing> slotRow_{};
    std::array<bool, kRing> slotWhite_{};
};

}  // namespace

void binariseFrame(PluginInstance& instance, const FrameSettings& settings, const FrameRows& rows) {
    FrameWork& work = frameWork(instance);
    BinaryPicture& picture = work.picture;
    picture.resize(rows.width, rows.height);
    if (rows.width <= 0 || rows.height <= 0) return;
    const ThresholdRule rule = thresholdRule(openCVThreshold(settings.thresholdLevel), settings.invert);
    const PixelKernels& kernels = pixelKernels();
    const int stripes = stripeCount(rows, settings.cleanse);

    if (!settings.cleanse) {
        forEachStripe(stripes, [&](int s) { binariseStripe(rows, stripeOf(s, stripes, rows.height), rule, kernels, picture); });
        return;
    }
    if (work.cleanse.size() < static_cast<size_t>(stripes)) work.cleanse.resize(static_cast<size_t>(stripes));
    for (int s = 0; s < stripes; ++s) CleanseStripe::size(work.cleanse[static_cast<size_t>(s)], rows.width);
    if (stripes > 1) {
        work.edgeMasks.resize(static_cast<size_t>(stripes) * kEdgeRows * static_cast<size_t>(rows.width));
        work.edgesWhite.resize(static_cast<size_t>(stripes) * kEdgeRows);
        forEachStripe(stripes, [&](int s) {
            maskStripeEdges(rows, s, stripeOf(s, stripes, rows.height), rule, kernels, picture, work.edgeMasks,
                            work.edgesWhite);
        });
    }
    forEachStripe(stripes, [&](int s) {
        CleanseStripe(rows, s, stripes, rule, kernels, picture, work.cleanse[static_cast<size_t>(s)], work.edgeMasks,
                      work.edgesWhite)
            .run();
    });
}

}  // namespace velsark
