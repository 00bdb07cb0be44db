// What the host tests share: where the built programs are, and readers for the files a run writes.
#pragma once

#include "run_program.h"

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#ifndef VELSARK_HOST_PATH
#error "VELSARK_HOST_PATH names the built velsark-host"
#endif

namespace hosttest {

// A sanitizer's build runs the host several times slower, outside the plugin as much as in it: its
// delays and its real-time behaviour say nothing about the program's, so tests that bound them check
// those bounds only in a plain build.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
inline constexpr bool kInstrumented = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
inline constexpr bool kInstrumented = true;
#else
inline constexpr bool kInstrumented = false;
#endif
#else
inline constexpr bool kInstrumented = false;
#endif

inline const std::string kHost = VELSARK_HOST_PATH;
inline const std::string kPlugin = VELSARK_PLUGIN_PATH;
inline const std::string kProbePlugin = VELSARK_PROBE_PLUGIN_PATH;
inline const std::string kNoEntryLibrary = VELSARK_NO_ENTRY_PATH;

// Numbers read as 32-bit floats straight from their text, so that a float printed in its shortest
// form reads back bit for bit.
using Json = nlohmann::basic_json<nlohmann::ordered_map, std::vector, std::string, bool, std::int64_t, std::uint64_t, float>;

// `velsark-host run` with the given arguments; logs go next to the output folder.
inline Result runHost(const TempFolder& folder, std::vector<std::string> args, const std::function<void(pid_t)>& whileRunning = {}) {
    args.insert(args.begin(), {kHost, "run"});
    return runProgram(args, folder.path(), whileRunning);
}

inline Result runHost(std::vector<std::string> args, const Launch& launch) {
    args.insert(args.begin(), {kHost, "run"});
    return runProgram(args, launch);
}

// A program by name from PATH; empty when there is none.
inline std::string findProgram(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::istringstream folders(path ? path : "/usr/bin:/bin");
    for (std::string folder; std::getline(folders, folder, ':');) {
        const fs::path candidate = fs::path(folder) / name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate.string();
    }
    return {};
}

inline std::vector<Json> readJsonLines(const fs::path& path) {
    std::vector<Json> objects;
    for (const auto& line : lines(readFile(path))) objects.push_back(Json::parse(line));
    return objects;
}

// A spread from spreads.jsonl; JSON's null stands for a NaN.
inline std::vector<float> spreadOf(const Json& line, const std::string& name) {
    std::vector<float> values;
    for (const auto& v : line.at("outputs").at(name)) values.push_back(v.is_null() ? std::nanf("") : v.get<float>());
    return values;
}

struct CsvTable {
    std::vector<std::string> header;
    std::vector<std::vector<std::string>> rows;
    // The column of this name; throws when there is none.
    size_t column(const std::string& name) const {
        for (size_t i = 0; i < header.size(); ++i)
            if (header[i] == name) return i;
        throw std::runtime_error("no column " + name);
    }
};

// One CSV record (RFC 4180: quoted cells may hold commas and doubled quotes).
inline std::vector<std::string> splitCells(const std::string& line) {
    std::vector<std::string> cells(1);
    bool quoted = false;
    for (size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (quoted && c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
            cells.back() += '"';
            ++i;
        } else if (c == '"') {
            quoted = !quoted;
        } else if (c == ',' && !quoted) {
            cells.emplace_back();
        } else {
            cells.back() += c;
        }
    }
    return cells;
}

inline CsvTable readCsv(const fs::path& path) {
    CsvTable table;
    const auto all = lines(readFile(path));
    if (all.empty()) return table;
    table.header = splitCells(all.front());
    for (size_t i = 1; i < all.size(); ++i) table.rows.push_back(splitCells(all[i]));
    return table;
}

// An empty cell stands for a NaN or an infinity.
inline float cellFloat(const std::string& cell) { return cell.empty() ? std::nanf("") : std::strtof(cell.c_str(), nullptr); }

// Equal as floats, where two NaNs count as equal.
inline bool sameFloats(const std::vector<float>& a, const std::vector<float>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (!(a[i] == b[i] || (std::isnan(a[i]) && std::isnan(b[i])))) return false;
    return true;
}

inline bool endsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The names in a folder, hidden ones too, sorted, without the tests' own logs.
inline std::vector<std::string> folderNames(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (!endsWith(name, "stdout.txt") && !endsWith(name, "stderr.txt")) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace hosttest
