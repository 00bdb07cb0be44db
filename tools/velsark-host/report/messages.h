// Lines for the user on stderr, and the progress line they share it with: a message printed while a
// progress line shows starts on a line of its own.
#pragma once

#include <string>

namespace velsark::host {

// A count with its noun, singular or plural: "1 frame", "2 frames".
std::string counted(long long n, const std::string& noun);

// "velsark-host: warning: text".
void warn(const std::string& text);
// "velsark-host: text".
void note(const std::string& text);

// The progress line, redrawn in place on a terminal; endProgressLine() moves past it.
void showProgressLine(const std::string& text);
void endProgressLine();

}  // namespace velsark::host
