// The binarise stage's pixel kernels: every body (scalar, SSE2, AVX2 where the CPU has it) against
// OpenCV's own gray conversion over all 2^24 colours, and the SIMD bodies against their scalar twins
// on rows of every length, alignment, threshold and output choice.
#include "pixel_kernels.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <array>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using velsark::PixelKernels;
using velsark::thresholdRule;
using velsark::ThresholdRule;

std::vector<const PixelKernels*> allBodies() {
    std::vector<const PixelKernels*> bodies{&velsark::scalarPixelKernels()};
    if (const PixelKernels* sse2 = velsark::sse2PixelKernels()) bodies.push_back(sse2);
    if (const PixelKernels* avx2 = velsark::avx2PixelKernels()) bodies.push_back(avx2);
    return bodies;
}

// Every colour (blue, green, red) once, ordered by the gray value OpenCV gives it: the colours of gray
// g are at [first[g], first[g + 1]). Made once per test program.
struct ColoursByGray {
    std::vector<uint8_t> bgr, bgra;  // 3 and 4 bytes a colour; alpha varies
    std::array<size_t, 257> first{};

    ColoursByGray() {
        cv::Mat all(4096, 4096, CV_8UC3);
        for (uint32_t c = 0; c < (1u << 24); ++c) {
            uint8_t* p = all.data + 3 * size_t{c};
            p[0] = uint8_t(c), p[1] = uint8_t(c >> 8), p[2] = uint8_t(c >> 16);
        }
        cv::Mat gray, grayOfBgra, withAlpha;
        cv::cvtColor(all, gray, cv::COLOR_BGR2GRAY);
        cv::cvtColor(all, withAlpha, cv::COLOR_BGR2BGRA);
        for (uint32_t c = 0; c < (1u << 24); ++c) withAlpha.data[4 * size_t{c} + 3] = uint8_t(c * 2654435761u >> 24);
        cv::cvtColor(withAlpha, grayOfBgra, cv::COLOR_BGRA2GRAY);
        // OpenCV gives a BGRA pixel the gray of its BGR part; the kernels rely on it.
        EXPECT_EQ(cv::countNonZero(gray.reshape(1, 1) != grayOfBgra.reshape(1, 1)), 0);

        std::array<size_t, 257> at{};
        for (uint32_t c = 0; c < (1u << 24); ++c) ++first[size_t{gray.data[c]} + 1];
        for (size_t g = 0; g < 256; ++g) first[g + 1] += first[g];
        at = first;
        bgr.resize(3 << 24);
        bgra.resize(size_t{4} << 24);
        for (uint32_t c = 0; c < (1u << 24); ++c) {
            const size_t k = at[gray.data[c]]++;
            std::memcpy(&bgr[3 * k], all.data + 3 * size_t{c}, 3);
            std::memcpy(&bgra[4 * k], withAlpha.data + 4 * size_t{c}, 4);
        }
    }
};

const ColoursByGray& coloursByGray() {
    static const ColoursByGray colours;
    return colours;
}

// Runs the kernel over n pixels in rows of at most 4096, the row starts at odd places; answers whether
// every pixel came out white (or every pixel black), and checks the write-back on the way.
bool allPixels(const PixelKernels& body, int channels, const uint8_t* pixels, size_t n, ThresholdRule rule,
               bool white) {
    constexpr int kRow = 4096;
    std::vector<uint32_t> bits(kRow / 32);
    std::vector<uint8_t> target(size_t{kRow} * 4), mask(kRow);
    const uint32_t expectedWord = white ? ~0u : 0u;
    for (size_t done = 0; done < n;) {
        const int count = int(std::min<size_t>(kRow - (done % 7), n - done));
        const uint8_t* row = pixels + done * size_t(channels);
        (channels == 4 ? body.binarise32 : body.binarise24)(row, count, rule, target.data(), mask.data(), bits.data());
        for (int w = 0; w < count / 32; ++w)
            if (bits[size_t(w)] != expectedWord) return false;
        for (int x = count / 32 * 32; x < count; ++x)
            if (((bits[size_t(x / 32)] >> (x % 32)) & 1u) != uint32_t(white)) return false;
        const uint8_t value = white ? 255 : 0;
        for (int x = 0; x < count; ++x) {
            const uint8_t* t = &target[size_t(x) * size_t(channels)];
            if (mask[size_t(x)] != value || t[0] != value || t[1] != value || t[2] != value) return false;
            if (channels == 4 && t[3] != 255) return false;
        }
        done += size_t(count);
    }
    return true;
}

