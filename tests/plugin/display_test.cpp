// Parameter display text (code 7): the bytes of "%f" in the C locale, whatever locale the host set;
// each thread's own, so that threads asking at once, and a deinstantiate, never spoil a text that a
// caller reads after its call returned. Also run under ThreadSanitizer.
#include "built_plugin.h"

#include <gtest/gtest.h>

#include <malloc.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <atomic>
#include <cfloat>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace velsark;  // hostkit::

extern char** environ;

namespace {

using hostkit::bitsOf;
using hostkit::numberWord;

constexpr const char* kCommaLocale = "de_DE.UTF-8";

// The display field of one slot after setting value, as the plugin answers it.
std::string displayed(const hostkit::Plugin& plugin, const hostkit::Instance& instance, float value) {
    const uint32_t thickness = plugin.parameterIndex("Thickness");
    instance.setParameter(thickness, 1.0f);  // a set only stores a value that compares unequal (0.0 over -0.0)
    instance.setParameter(thickness, value);
    EXPECT_EQ(bitsOf(instance.parameter(thickness)), bitsOf(value));
    const FFMixed answer = plugin.call(FF_GETPARAMETERDISPLAY, numberWord(thickness, 0x77), numberWord(instance.id()));
    return std::string(static_cast<const char*>(answer.PointerValue), 16);
}

// The oracle: "%f" printed by the C library in the C locale into a field of 16 spaces, cut to 15
// characters and the zero byte.
std::string cLocaleField(float value) {
    EXPECT_STREQ(std::setlocale(LC_ALL, nullptr), "C");
    char field[16];
    std::memset(field, ' ', sizeof field);
    std::snprintf(field, sizeof field, "%f", static_cast<double>(value));
    return std::string(field, sizeof field);
}

// Sets the process locale as a host does at start-up, and restores the one before.
class ProcessLocale {
public:
    explicit ProcessLocale(const char* name) : before_(std::setlocale(LC_ALL, nullptr)) {
        set_ = std::setlocale(LC_ALL, name) != nullptr;
    }
    ~ProcessLocale() { std::setlocale(LC_ALL, before_.c_str()); }
    bool set() const { return set_; }

private:
    std::string before_;
    bool set_ = false;
};

// Builds the comma locale into a temporary folder for the suite and points LOCPATH at it; the
// system's locale archive is never written.
class DisplayTextTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::string pattern = ::testing::TempDir() + "velsark_locale_XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) return;
        folder_ = pattern;
        const std::string target = folder_ + "/" + kCommaLocale;
        const char* argv[] = {"localedef", "-i", "de_DE", "-f", "UTF-8", target.c_str(), nullptr};
        pid_t child;
        if (posix_spawnp(&child, "localedef", nullptr, nullptr, const_cast<char**>(argv), environ) == 0) {
            int status = 0;
            waitpid(child, &status, 0);
        }
        const char* path = std::getenv("LOCPATH");
        if (path != nullptr) locpathBefore_ = path;
        hadLocpath_ = path != nullptr;
        setenv("LOCPATH", folder_.c_str(), 1);
    }
    static void TearDownTestSuite() {
        if (hadLocpath_) setenv("LOCPATH", locpathBefore_.c_str(), 1);
        else unsetenv("LOCPATH");
        if (!folder_.empty()) std::filesystem::remove_all(folder_);
    }

    // Switches to the comma locale and checks that the C library now prints a decimal comma.
    static void expectCommaLocale(const ProcessLocale& locale) {
        ASSERT_TRUE(locale.set()) << "localedef could not build " << kCommaLocale
                                  << " (the test group of scripts/install-deps.sh installs locales)";
        char text[16];
        std::snprintf(text, sizeof text, "%f", 0.5);
        ASSERT_STREQ(text, "0,500000");
    }

    const hostkit::PluginFile& plugin = testsupport::builtPlugin();

private:
    static std::string folder_;
    static std::string locpathBefore_;
    static bool hadLocpath_;
};

std::string DisplayTextTest::folder_;
std::string DisplayTextTest::locpathBefore_;
bool DisplayTextTest::hadLocpath_ = false;

TEST_F(DisplayTextTest, LiteralTextsInEitherLocale) {
    hostkit::Instance instance(plugin, 4, 4);
    struct Row {
        float value;
        const char* text;  // sixteen bytes: text, zero byte, spaces
    };
    const Row rows[] = {
        {0.01f, "0.010000\0       "},
        {-1.5f, "-1.500000\0      "},
        {100000000.0f, "100000000.00000\0"},  // the sixteenth character is cut
        {0.5f, "0.500000\0       "},
    };
    for (const char* name : {"C", kCommaLocale}) {
        SCOPED_TRACE(name);
        ProcessLocale locale(name);
        if (std::strcmp(name, "C") != 0) {
            ASSERT_NO_FATAL_FAILURE(expectCommaLocale(locale));
        }
        for (const Row& row : rows) EXPECT_EQ(displayed(plugin, instance, row.value), std::string(row.text, 16));
    }
}

