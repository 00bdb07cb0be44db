// Pd's file format: records end at an unescaped ';' and an unescaped ',' is an atom of its own.
// "#N canvas" opens a canvas and "#X restore" closes a subpatch, which is one box of the canvas
// around it. Every "#X" record that makes a box takes the next index of its canvas; connect, coords
// and the like make none.
#include "patch_file.h"

#include <algorithm>
#include <cctype>
#include <set>
#include <sstream>
#include <stdexcept>

namespace gemtest {

namespace {

std::vector<std::string> records(const std::string& text) {
    std::vector<std::string> found;
    std::string current;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\\' && i + 1 < text.size()) {
            current += c;
            current += text[++i];
        } else if (c == ';') {
            found.push_back(current);
            current.clear();
        } else if (c == ',') {
            current += " , ";  // an atom of its own, as Pd reads it
        } else {
            current += std::isspace(static_cast<unsigned char>(c)) ? ' ' : c;
        }
    }
    if (current.find_first_not_of(' ') != std::string::npos) throw std::runtime_error("the patch ends inside a record");
    return found;
}

std::vector<std::string> atomsOf(const std::string& record) {
    std::istringstream in(record);
    std::vector<std::string> atoms;
    for (std::string atom; in >> atom;) atoms.push_back(atom);
    return atoms;
}

int number(const std::string& atom) {
    size_t used = 0;
    const int value = std::stoi(atom, &used);
    if (used != atom.size()) throw std::runtime_error("not a whole number in a connection: " + atom);
    return value;
}

const std::set<std::string> kBoxes = {"obj", "msg", "text", "floatatom", "symbolatom", "listbox", "scalar", "restore"};

}  // namespace

Patch parsePatch(const std::string& text) {
    Patch patch;
    int depth = -1;  // the file's own canvas is depth 0
    for (const std::string& record : records(text)) {
        const std::vector<std::string> atoms = atomsOf(record);
        if (atoms.size() < 2) continue;
        if (atoms[0] == "#N" && atoms[1] == "canvas") {
            ++depth;
            continue;
        }
        if (atoms[0] != "#X") continue;
        if (atoms[1] == "restore") --depth;
        if (depth < 0) throw std::runtime_error("a patch starts with #N canvas");
        if (depth > 0) continue;
        if (atoms[1] == "connect") {
            if (atoms.size() != 6) throw std::runtime_error("a connection has four numbers: " + record);
            patch.connections.push_back({number(atoms[2]), number(atoms[3]), number(atoms[4]), number(atoms[5])});
        } else if (kBoxes.count(atoms[1]) != 0) {
            // "#X obj X Y class args..."; a box's trailing ", f WIDTH" is its width, not its text.
            std::vector<std::string> rest(atoms.begin() + std::min<size_t>(4, atoms.size()), atoms.end());
            if (rest.size() >= 2 && rest[rest.size() - 2] == "," && rest.back().find_first_not_of("0123456789") == std::string::npos)
                rest.resize(rest.size() - 2);
            patch.boxes.push_back({atoms[1], rest});
        }
    }
    if (depth != 0) throw std::runtime_error("the patch's canvases are not closed as they were opened");
    return patch;
}

std::optional<int> Patch::object(const std::string& className, const std::string& firstArgument) const {
    std::optional<int> found;
    for (size_t i = 0; i < boxes.size(); ++i) {
        const PatchBox& box = boxes[i];
        if (box.kind != "obj" || box.atoms.empty() || box.atoms[0] != className) continue;
        if (!firstArgument.empty() && (box.atoms.size() < 2 || box.atoms[1] != firstArgument)) continue;
        if (found) return std::nullopt;
        found = static_cast<int>(i);
    }
    return found;
}

bool Patch::connected(int from, int outlet, int to, int inlet) const {
    return std::any_of(connections.begin(), connections.end(), [&](const PatchConnection& c) {
        return c.from == from && c.outlet == outlet && c.to == to && c.inlet == inlet;
    });
}

}  // namespace gemtest
