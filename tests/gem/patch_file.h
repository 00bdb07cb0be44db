// Reads a Pd patch file as Pd numbers it: the top-level boxes in file order (index 0, 1, ...) and
// their connections, so the Gem test can find the objects of the shipped demo patch and wire into it.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace gemtest {

struct PatchBox {
    std::string kind;               // "obj", "msg", "text", "floatatom", ...; "restore" for a subpatch
    std::vector<std::string> atoms;  // after the position: an object's class and arguments, a message's text
};

struct PatchConnection {
    int from = 0, outlet = 0, to = 0, inlet = 0;
};

struct Patch {
    std::vector<PatchBox> boxes;
    std::vector<PatchConnection> connections;

    // The index of the one object of this class (and first argument, when given); none when there is
    // no such object or more than one.
    std::optional<int> object(const std::string& className, const std::string& firstArgument = "") const;
    bool connected(int from, int outlet, int to, int inlet) const;
};

// Throws std::runtime_error when the text is not a patch.
Patch parsePatch(const std::string& text);

}  // namespace gemtest