// Special values, the float range's ends, roundings and a spread of random bit patterns, each against
// the C library's own "%f" in the C locale.
TEST_F(DisplayTextTest, EqualsTheCLocalePrintfUnderACommaLocale) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    std::vector<float> values = {nan,   -nan,    inf,         -inf,           FLT_MAX,   -FLT_MAX, FLT_MIN,
                                 -FLT_MIN, FLT_TRUE_MIN, 0.0f, -0.0f,      1e-7f,     -1e-7f,   5e-7f,
                                 -5e-7f, 0.0000015f, 123456.7f, -999999.94f, 1e15f, 16777216.0f, -2.5f};
    std::mt19937 random(20240611);
    for (int i = 0; i < 3000; ++i) {
        const uint32_t bits = random();
        float value;
        std::memcpy(&value, &bits, sizeof value);
        values.push_back(value);
    }
    std::vector<std::string> expected;
    for (float value : values) expected.push_back(cLocaleField(value));

    hostkit::Instance instance(plugin, 4, 4);
    ProcessLocale locale(kCommaLocale);
    ASSERT_NO_FATAL_FAILURE(expectCommaLocale(locale));
    for (size_t i = 0; i < values.size(); ++i) {
        SCOPED_TRACE("bits " + std::to_string(bitsOf(values[i])));
        ASSERT_EQ(displayed(plugin, instance, values[i]), expected[i]);
    }
}

// ---- Threads ----

// The text answered for a slot, as the caller holds it: the address, read after the call returned.
const char* displayAddress(const hostkit::Instance& instance, uint32_t slot) {
    return static_cast<const char*>(hostkit::addressOf(instance.call(FF_GETPARAMETERDISPLAY, numberWord(slot))));
}

// Readers on several threads ask for the same slot at once while another thread switches its value
// between two texts of different lengths: every text a reader copies after its call returned is one
// of the two, whole. Each thread has a field of its own, the same at every call.
TEST(DisplayThreads, ThreadsAskingAtOnceEachReadAWholeTextOfAValueSet) {
    const hostkit::PluginFile& plugin = testsupport::builtPlugin();
    const hostkit::Instance instance(plugin, 4, 4);
    const uint32_t slot = plugin.parameterIndex("Thickness");
    const float values[2] = {0.5f, -12345.25f};
    const std::string fields[2] = {cLocaleField(values[0]), cLocaleField(values[1])};
    instance.setParameter(slot, values[0]);

    constexpr int kReaders = 4, kCalls = 20000;
    std::atomic<bool> stop{false};
    std::thread setter([&] {
        for (int k = 0; !stop.load(); ++k) instance.setParameter(slot, values[k & 1]);
    });
    std::vector<long> wrong(kReaders, 0);
    std::vector<std::set<const char*>> addresses(kReaders);
    std::vector<std::thread> readers;
    for (int r = 0; r < kReaders; ++r)
        readers.emplace_back([&, r] {
            for (int k = 0; k < kCalls; ++k) {
                const char* text = displayAddress(instance, slot);
                const std::string copy(text, 16);
                if (copy != fields[0] && copy != fields[1]) ++wrong[r];
                addresses[r].insert(text);
            }
        });
    for (std::thread& t : readers) t.join();
    stop = true;
    setter.join();

    std::set<const char*> all;
    for (int r = 0; r < kReaders; ++r) {
        EXPECT_EQ(wrong[r], 0) << "reader " << r << ": texts that were neither value";
        EXPECT_EQ(addresses[r].size(), 1u) << "reader " << r;
        all.insert(addresses[r].begin(), addresses[r].end());
    }
    EXPECT_EQ(all.size(), size_t(kReaders)) << "each thread its own field";
}

// A thread's texts stay as they were while it asks about other slots, and outlive a deinstantiate
// of their instance, by this thread or another, until the thread asks again.
TEST(DisplayThreads, ATextOutlivesItsInstanceUntilItsThreadAsksAgain) {
    const hostkit::PluginFile& plugin = testsupport::builtPlugin();
    const uint32_t thickness = plugin.parameterIndex("Thickness"), threshold = plugin.parameterIndex("Threshold");
    for (const bool elsewhere : {false, true}) {
        SCOPED_TRACE(elsewhere ? "deinstantiated on another thread" : "deinstantiated on this thread");
        auto instance = std::make_unique<hostkit::Instance>(plugin, 4, 4);
        instance->setParameter(thickness, 0.25f);
        instance->setParameter(threshold, 7.5f);
        const char* first = displayAddress(*instance, thickness);
        const char* second = displayAddress(*instance, threshold);
        EXPECT_NE(first, second);
        EXPECT_EQ(std::string(first, 16), cLocaleField(0.25f)) << "asking for another slot leaves the first text";
        if (elsewhere) {
            std::thread([&] { instance.reset(); }).join();
        } else {
            instance.reset();
        }
        EXPECT_EQ(std::string(first, 16), cLocaleField(0.25f));
        EXPECT_EQ(std::string(second, 16), cLocaleField(7.5f));
    }
}

// Fields for instances that are gone do not pile up: a thread that makes, asks about and drops
// instance after instance holds no more heap at the end than after the first few.
TEST(DisplayThreads, AThreadHoldsNoFieldsForInstancesThatAreGone) {
    const hostkit::PluginFile& plugin = testsupport::builtPlugin();
    const uint32_t slot = plugin.parameterIndex("Thickness");
    const auto cycle = [&](int times) {
        for (int k = 0; k < times; ++k) {
            const hostkit::Instance instance(plugin, 4, 4);
            displayAddress(instance, slot);
        }
    };
    cycle(100);
    const size_t before = mallinfo2().uordblks;
    cycle(20000);
    const size_t after = mallinfo2().uordblks;
    if (before == 0) GTEST_SKIP() << "no heap statistics under this allocator";
    // A set of fields is 128 bytes and a table node: 20000 kept would be well over 2.5 MB.
    EXPECT_LT(after, before + (512u << 10)) << "heap in use grew from " << before << " to " << after << " bytes";
}

}  // namespace
