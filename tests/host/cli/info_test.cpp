// `velsark-host info` against the answers of the plugin itself, queried directly through plugMain.
#include "built_plugin.h"
#include "host_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

using namespace velsark;  // hostkit::

namespace {

using namespace hosttest;

// A name field is 16 bytes and has no terminator when the name fills it, as "Contours BinSize"
// does, so the length is capped at 16. The code must be one that answers with an address and the
// index must be in range, because the answer is read without a check.
std::string nameAt(const hostkit::Plugin& plugin, uint32_t code, uint32_t index) {
    const char* field = static_cast<const char*>(plugin.call(code, hostkit::numberWord(index)).PointerValue);
    return std::string(field, strnlen(field, 16));
}

// The pattern has to cover a whole line, not just part of it. Literal text put into it goes
// through quoted() first, or its punctuation would act as regex syntax.
bool hasLine(const std::string& text, const std::string& pattern) {
    const std::regex line(pattern);
    for (const auto& l : lines(text))
        if (std::regex_match(l, line)) return true;
    return false;
}

// In the replacement, $& stands for the matched character and the backslash before it is literal,
// so "0.5" becomes "0\.5".
std::string quoted(const std::string& text) { return std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)"); }

// The host runs as a separate process, and its printed text is compared with what this process
// gets from the same kind of calls.
TEST(HostInfo, ListsRecordsCapabilitiesParametersAndOutputsAsThePluginAnswersThem) {
    TempFolder folder;
    const Result info = runProgram({kHost, "info", kPlugin}, folder.path());
    ASSERT_EQ(info.status, 0) << info.err;

    const hostkit::PluginFile plugin(testsupport::kPluginPath, hostkit::Lifecycle::kLoadedOnly);
    // Names, types and defaults read as zero until the plugin is initialised, so this call must
    // come before the queries below.
    ASSERT_EQ(plugin.answer(FF_INITIALISE), FF_SUCCESS);
    EXPECT_TRUE(hasLine(info.out, "name: +Velsark_Fill")) << info.out;
    EXPECT_TRUE(hasLine(info.out, "unique identifier: +KWPX")) << info.out;
    EXPECT_TRUE(hasLine(info.out, "API version: +2\\.201")) << info.out;
    EXPECT_TRUE(hasLine(info.out, "plugin version: +1\\.10")) << info.out;

    // The labels are the host's wording; the numbers beside them come from the plugin.
    const std::pair<uint32_t, const char*> capabilities[] = {{FF_CAP_16BITVIDEO, "16-bit frames"},
                                                             {FF_CAP_24BITVIDEO, "24-bit frames"},
                                                             {FF_CAP_32BITVIDEO, "32-bit frames"},
                                                             {FF_CAP_PROCESSFRAMECOPY, "process frame with copy"},
                                                             {FF_CAP_MINIMUMINPUTFRAMES, "minimum input frames"},
                                                             {FF_CAP_MAXIMUMINPUTFRAMES, "maximum input frames"}};
    // The answer is expected as the plain number the plugin gives: 24-bit frames answers 1, so the
    // row must end in 1.
    for (const auto& [index, name] : capabilities)
        EXPECT_TRUE(hasLine(info.out, " +" + quoted(name) + " +" + std::to_string(plugin.answer(FF_GETPLUGINCAPS, index)))) << name;

    // Each parameter row: index, quoted name, type, default, and the display text of the default as
    // a fresh instance gives it.
    const hostkit::Instance instance(plugin, 64, 64);
    // The count is asserted before the loop, so that a plugin answering 0 cannot pass by having no
    // rows checked.
    const uint32_t parameters = plugin.answer(FF_GETNUMPARAMETERS);
    ASSERT_EQ(parameters, 8u);
    for (uint32_t i = 0; i < parameters; ++i) {
        const std::string name = nameAt(plugin, FF_GETPARAMETERNAME, i);
        // Display text belongs to an instance, so this call needs the instance's identifier as
        // well as the parameter's index.
        const char* display = static_cast<const char*>(
            plugin.call(FF_GETPARAMETERDISPLAY, hostkit::numberWord(i), hostkit::numberWord(instance.id())).PointerValue);
        const std::string type = plugin.answer(FF_GETPARAMETERTYPE, i) == FF_TYPE_BOOLEAN ? "boolean" : "standard";
        // The default column accepts any text without spaces (\S+), while the display text must
        // match exactly. Row 0 therefore looks like: 0 "Threshold" standard, some default, then
        // the quoted display text.
        const std::string row = " +" + std::to_string(i) + " +\"" + quoted(name) + "\" +" + type + " +\\S+ +\"" +
                                quoted(std::string(display, strnlen(display, 16))) + "\"";
        EXPECT_TRUE(hasLine(info.out, row)) << "parameter " << i << " (" << name << ") in\n" << info.out;
    }

    // Each parameter's meaning and useful range follow its row; switches say how the plugin reads
    // them (on when > 0, not 0, or truncated not 0).
    const std::vector<std::pair<std::string, std::string>> ranges = {
        {"Threshold", "useful range: 0 to 1; continuous"},
        {"Invert", "useful range: 0 or 1; switch, on when > 0"},
        {"Cleanse", "useful range: 0 or 1; switch, on when > 0"},
        {"Show Contours", "useful range: 0 or 1; switch, on when > 0"},
        {"Thickness", "useful range: 0 to 0.1 (0.004 is 1 pixel); continuous"},
        {"Scaled Values", "useful range: 0 or 1; switch, on when not 0"},
        {"Unique ID", "useful range: 0 or 1; switch, on when truncated toward zero it is not 0"},
        {"Max Countours", "useful range: 1 or more (truncated); whole number"}};
    const auto infoLines = lines(info.out);
    for (const auto& [name, range] : ranges) {
        const std::string quotedName = "\"" + name + "\"";
        // The quotes are part of the search, and the first line that holds the quoted name is
        // taken as the parameter's row.
        const auto row = std::find_if(infoLines.begin(), infoLines.end(), [&](const std::string& l) { return l.find(quotedName) != std::string::npos; });
        // The two lines after the row are read below, so both must exist. The && stops before `row
        // + 2` is formed when nothing was found.
        ASSERT_TRUE(row != infoLines.end() && row + 2 < infoLines.end()) << name;
        EXPECT_FALSE(row[1].find_first_not_of(' ') == std::string::npos) << name << " has no meaning line";
        // Only the indentation is removed, so the rest of the range line must agree to the
        // character.
        EXPECT_EQ(row[2].substr(row[2].find_first_not_of(' ')), range) << name;
        // run's own cap for real footage, beside the plugin's default.
        if (name == "Max Countours") {
            // This parameter has one more line than the others, so the bound is checked again
            // before row[3] is read.
            ASSERT_TRUE(row + 3 < infoLines.end());
            EXPECT_NE(row[3].find("velsark-host run sets it to 100000 unless --set names a value"), std::string::npos) << row[3];
        }
    }

    const uint32_t outputs = plugin.answer(FF_GETNUMOUTPUTS);
    ASSERT_EQ(outputs, 10u);
    for (uint32_t k = 0; k < outputs; ++k) {
        // The type appears both as a word and as its number. Output 0 answers 10, which gives: 0
        // "Contours X" standard (10).
        const uint32_t type = plugin.answer(FF_GETOUTPUTTYPE, k);
        const std::string row = " +" + std::to_string(k) + " +\"" + quoted(nameAt(plugin, FF_GETOUTPUTNAME, k)) + "\" +" +
                                (type == FF_TYPE_STANDARD ? "standard" : "boolean") + " \\(" + std::to_string(type) + "\\)";
        EXPECT_TRUE(hasLine(info.out, row)) << "output " << k << " in\n" << info.out;
    }
}

}  // namespace
