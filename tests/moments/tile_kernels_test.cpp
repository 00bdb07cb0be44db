// The fast integer (and binary double) tile kernels against their plain scalar twins, byte for byte, on random tiles of
// every size up to 32 x 32, with and without a channel of interest.
#include "moments_internal.h"

#include <gtest/gtest.h>
#include <opencv2/core/hal/interface.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

namespace {

namespace md = cvmod::moments_detail;

struct KernelPair {
    const char* name;
    md::TileKernel fast;
    md::TileKernel scalar;
    int elemSize;
};

using md::PixelValue;

const KernelPair kPairs[] = {
    {"tileKernel8u", md::tileKernel8u, md::scalarTileKernel<PixelValue::Plain8u>, 1},
    {"tileKernel16u", md::tileKernel16u, md::scalarTileKernel<PixelValue::Plain16u>, 2},
    {"tileKernel16s", md::tileKernel16s, md::scalarTileKernel<PixelValue::Plain16s>, 2},
    {"binaryTileKernel8", md::binaryTileKernel8, md::scalarTileKernel<PixelValue::Binary8>, 1},
    {"binaryTileKernel16", md::binaryTileKernel16, md::scalarTileKernel<PixelValue::Binary16>, 2},
    {"binaryTileKernel32f", md::binaryTileKernel32f, md::scalarTileKernel<PixelValue::Binary32f>, 4},
    {"binaryTileKernel64f", md::binaryTileKernel64f, md::scalarTileKernel<PixelValue::Binary64f>, 8},
};

enum class Fill { Random, Extreme, Sparse };

// Random bytes cover every value of every element type (for the float kernel: every bit pattern,
// signed zeros, NaNs and denormals included).
void fillBytes(std::vector<unsigned char>& bytes, std::mt19937& rng, Fill fill, int elemSize) {
    std::uniform_int_distribution<int> byte(0, 255);
    std::bernoulli_distribution sparse(0.8);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        switch (fill) {
            case Fill::Random: bytes[i] = static_cast<unsigned char>(byte(rng)); break;
            case Fill::Extreme: {
                // 0xFF.. (max unsigned, -1 signed, NaN) or 0x7F/0x80 halves (max and min signed)
                const int lane = static_cast<int>(i % elemSize);
                const int pick = static_cast<int>((i / elemSize) % 3);
                bytes[i] = pick == 0 ? 0xFF : (lane == elemSize - 1 ? (pick == 1 ? 0x7F : 0x80) : (pick == 1 ? 0xFF : 0x00));
                break;
            }
            case Fill::Sparse: bytes[i] = sparse(rng) ? 0 : static_cast<unsigned char>(byte(rng)); break;
        }
    }
}

void expectSame(const KernelPair& k, const unsigned char* tile, int step, int w, int h, int n, int coi) {
    double fast[10], scalar[10];
    std::memset(fast, 0xAB, sizeof fast);
    std::memset(scalar, 0xCD, sizeof scalar);
    ASSERT_EQ(k.fast(tile, step, w, h, n, coi, fast), 0);
    ASSERT_EQ(k.scalar(tile, step, w, h, n, coi, scalar), 0);
    ASSERT_EQ(std::memcmp(fast, scalar, sizeof fast), 0)
        << k.name << " w " << w << " h " << h << " channels " << n << " coi " << coi;
}

TEST(TileKernels, FastKernelsEqualTheirScalarTwinsOnEveryTileSize) {
    std::mt19937 rng(2024);
    for (const KernelPair& k : kPairs)
        for (Fill fill : {Fill::Random, Fill::Extreme, Fill::Sparse})
            for (int w = 1; w <= 32; ++w)
                for (int h = 1; h <= 32; ++h) {
                    const int step = w * k.elemSize + (h % 3) * 8;  // padded rows now and then
                    std::vector<unsigned char> bytes(static_cast<std::size_t>(step) * h);
                    fillBytes(bytes, rng, fill, k.elemSize);
                    expectSame(k, bytes.data(), step, w, h, 1, 0);
                }
}

TEST(TileKernels, FastKernelsEqualTheirScalarTwinsWithAChannelOfInterest) {
    std::mt19937 rng(99);
    for (const KernelPair& k : kPairs)
        for (int n : {2, 3, 4})
            for (int coi = 1; coi <= n; ++coi)
                for (int w = 1; w <= 32; ++w)
                    for (int h : {1, 7, 32}) {
                        const int step = w * n * k.elemSize + 4;
                        std::vector<unsigned char> bytes(static_cast<std::size_t>(step) * h);
                        fillBytes(bytes, rng, Fill::Random, k.elemSize);
                        expectSame(k, bytes.data(), step, w, h, n, coi);
                    }
}

// A tile that ends right before an unreadable page: a kernel that reads past the tile's last pixel
// crashes here instead of passing by luck.
TEST(TileKernels, FastKernelsReadNothingBeyondTheTile) {
    const long page = sysconf(_SC_PAGESIZE);
    void* region = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(region, MAP_FAILED);
    unsigned char* base = static_cast<unsigned char*>(region);
    ASSERT_EQ(mprotect(base + page, page, PROT_NONE), 0);
    std::memset(base, 1, page);
    for (const KernelPair& k : kPairs)
        for (int n : {1, 3})
            for (int w = 1; w <= 32; ++w) {
                const int h = 5, step = w * n * k.elemSize;
                const unsigned char* tile = base + page - static_cast<long>(step) * h;
                double fast[10], scalar[10];
                k.fast(tile, step, w, h, n, n == 1 ? 0 : 3, fast);
                k.scalar(tile, step, w, h, n, n == 1 ? 0 : 3, scalar);
                EXPECT_EQ(std::memcmp(fast, scalar, sizeof fast), 0) << k.name << " w " << w << " n " << n;
            }
    munmap(region, 2 * page);
}

}  // namespace
