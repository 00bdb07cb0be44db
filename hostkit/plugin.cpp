// The typed calls: records, tables and names read through the entry, and instances with their
// parameters, frames, lock and spreads.
#include "hostkit.h"

namespace velsark::hostkit {
namespace {

// A fixed 16-character name field: the text up to its first zero byte, or all 16 characters.
std::string nameField(const void* address) {
    // Null comes from answeredAddress when the plugin refuses, so a refused name reads as an empty
    // string.
    if (address == nullptr) return {};
    char field[16];
    // All 16 bytes are copied however short the name is, so the address must have 16 readable
    // bytes behind it.
    std::memcpy(field, address, sizeof field);
    // strnlen stops at 16, because a name that fills the field has no zero byte to end it.
    return std::string(field, strnlen(field, sizeof field));
}

std::string textAt(const char* address) { return address == nullptr ? std::string() : std::string(address); }

// The word is an address unless the plugin answered failure (some leave junk in the other half).
const void* answeredAddress(FFMixed answer) { return numberOf(answer) == FF_FAIL ? nullptr : addressOf(answer); }

// Rows 0 to count - 1 of a table whose row count the code answers; none when it is refused (a plain
// FreeFrame plugin refuses the output codes).
template <class Row, class Fill>
std::vector<Row> tableRows(const Plugin& plugin, uint32_t countCode, Fill fill) {
    // The count is asked once, before any row is read.
    const uint32_t count = plugin.answer(countCode);
    std::vector<Row> rows;
    // FF_FAIL is the largest 32-bit value, so without the first test a refused count would run the
    // loop some four billion times.
    for (uint32_t i = 0; count != FF_FAIL && i < count; ++i) {
        Row row;
        // Set before fill runs, because the callers' fill functions ask the plugin for the row by
        // this index.
        row.index = i;
        fill(row);
        rows.push_back(std::move(row));
    }
    return rows;
}

template <class Row>
std::optional<uint32_t> indexNamed(const std::vector<Row>& rows, const std::string& name) {
    // The first match wins, so of two rows with the same name only the lower index can be found by
    // name.
    for (const Row& row : rows)
        if (row.name == name) return row.index;
    return std::nullopt;
}

// The lookup for callers that need an index: a failed search becomes an error that lists what
// would have matched, such as: unknown parameter "Foo"; valid names: "Bar", "Baz".
template <class Row>
uint32_t indexOrThrow(const std::vector<Row>& rows, const std::string& name, const char* kind) {
    if (const auto index = indexNamed(rows, name)) return *index;
    std::string names;
    for (const Row& row : rows) names += (names.empty() ? "\"" : ", \"") + row.name + "\"";
    throw Error(std::string("unknown ") + kind + " \"" + name + "\"; valid names: " + (names.empty() ? "none" : names));
}

std::string formatOf(uint32_t width, uint32_t height, BitDepth depth) {
    // Zero bits marks a depth code that bytesPerPixel does not know, and the text then shows the
    // raw code. Three bytes per pixel give "640x480 24-bit frames".
    const uint32_t bits = 8 * static_cast<uint32_t>(bytesPerPixel(depth));
    const std::string depthName = bits == 0 ? "bit-depth code " + std::to_string(depth) : std::to_string(bits) + "-bit";
    return std::to_string(width) + "x" + std::to_string(height) + " " + depthName + " frames";
}

// The default also catches unknown depth codes; the Instance constructor rules those out through
// bytesPerPixel before it asks.
uint32_t capabilityOf(BitDepth depth) {
    switch (depth) {
        case FF_DEPTH_16: return FF_CAP_16BITVIDEO;
        case FF_DEPTH_24: return FF_CAP_24BITVIDEO;
        default: return FF_CAP_32BITVIDEO;
    }
}

}  // namespace

Plugin::Plugin(Entry entry, std::string name) : entry_(entry), name_(std::move(name)) {}

bool Plugin::initialise() const { return answer(FF_INITIALISE) == FF_SUCCESS; }

void Plugin::deinitialise() const { call(FF_DEINITIALISE, numberWord(0)); }

// The two records are asked for separately, and a refused one leaves its fields as PluginInfo sets
// them up.
PluginInfo Plugin::info() const {
    PluginInfo info;
    if (const void* record = answeredAddress(call(FF_GETINFO, numberWord(0)))) {
        PlugInfoStruct copy;
        std::memcpy(&copy, record, sizeof copy);
        info.apiMajor = copy.APIMajorVersion;
        info.apiMinor = copy.APIMinorVersion;
        // The length is bounded by the field's size, since the identifier need not end in a zero
        // byte.
        info.uniqueId = std::string(copy.uniqueID, strnlen(copy.uniqueID, sizeof copy.uniqueID));
        info.name = nameField(copy.pluginName);
        info.type = copy.pluginType;
    }
    if (const void* record = answeredAddress(call(FF_GETEXTENDEDINFO, numberWord(0)))) {
        PlugExtendedInfoStruct copy;
        std::memcpy(&copy, record, sizeof copy);
        info.hasExtended = true;
        info.versionMajor = copy.PluginMajorVersion;
        info.versionMinor = copy.PluginMinorVersion;
        // These two are pointers to zero-terminated text rather than fixed fields, so they go
        // through textAt, which accepts null.
        info.description = textAt(copy.Description);
        info.about = textAt(copy.About);
    }
    return info;
}

// Nothing is kept between calls: a table of 8 parameters takes one count request and 24 row
// requests each time.
std::vector<ParameterInfo> Plugin::parameters() const {
    return tableRows<ParameterInfo>(*this, FF_GETNUMPARAMETERS, [this](ParameterInfo& row) {
        row.name = nameField(answeredAddress(call(FF_GETPARAMETERNAME, numberWord(row.index))));
        row.type = answer(FF_GETPARAMETERTYPE, row.index);
        row.defaultValue = floatOf(call(FF_GETPARAMETERDEFAULT, numberWord(row.index)));
    });
}

std::vector<OutputInfo> Plugin::outputs() const {
    return tableRows<OutputInfo>(*this, FF_GETNUMOUTPUTS, [this](OutputInfo& row) {
        row.name = nameField(answeredAddress(call(FF_GETOUTPUTNAME, numberWord(row.index))));
        row.type = answer(FF_GETOUTPUTTYPE, row.index);
    });
}

uint32_t Plugin::capability(uint32_t index) const { return answer(FF_GETPLUGINCAPS, index); }

// Each lookup by name reads the whole table from the plugin again, so code that runs for every
// frame does better to look the index up once and keep it.
std::optional<uint32_t> Plugin::findParameter(const std::string& name) const { return indexNamed(parameters(), name); }
std::optional<uint32_t> Plugin::findOutput(const std::string& name) const { return indexNamed(outputs(), name); }
uint32_t Plugin::parameterIndex(const std::string& name) const { return indexOrThrow(parameters(), name, "parameter"); }
uint32_t Plugin::outputIndex(const std::string& name) const { return indexOrThrow(outputs(), name, "output"); }

Instance::Instance(const Plugin& plugin, uint32_t width, uint32_t height, BitDepth depth) : plugin_(plugin) {
    VideoInfoStruct request{width, height, depth, 1};
    // The request is a local, so its address is good only during this call. The whole answer is
    // kept, as later calls hand it back to name the instance.
    id_ = plugin.call(FF_INSTANTIATE, addressWord(&request));
    if (numberOf(id_) != FF_FAIL) return;
    // Asked only after a failure, to word the error: "refuses" when the plugin reports the depth
    // as supported, "does not take" otherwise.
    const bool offered = bytesPerPixel(depth) != 0 && plugin.capability(capabilityOf(depth)) == 1;
    // Throwing here means the destructor does not run, so no FF_DEINSTANTIATE is sent for an
    // instance that was never made.
    throw Error(plugin.name() + (offered ? " refuses " : " does not take ") + formatOf(width, height, depth));
}

Instance::~Instance() { plugin_.call(FF_DEINSTANTIATE, numberWord(0), id_); }

bool Instance::setParameter(uint32_t index, float value) const {
    SetParameterStruct request{index, value};
    return numberOf(call(FF_SETPARAMETER, addressWord(&request))) == FF_SUCCESS;
}

// An unknown name throws; false means only that the plugin did not answer FF_SUCCESS.
bool Instance::setParameter(const std::string& name, float value) const {
    return setParameter(plugin_.parameterIndex(name), value);
}

float Instance::parameter(uint32_t index) const { return floatOf(call(FF_GETPARAMETER, numberWord(index))); }

float Instance::parameter(const std::string& name) const { return parameter(plugin_.parameterIndex(name)); }

std::string Instance::parameterDisplay(uint32_t index) const {
    return nameField(answeredAddress(call(FF_GETPARAMETERDISPLAY, numberWord(index))));
}

// Any answer but FF_FAIL counts as done, a looser test than the FF_SUCCESS that lock and
// setParameter require.
bool Instance::processFrame(void* pixels) const { return numberOf(call(FF_PROCESSFRAME, addressWord(pixels))) != FF_FAIL; }

bool Instance::lock() const {
    // FF_LOCK takes the address of a byte, 1 to take the lock and 0 to release it, not the number
    // itself.
    const uint8_t take = 1;
    return numberOf(call(FF_LOCK, addressWord(&take))) == FF_SUCCESS;
}

bool Instance::unlock() const {
    const uint8_t release = 0;
    return numberOf(call(FF_LOCK, addressWord(&release))) == FF_SUCCESS;
}

// A refusal comes back as FF_FAIL itself, so callers must test for it before using the count as a
// size.
uint32_t Instance::spreadCount(uint32_t output) const { return numberOf(call(FF_GETOUTPUTSLICECOUNT, numberWord(output))); }

// The pointer leads into the plugin's own array, or is null on refusal; spread makes the copy that
// outlasts the lock.
const float* Instance::spreadValues(uint32_t output) const {
    return static_cast<const float*>(answeredAddress(call(FF_GETOUTPUT, numberWord(output))));
}

std::vector<float> Instance::spread(uint32_t output) const {
    const uint32_t count = spreadCount(output);
    const float* values = spreadValues(output);
    // Checked before any pointer arithmetic. An empty result may mean no values or a refused
    // request.
    if (count == 0 || count == FF_FAIL || values == nullptr) return {};
    return std::vector<float>(values, values + count);
}

std::vector<float> Instance::spread(const std::string& name) const { return spread(plugin_.outputIndex(name)); }

std::vector<std::vector<float>> Instance::readOutputs(uint32_t count) const {
    // The arrays may move with every frame, so they are copied while the lock is held.
    const Hold hold(*this);
    std::vector<std::vector<float>> values(count);
    // Element k is output k: an output that gives nothing leaves an empty vector in its place, so
    // the indexes still line up.
    for (uint32_t k = 0; k < count; ++k) values[k] = spread(k);
    return values;
}

std::vector<std::vector<float>> Instance::readOutputs() const {
    const uint32_t count = plugin_.answer(FF_GETNUMOUTPUTS);
    // A refused count becomes 0, or FF_FAIL would be taken as the number of vectors to allocate.
    return readOutputs(count == FF_FAIL ? 0 : count);
}

}  // namespace velsark::hostkit
