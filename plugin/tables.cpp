// Descriptor tables, information records and capability answers.
#include "tables.h"

#include "cvmod_errors.h"
#include "velsark_analysis.h"

#include <algorithm>
#include <cstring>
#include <mutex>

namespace velsark {

// Both tables start as zeros and are built from the constant source rows below: initialiseTables
// runs fillTables once, and that copies each row to the slot its index names. Readers take no
// lock, so the fill has to come first. An instantiate before it would start Threshold at 0 instead
// of 0.5.
ParameterDescriptor parameterTable[kParameterRows];
OutputDescriptor outputTable[kOutputRows];

namespace {

struct ParameterRow {
    ParameterIndex index;
    const char* name;
    uint32_t type;
    float defaultValue;
};

constexpr ParameterRow kParameterRowsSource[] = {
    {kThreshold, "Threshold", FF_TYPE_STANDARD, 0.5f},
    {kInvert, "Invert", FF_TYPE_BOOLEAN, 0.0f},
    {kCleanse, "Cleanse", FF_TYPE_BOOLEAN, 0.0f},
    {kShowContours, "Show Contours", FF_TYPE_BOOLEAN, 0.0f},
    {kThickness, "Thickness", FF_TYPE_STANDARD, 0.01f},
    {kScaledValues, "Scaled Values", FF_TYPE_BOOLEAN, 1.0f},
    {kUniqueId, "Unique ID", FF_TYPE_BOOLEAN, 0.0f},
    {kMaxContours, "Max Countours", FF_TYPE_STANDARD, 10.0f},
};

struct OutputRow {
    OutputIndex index;
    const char* name;
};

constexpr OutputRow kOutputRowsSource[] = {
    {kContoursX, "Contours X"}, {kContoursY, "Contours Y"}, {kContoursBinSize, "Contours BinSize"},
    {kCentreX, "X"},            {kCentreY, "Y"},            {kWidth, "Width"},
    {kHeight, "Height"},        {kOrientation, "Orientation"}, {kArea, "Area"},
    {kId, "ID"},
};

// Only the number of rows is checked here. Each index must also occur once, since a repeated one
// would overwrite a slot and leave another zero.
static_assert(sizeof(kParameterRowsSource) / sizeof(kParameterRowsSource[0]) == kParameterRows, "one row each");
static_assert(sizeof(kOutputRowsSource) / sizeof(kOutputRowsSource[0]) == kOutputRows, "one row each");
// instantiate reads parameterTable up to kParameterCount, so a shorter table would be read past
// its end.
static_assert(kParameterRows == kParameterCount && kOutputRows == kOutputCount, "tables match the instance");

// A name fills its 16 bytes: the text, then zero bytes; a 16-character name has none.
void writeName(char (&field)[16], const char* text) {
    std::memset(field, 0, sizeof field);
    // "Contours BinSize" has exactly 16 characters and leaves no zero byte, so readers must stop
    // at 16; "Width" is followed by 11 zero bytes.
    std::memcpy(field, text, std::min(std::strlen(text), sizeof field));
}

void fillTables() {
    for (const ParameterRow& row : kParameterRowsSource) {
        ParameterDescriptor& d = parameterTable[row.index];
        d.type = row.type;
        d.defaultValue = row.defaultValue;
        writeName(d.name, row.name);
    }
    for (const OutputRow& row : kOutputRowsSource) {
        OutputDescriptor& d = outputTable[row.index];
        d.type = FF_TYPE_STANDARD;
        writeName(d.name, row.name);
    }
}

// Hosts copy these texts without a null check, so they are empty texts rather than null.
constexpr char kEmptyText[] = "";

const PlugInfoStruct kPluginInfo = {2, 201, {'K', 'W', 'P', 'X'}, "Velsark_Fill", 0};
const PlugExtendedInfoStruct kExtendedInfo = {1, 10, kEmptyText, kEmptyText, 0, nullptr};

}  // namespace

void initialiseTables() {
    cvmod::cvSetErrMode(cvmod::ErrModeSilent);
    // Every later call would write the same values; writing them once keeps readers race-free.
    static std::once_flag filled;
    // A thread that arrives during the first fill waits here until it is complete, so no caller
    // returns to half-written tables.
    std::call_once(filled, fillTables);
}

// The record is static and constant: the pointer stays valid and the caller must not free it.
const PlugInfoStruct* pluginInfo() { return &kPluginInfo; }
const PlugExtendedInfoStruct* extendedInfo() { return &kExtendedInfo; }

uint32_t capability(uint32_t index) {
    switch (index) {
        case FF_CAP_24BITVIDEO:
        case FF_CAP_32BITVIDEO:
        case FF_CAP_MINIMUMINPUTFRAMES:
        case FF_CAP_MAXIMUMINPUTFRAMES:
            // For the two video formats 1 means supported; for the input frame limits it is a
            // count, exactly one frame.
            return 1;
        default:
            return 0;
    }
}

}  // namespace velsark
