// The console's JSON: the states as the page and the API read them, and parameter changes as POST
// /api/params sends them. What goes out is written with the host kit's one text of the plugin's
// numbers, the one the result files use: a float in the shortest text that reads back as the same
// float, null for NaN and the infinities.
#pragma once

#include "velsark_console.h"

#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace velsark::console {

// One plot point per frame: seconds since the console started, blobs, the plugin's milliseconds.
struct Sample {
    double t;
    int blobs;
    double pluginMs;
};

// Compact JSON text, item after item, with the commas where they belong. Text that is not UTF-8
// is replaced, so it never throws on what it is given.
class JsonText {
public:
    JsonText& openObject() { return open('{'); }
    JsonText& closeObject() { return close('}'); }
    JsonText& openArray() { return open('['); }
    JsonText& closeArray() { return close(']'); }
    JsonText& key(std::string_view name);  // names the next item of an object
    JsonText& string(std::string_view text);
    JsonText& single(float value);   // a number the plugin made, as the float it is
    JsonText& number(double value);  // null when not finite
    JsonText& integer(long long value);
    JsonText& boolean(bool value);
    JsonText& unsignedInteger(unsigned long long value);
    JsonText& raw(std::string_view json);  // an item written already
    const std::string& text() const { return text_; }

private:
    JsonText& open(char bracket);
    JsonText& close(char bracket);
    void item();  // a comma before every item of a container but its first
    std::string text_;
    std::vector<bool> first_;  // per open container: nothing in it yet
    bool keyed_ = false;       // a key was written, its value comes next
};

std::string toJson(const std::vector<ParameterState>& parameters);
std::string toJson(const StatusState& status);
// The order the console shows a frame's blobs in, as their places in the plugin's list: the selected
// ones first, then the others, each part by area, largest first (an area that is not a number
// last), and in the plugin's order where areas are equal. What a user looks for (the people, the
// touches the host hands on) is at the top, the specks it leaves out below.
std::vector<uint32_t> tableOrder(const std::vector<BlobState>& blobs);
// The frame and its blobs in the plugin's units, in tableOrder, each with its place in the plugin's
// list ("index"); with `samples`, the plot points since the last one.
std::string toJson(const FrameState& frame, const std::vector<Sample>* samples = nullptr);
std::string toJson(const std::vector<Sample>& samples);
// A pictures event: the input and a second picture (base64 JPEG; `second` names it, "returned" or
// "prepared") and the blobs drawn over them in tableOrder, [id, x, y, angle, major, minor, track
// (null: none), selected] for each blob with finite geometry.
std::string picturesJson(const FrameState& shown, int width, int height, const std::string& input, const char* second,
                         const std::string& secondPicture);

// What POST /api/login sends: a one-time code, or the token typed into the login form.
struct LoginRequest {
    std::string code, token;
};
// {"code": "..."} or {"token": "..."}, or a one-line reason to refuse it.
std::variant<LoginRequest, std::string> parseLogin(const std::string& body);

// The changes a POST body asks for, or a one-line reason to refuse them all (a name of a "state"
// row among them: it is read only).
std::variant<ParameterChanges, std::string> parseChanges(const std::string& body, const std::vector<ParameterState>& parameters);
// "" when the body of POST /api/relearn is the empty object it takes, else the reason to refuse it.
std::string relearnBodyProblem(const std::string& body);

// Value, display and verdict of each named parameter replaced by the given ones; other fields kept.
void mergeValues(std::vector<ParameterState>& into, const std::vector<ParameterState>& from);

}  // namespace velsark::console
