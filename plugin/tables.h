// The two global descriptor tables and the plugin's information records.
#pragma once

#include "velsark_fill.h"

#include <cstdint>

namespace velsark {

struct ParameterDescriptor {
    uint32_t type;
    float defaultValue;
    char name[16];
};

struct OutputDescriptor {
    uint32_t type;
    char name[16];
};

constexpr uint32_t kParameterRows = 8;
constexpr uint32_t kOutputRows = 10;

// Zero until initialiseTables() has run; written once, then only read.
extern ParameterDescriptor parameterTable[kParameterRows];
extern OutputDescriptor outputTable[kOutputRows];

// Makes OpenCV's error reporting silent and fills both tables. Safe to call again.
void initialiseTables();

const PlugInfoStruct* pluginInfo();
const PlugExtendedInfoStruct* extendedInfo();
uint32_t capability(uint32_t index);

}  // namespace velsark