// A pixel of OpenCV gray g is white above every threshold below g and black from g on: checking the
// thresholds g - 1 and g for every g pins every colour's gray value down to OpenCV's.
TEST(PixelKernels, EveryColourHasOpenCVsGrayValue) {
    const ColoursByGray& colours = coloursByGray();
    for (const PixelKernels* body : allBodies()) {
        for (int channels : {3, 4}) {
            const std::vector<uint8_t>& pixels = channels == 3 ? colours.bgr : colours.bgra;
            size_t wrongGrays = 0;
            for (int g = 0; g < 256; ++g) {
                const uint8_t* from = pixels.data() + colours.first[size_t(g)] * size_t(channels);
                const size_t n = colours.first[size_t(g) + 1] - colours.first[size_t(g)];
                const bool whiteBelow = allPixels(*body, channels, from, n, thresholdRule(g - 1, false), true);
                const bool blackFrom = allPixels(*body, channels, from, n, thresholdRule(g, false), false);
                wrongGrays += !(whiteBelow && blackFrom);
            }
            EXPECT_EQ(wrongGrays, 0u) << body->name << ", " << channels << " channels";
        }
    }
}

// The thresholds beyond the gray range: -1 makes every pixel white, 255 every pixel black.
TEST(PixelKernels, ThresholdsAtTheEndsOfTheRange) {
    const ColoursByGray& colours = coloursByGray();
    for (const PixelKernels* body : allBodies()) {
        for (bool invert : {false, true}) {
            EXPECT_TRUE(allPixels(*body, 3, colours.bgr.data(), size_t{1} << 24, thresholdRule(-1, invert), !invert))
                << body->name;
            EXPECT_TRUE(allPixels(*body, 3, colours.bgr.data(), size_t{1} << 24, thresholdRule(255, invert), invert))
                << body->name;
        }
    }
}

// A row and what the kernels leave around it: guard bytes either side must stay as they were.
struct RowBuffers {
    static constexpr size_t kGuard = 64;
    std::vector<uint8_t> target, mask;
    std::vector<uint32_t> bits;
    RowBuffers(int count, int channels)
        : target(size_t(count) * size_t(channels) + 2 * kGuard, 0xA5), mask(size_t(count) + 2 * kGuard, 0x5A),
          bits(velsark::bitWords(count) + 2, 0xDEADBEEF) {}
    uint8_t* targetRow() { return target.data() + kGuard; }
    uint8_t* maskRow() { return mask.data() + kGuard; }
    uint32_t* bitRow() { return bits.data() + 1; }
};

TEST(PixelKernels, SimdBodiesGiveTheirScalarTwinsBytesAndBits) {
    std::mt19937 rng(5);
    const PixelKernels& scalar = velsark::scalarPixelKernels();
    const int lengths[] = {0, 1, 2, 7, 15, 16, 17, 31, 32, 33, 47, 48, 63, 64, 65, 95, 96, 97, 127, 128, 129, 200, 641};
    for (const PixelKernels* body : allBodies()) {
        if (body == &scalar) continue;
        for (int channels : {3, 4}) {
            for (int count : lengths) {
                for (int round = 0; round < 6; ++round) {
                    const size_t offset = rng() % 13;  // unaligned rows
                    std::vector<uint8_t> source(size_t(count) * size_t(channels) + offset + 1);
                    for (uint8_t& v : source) v = uint8_t(rng());
                    const uint8_t* row = source.data() + offset;
                    const int t = int(rng() % 258) - 1;
                    const ThresholdRule rule = thresholdRule(t, rng() % 2 == 0);
                    const bool withTarget = round % 3 != 2, withMask = round % 2 == 0;
                    SCOPED_TRACE(std::string(body->name) + ": " + std::to_string(channels) + " channels, " +
                                 std::to_string(count) + " pixels, threshold " + std::to_string(t) + ", round " +
                                 std::to_string(round));
                    RowBuffers want(count, channels), got(count, channels);
                    auto run = [&](const PixelKernels& k, RowBuffers& out) {
                        return (channels == 4 ? k.binarise32 : k.binarise24)(row, count, rule,
                                                                             withTarget ? out.targetRow() : nullptr,
                                                                             withMask ? out.maskRow() : nullptr, out.bitRow());
                    };
                    const bool anyWanted = run(scalar, want) != 0, anyGot = run(*body, got) != 0;
                    bool anySet = false;
                    for (size_t w = 0; w < velsark::bitWords(count); ++w) anySet = anySet || want.bitRow()[w] != 0;
                    EXPECT_EQ(anyWanted, anySet) << "a row answers whether it has white";
                    EXPECT_EQ(anyGot, anySet);
                    EXPECT_EQ(got.bits, want.bits);
                    EXPECT_EQ(got.target, want.target);
                    EXPECT_EQ(got.mask, want.mask);
                    // Within the row's last word, the bits past the last pixel are zero.
                    if (count % 32 != 0) {
                        EXPECT_EQ(want.bitRow()[count / 32] >> (count % 32), 0u);
                    }
                    // In place: the same bytes as into a separate row.
                    std::vector<uint8_t> inPlace(source);
                    RowBuffers placed(count, channels);
                    (channels == 4 ? body->binarise32 : body->binarise24)(inPlace.data() + offset, count, rule,
                                                                          inPlace.data() + offset, nullptr, placed.bitRow());
                    if (withTarget) {
                        EXPECT_TRUE(std::equal(inPlace.begin() + long(offset),
                                               inPlace.begin() + long(offset) + long(count) * channels, want.targetRow()));
                    }
                    EXPECT_EQ(placed.bits, want.bits);
                }
            }
        }
    }
}

TEST(PixelKernels, CleanseStepsAgreeWithTheirScalarTwins) {
    std::mt19937 rng(9);
    const PixelKernels& scalar = velsark::scalarPixelKernels();
    for (const PixelKernels* body : allBodies()) {
        if (body == &scalar) continue;
        for (int count : {1, 5, 16, 31, 32, 33, 64, 100, 257}) {
            for (int channels : {3, 4}) {
              for (int sparse : {0, 1}) {
                SCOPED_TRACE(std::string(body->name) + ": " + std::to_string(count) + " pixels" + (sparse ? ", sparse" : ""));
                // Counts of up to 9 a column, margins included, or mostly none (whole blocks of 0 are
                // black without counting); rows of 0 / 255 masks.
                std::vector<uint8_t> counts(size_t(count) + 8), entering(static_cast<size_t>(count)),
                    leaving(static_cast<size_t>(count));
                for (uint8_t& c : counts) c = uint8_t(sparse && rng() % 40 != 0 ? 0 : rng() % 10);
                for (int x = 0; x < count; ++x) {
                    leaving[size_t(x)] = counts[size_t(x) + 4] > 0 && rng() % 2 ? 255 : 0;
                    entering[size_t(x)] = rng() % 2 ? 255 : 0;
                    if (leaving[size_t(x)] == 0 && counts[size_t(x) + 4] == 9) entering[size_t(x)] = 0;
                }
                std::vector<uint8_t> slidWant(counts), slidGot(counts);
                scalar.slideCounts(slidWant.data() + 4, entering.data(), leaving.data(), count);
                body->slideCounts(slidGot.data() + 4, entering.data(), leaving.data(), count);
                EXPECT_EQ(slidGot, slidWant);

                RowBuffers want(count, channels), got(count, channels);
                (channels == 4 ? scalar.majority32 : scalar.majority24)(counts.data() + 4, count, want.targetRow(), want.bitRow());
                (channels == 4 ? body->majority32 : body->majority24)(counts.data() + 4, count, got.targetRow(), got.bitRow());
                EXPECT_EQ(got.bits, want.bits);
                EXPECT_EQ(got.target, want.target);
              }
            }
        }
    }
}

}  // namespace
