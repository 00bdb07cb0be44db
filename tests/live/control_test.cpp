// Control over OSC: the parser against a table of good and hostile datagrams (the good ones written
// by liblo itself), and the server driven by liblo's oscsend and by liblo servers that take the
// replies, on loopback and on a binding that is not loopback.
#include "live_support.h"

#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <lo/lo.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>

using namespace velsark;  // live::
using namespace std::chrono_literals;

namespace {

// The order counts. Show answers params with each name's index divided by 8, so "Cleanse" at index
// 2 reads 0.25 and "Max Countours" at index 7 reads 0.875, and the tests compare with these. Eight
// names make every quotient exact in a float. The flood test also takes the first three names by
// index.
const std::vector<std::string> kNames = {"Threshold", "Invert",        "Cleanse",   "Show Contours",
                                         "Thickness", "Scaled Values", "Unique ID", "Max Countours"};
// cases() spells this text out in its datagrams, and one of those is laid out by hand for six
// letters and two zeros, so a new token has to be changed there as well.
const std::string kToken = "s3cret";

using Bytes = std::vector<uint8_t>;

// A message as liblo serialises it.
template <class Fill>
Bytes serialised(const char* path, Fill fill) {
    // Given a null buffer, liblo allocates the serialised bytes itself with malloc and reports
    // their length through size. They belong to the caller, so they are copied into the vector
    // before std::free, and the message is freed separately.
    lo_message m = lo_message_new();
    fill(m);
    size_t size = 0;
    void* data = lo_message_serialise(m, path, nullptr, &size);
    Bytes out(static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + size);
    std::free(data);
    lo_message_free(m);
    return out;
}

// For "Threshold" this gives 36 bytes: 16 for the address with its zeros, 4 for the type tags, 12
// for the name with its zeros and 4 for the float. The cases that cut or alter a datagram count on
// this layout.
Bytes setFloat(const char* name, float v) {
    return serialised("/velsark/set", [&](lo_message m) { lo_message_add_string(m, name), lo_message_add_float(m, v); });
}

// The value travels as eight bytes under the tag d, so it can hold numbers that no float can,
// which the range cases need.
Bytes setDouble(const char* name, double v) {
    return serialised("/velsark/set", [&](lo_message m) { lo_message_add_string(m, name), lo_message_add_double(m, v); });
}

// A padding blob of `bytes` added last, as a sender that wants a reply makes room for it.
void addPadding(lo_message m, size_t bytes) {
    // liblo copies the bytes into the blob and the blob into the message, so both can go when this
    // returns. On the wire the padding costs one more type tag, a 4-byte size and the bytes
    // rounded up to a multiple of 4.
    const std::vector<uint8_t> zeros(bytes, 0);
    lo_blob blob = lo_blob_new(int32_t(bytes), zeros.data());
    lo_message_add_blob(m, blob);
    lo_blob_free(blob);
}

// fill has to run before addPadding, because only a blob that comes last counts as padding; one
// before the value makes the message a bad one.
template <class Fill>
Bytes padded(const char* path, Fill fill, size_t bytes) {
    return serialised(path, [&](lo_message m) { fill(m), addPadding(m, bytes); });
}

// Bundle framing around any elements, written by hand so that it can also be wrong.
Bytes bundle(const std::vector<Bytes>& elements) {
    // The header is 16 bytes: "#bundle" with its zero, then an 8-byte time tag whose value 1 means
    // immediately. The first element's size therefore lies at bytes 16 to 19.
    Bytes out = {'#', 'b', 'u', 'n', 'd', 'l', 'e', 0, 0, 0, 0, 0, 0, 0, 0, 1};
    for (const Bytes& e : elements) {
        // Each element is preceded by its length as a big-endian 32-bit number. A bundle is itself
        // a Bytes value, so the result can be passed in again as an element to build nested ones.
        const uint32_t n = uint32_t(e.size());
        out.insert(out.end(), {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)});
        out.insert(out.end(), e.begin(), e.end());
    }
    return out;
}

// Zeros inside the text survive only if the string was built with an explicit length, as the
// callers with "\0" in their literals do; a bare literal would end at its first zero.
Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// One datagram and what parseControl must make of it. An accepted count above zero can go together
// with a reason, since a bundle may hold both good and bad messages.
struct Case {
    const char* what;
    Bytes datagram;
    bool token;               // the server asks for the token
    size_t accepted;          // messages accepted
    std::string reason;       // a part of the first reason for a rejection; empty: none rejected
    bool refused = false;
};

// Positions matter at the start of this list: ValuesOfEveryTypeAsTheyWereSent picks cases by index
// up to 11, and DamagedDatagramsAreRejectedCleanly draws from the first twelve. A new case belongs
// after those, or the indices there have to move with it.
std::vector<Case> cases() {
    std::vector<Case> c;
    const auto add = [&](const char* what, Bytes d, bool token, size_t accepted, std::string reason, bool refused = false) {
        c.push_back({what, std::move(d), token, accepted, std::move(reason), refused});
    };
    // Good ones.
    add("set f", setFloat("Threshold", 0.8f), false, 1, "");
    add("set i", serialised("/velsark/set", [](lo_message m) { lo_message_add_string(m, "Invert"), lo_message_add_int32(m, 1); }), false, 1, "");
    add("set d", serialised("/velsark/set", [](lo_message m) { lo_message_add_string(m, "Thickness"), lo_message_add_double(m, 2.5); }), false, 1, "");
    add("set T", serialised("/velsark/set", [](lo_message m) { lo_message_add_string(m, "Cleanse"), lo_message_add_true(m); }), false, 1, "");
    add("set F", serialised("/velsark/set", [](lo_message m) { lo_message_add_string(m, "Cleanse"), lo_message_add_false(m); }), false, 1, "");
    add("get", serialised("/velsark/get", [](lo_message m) { lo_message_add_string(m, "Max Countours"); }), false, 1, "");
    add("params", serialised("/velsark/params", [](lo_message) {}), false, 1, "");
    add("token set", serialised("/velsark/set", [](lo_message m) {
            lo_message_add_string(m, "s3cret"), lo_message_add_string(m, "Threshold"), lo_message_add_float(m, 0.5f);
        }), true, 1, "");
    add("token params", serialised("/velsark/params", [](lo_message m) { lo_message_add_string(m, "s3cret"); }), true, 1, "");
    // The number does not fit into 32 bits, so it comes back right only if the tag h is read as a
    // full 64-bit integer.
    add("set h", serialised("/velsark/set", [](lo_message m) { lo_message_add_string(m, "Max Countours"), lo_message_add_int64(m, 5000000000LL); }), false, 1, "");
    add("set d, the largest float", setDouble("Threshold", double(std::numeric_limits<float>::max())), false, 1, "");
    // The largest float is 0x1.fffffep+127, and the midpoint between it and the next power of two
    // is 0x1.ffffffp+127. This is the last double below that midpoint, so it still rounds down to
    // a finite float. The midpoint itself, a bad case further down, rounds to infinity.
    add("set d, the largest double that rounds to a float", setDouble("Threshold", 0x1.fffffefffffffp+127), false, 1, "");
    // The count is of messages, not datagrams, so one bundle with a set and a params gives 2.
    add("bundle of two", bundle({setFloat("Threshold", 0.1f), serialised("/velsark/params", [](lo_message) {})}), false, 2, "");
    add("params padded", padded("/velsark/params", [](lo_message) {}, 100), false, 1, "");
    // A blob of 3 bytes, and of 1 in the next case, is filled up with zeros to a multiple of 4, so
    // padding of any length has to be recognised.
    add("get padded", padded("/velsark/get", [](lo_message m) { lo_message_add_string(m, "Invert"); }, 3), false, 1, "");
    add("set padded", padded("/velsark/set", [](lo_message m) { lo_message_add_string(m, "Invert"), lo_message_add_int32(m, 1); }, 1), false, 1, "");
    add("token get padded", padded("/velsark/get", [](lo_message m) {
            lo_message_add_string(m, "s3cret"), lo_message_add_string(m, "Invert");
        }, 64), true, 1, "");
    add("nested bundle", bundle({bundle({setFloat("Threshold", 0.1f)})}), false, 1, "");
    // A header with no elements is well formed: nothing is accepted, and nothing is rejected
    // either.
    add("empty bundle", bundle({}), false, 0, "");
    // Bad ones: framing.
    add("empty datagram", {}, false, 0, "empty");
    add("three bytes", text("/ve"), false, 0, "not an OSC message");
    // The 12 characters are a multiple of 4, so the length alone does not give it away; what is
    // missing is the zero that ends the address.
    add("address without its end", text("/velsark/set"), false, 0, "not an OSC message");
    // The address is 15 characters and its zero, 16 bytes in all, so it is complete and the
    // datagram ends where the type tags should start.
    add("no type tags", text(std::string("/velsark/params\0", 16)), false, 0, "not an OSC message");
    {
        // Removing 4 of the 36 bytes takes away the float while the type tags still promise one.
        Bytes cut = setFloat("Threshold", 0.8f);
        cut.resize(cut.size() - 4);
        add("value cut off", cut, false, 0, "not an OSC message");
        Bytes odd = setFloat("Threshold", 0.8f);
        odd.push_back(0);
        add("length not a multiple of 4", odd, false, 0, "not an OSC message");
        Bytes typo = setFloat("Threshold", 0.8f);
        typo[16] = 'x';  // the type tag ",sf" becomes ",xf"
        add("unknown type tag", typo, false, 0, "not an OSC message");
    }
    // Address 16, tags 4 and text 4 make 24 bytes, and the string argument runs up to the very end
    // without a closing zero.
    add("string without its end", text(std::string("/velsark/get\0\0\0\0,s\0\0Thre", 24)), false, 0, "not an OSC message");
    // A blob tag whose 4-byte size is not there (or only in part): liblo reads that size before it
    // checks the room for it, so these are the datagrams that read past the end if given bare.
    add("blob without its size", text(std::string("/velsark/get\0\0\0\0,sb\0Invert\0\0", 28)), false, 0, "not an OSC message");
    add("blob with half its size", text(std::string("/velsark/get\0\0\0\0,sb\0Invert\0\0\xff\xff", 30)), false, 0, "not an OSC message");
    // The reason is a framing one and refused stays false, though the server asks for a token: a
    // message has to be readable before its token is looked at.
    add("token, then a blob without its size", text(std::string("/velsark/get\0\0\0\0,ssb\0\0\0\0s3cret\0\0Invert\0\0", 40)), true, 0,
        "not an OSC message");
    // The bundle states the element's length correctly as 28, so the bundle framing passes and the
    // fault has to be found in the message inside.
    add("blob without its size in a bundle", bundle({text(std::string("/velsark/get\0\0\0\0,sb\0Invert\0\0", 28))}), false, 0,
        "not an OSC message");
    // Eight bytes hold the name but not the 8-byte time tag. The empty bundle among the good cases
    // has both.
    add("bundle header alone", text(std::string("#bundle\0", 8)), false, 0, "cut short");
    {
        // Byte 19 is the lowest byte of the first element's size. The message is 36 bytes long, so
        // the size now says 44 with only 36 bytes left.
        Bytes over = bundle({setFloat("Threshold", 0.8f)});
        over[19] += 8;  // the element claims more than there is
        add("bundle element overruns", over, false, 0, "runs past the end");
        Bytes b = bundle({setFloat("Threshold", 0.8f)});
        b.resize(b.size() - 2);
        add("bundle cut inside an element", b, false, 0, "runs past the end");
    }
    // Five levels of bundles around a message that is good in itself. Nothing is accepted, whereas
    // the two levels among the good cases are.
    add("bundles nested too deep", bundle({bundle({bundle({bundle({bundle({setFloat("Threshold", 0.8f)})})})})}), false, 0, "nested");
    // Bad ones: meaning.
    add("unknown address", serialised("/velsark/quit", [](lo_message) {}), false, 0, "unknown address");
    add("unknown parameter", setFloat("Brightness", 0.5f), false, 0, "unknown parameter \"Brightness\"");
    // The hex escape ends at the h, which is no hex digit, so the name holds a single control
    // byte. The reason must show that byte as the four printable characters \x01.
    add("name with control bytes", setFloat("Thres\x01hold", 0.5f), false, 0, "\"Thres\\x01hold\"");
    add("set without a value", serialised("/velsark/set", [](lo_message m) { lo_message_add_string(m, "Threshold"); }), false, 0, "takes a name");
    // The reason quotes the type tags that came, so that a sender can see what its program really
    // sent.
    add("set with a string value", serialised("/velsark/set", [](lo_message m) {
            lo_message_add_string(m, "Threshold"), lo_message_add_string(m, "high");
        }), false, 0, "not ,ss");
    // A blob at the end cannot stand in for the missing value, even though its tag sits where the
    // value's would be.
    add("set with a blob for its value", padded("/velsark/set", [](lo_message m) { lo_message_add_string(m, "Threshold"); }, 4), false, 0,
        "takes a name (s) and a value");
    // Padding is recognised only as the last argument, so this blob stays among the quoted type
    // tags.
    add("padding before the value", serialised("/velsark/set", [](lo_message m) {
            lo_message_add_string(m, "Threshold"), addPadding(m, 4), lo_message_add_float(m, 0.5f);
        }), false, 0, "not ,sbf");
    // 1e300 is a perfectly finite double, but the largest float is about 3.4e38, and converting it
    // would give infinity.
    add("set a double beyond a float", setDouble("Threshold", 1e300), false, 0, "beyond the range of a float");
    add("set a double beyond a float, negative", setDouble("Thickness", -1e39), false, 0, "beyond the range of a float");
    add("set a double that rounds to a float's infinity", setDouble("Threshold", 0x1.ffffffp+127), false, 0, "beyond the range of a float");
    // Names are compared with their case. A name that differs only in case is still rejected, but
    // the reason suggests the right spelling.
    add("unknown parameter in other case", setFloat("threshold", 0.5f), false, 0, "unknown parameter \"threshold\"; did you mean \"Threshold\"?");
    add("set with the value first", serialised("/velsark/set", [](lo_message m) {
            lo_message_add_float(m, 0.5f), lo_message_add_string(m, "Threshold");
        }), false, 0, "takes a name");
    add("set NaN", setFloat("Threshold", std::numeric_limits<float>::quiet_NaN()), false, 0, "not a finite number");
    // An infinite double gets the reason for a number that is not finite, not the one for a number
    // beyond a float, so the two checks have to keep their order.
    add("set infinity", serialised("/velsark/set", [](lo_message m) {
            lo_message_add_string(m, "Threshold"), lo_message_add_double(m, HUGE_VAL);
        }), false, 0, "not a finite number");
    add("get with a number", serialised("/velsark/get", [](lo_message m) { lo_message_add_int32(m, 3); }), false, 0, "takes a name");
    add("params with an argument", serialised("/velsark/params", [](lo_message m) { lo_message_add_int32(m, 3); }), false, 0, "no arguments");
    // Messages in a bundle are judged one by one for their meaning: the good set is accepted
    // although its neighbour is rejected. A missing token works differently, as a case below
    // shows.
    add("one good, one bad", bundle({setFloat("Threshold", 0.1f), setFloat("Nope", 0.2f)}), false, 1, "unknown parameter");
    // Bad ones: the token.
    add("no token", setFloat("Threshold", 0.8f), true, 0, "no valid token", true);
    add("wrong token", serialised("/velsark/set", [](lo_message m) {
            lo_message_add_string(m, "s3creT"), lo_message_add_string(m, "Threshold"), lo_message_add_float(m, 0.5f);
        }), true, 0, "no valid token", true);
    add("token's prefix", serialised("/velsark/params", [](lo_message m) { lo_message_add_string(m, "s3cre"); }), true, 0, "no valid token", true);
    // One message without the token refuses the whole bundle, including the message that carried
    // it, so accepted is 0 and not 1.
    add("token in one message of two", bundle({serialised("/velsark/params", [](lo_message m) { lo_message_add_string(m, "s3cret"); }),
                                               serialised("/velsark/params", [](lo_message) {})}),
        true, 0, "no valid token", true);
    // Without a token of its own the server does not strip the first string, so the arguments are
    // simply in the wrong form. That is a rejection, and refused stays false.
    add("token sent to a server without one", serialised("/velsark/set", [](lo_message m) {
            lo_message_add_string(m, "s3cret"), lo_message_add_string(m, "Threshold"), lo_message_add_float(m, 0.5f);
        }), false, 0, "takes a name");
    return c;
}

TEST(ControlParser, GoodAndHostileDatagrams) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.what);
        // An empty token tells the parser that none is asked for.
        const live::ControlParse p = live::parseControl(c.datagram.data(), c.datagram.size(), {kNames, c.token ? kToken : ""});
        // The control client reads the same bytes as a reply: none of these is one.
        live::ControlReply reply;
        EXPECT_FALSE(live::readControlReply(c.datagram.data(), c.datagram.size(), reply));
        EXPECT_EQ(p.accepted.size(), c.accepted);
        EXPECT_EQ(p.refused, c.refused);
        // The text after << is evaluated only when the expectation fails, so front() is not called
        // on the empty list that a good datagram leaves.
        if (c.reason.empty()) {
            EXPECT_TRUE(p.rejected.empty()) << p.rejected.front();
        } else {
            // ASSERT ends the whole test here, because front() below needs at least one reason;
            // the trace then names the case that stopped it.
            ASSERT_FALSE(p.rejected.empty());
            EXPECT_NE(p.rejected.front().find(c.reason), std::string::npos) << p.rejected.front();
        }
    }
}

TEST(ControlParser, ValuesOfEveryTypeAsTheyWereSent) {
    struct Value {
        Bytes datagram;
        const char* name;
        double value;
    };
    const std::vector<Case> all = cases();
    // Expected values are what the wire type can hold: 0.8 sent as a float comes back as
    // double(0.8f), not as the double 0.8. The last entry is a double that no float holds exactly,
    // so it matches only if the parser keeps doubles unrounded.
    const Value values[] = {{all[0].datagram, "Threshold", double(0.8f)}, {all[1].datagram, "Invert", 1},
                            {all[2].datagram, "Thickness", 2.5},          {all[3].datagram, "Cleanse", 1},
                            {all[4].datagram, "Cleanse", 0},              {all[7].datagram, "Threshold", 0.5},
                            {all[9].datagram, "Max Countours", 5e9},      {all[10].datagram, "Threshold", double(std::numeric_limits<float>::max())},
                            {all[11].datagram, "Threshold", 0x1.fffffefffffffp+127}};
    for (const Value& v : values) {
        // Only case 7 carries the token, so it alone is parsed with one. The others would be
        // refused if a token were asked for.
        const live::ControlParse p = live::parseControl(v.datagram.data(), v.datagram.size(), {kNames, v.datagram == all[7].datagram ? kToken : ""});
        ASSERT_EQ(p.accepted.size(), 1u) << v.name;
        EXPECT_EQ(p.accepted[0].request, live::Request::Set);
        EXPECT_EQ(p.accepted[0].name, v.name);
        EXPECT_EQ(p.accepted[0].value, v.value);
    }
    // Case 5 is the get with "Max Countours", a name with a space in it, which has to come through
    // whole.
    const live::ControlParse get = live::parseControl(all[5].datagram.data(), all[5].datagram.size(), {kNames, ""});
    ASSERT_EQ(get.accepted.size(), 1u);
    EXPECT_EQ(get.accepted[0].request, live::Request::Get);
    EXPECT_EQ(get.accepted[0].name, "Max Countours");
}

// Random bytes, and good datagrams with random bytes changed: never a crash, never a message that
// is both accepted and refused.
TEST(ControlParser, DamagedDatagramsAreRejectedCleanly) {
    // A fixed seed makes every run try the same datagrams, so a failure can be repeated. The seed
    // must not be zero: the shifts and exclusive ors below would then yield nothing but zeros.
    uint32_t state = 12345;
    const auto next = [&] {
        state ^= state << 13, state ^= state >> 17, state ^= state << 5;
        return state;
    };
    const std::vector<Case> all = cases();
    for (int round = 0; round < 4000; ++round) {
        // The first twelve cases are single good messages, which keeps much of the damaged input
        // close to valid and takes it past the first checks.
        Bytes d = all[size_t(next() % 12)].datagram;
        // Every fourth round sets a length from 0 to 63, which cuts a longer datagram and extends
        // a shorter one with zeros. It can also leave nothing, hence the test for empty in the
        // next loop, where the remainder by size() would otherwise divide by zero.
        if (round % 4 == 0) d.resize(next() % 64);
        // Between 0 and 3 bytes are overwritten, so some rounds pass a datagram through untouched.
        for (uint32_t k = 0, n = next() % 4; k < n && !d.empty(); ++k) d[next() % d.size()] = uint8_t(next());
        const live::ControlParse p = live::parseControl(d.data(), d.size(), {kNames, round % 2 ? kToken : ""});
        EXPECT_FALSE(p.refused && !p.accepted.empty());
        for (const live::ControlMessage& m : p.accepted) {
            EXPECT_TRUE(std::isfinite(m.value));
            // A value can be finite as a double and still become infinite as a float, so both are
            // checked; an accepted one has to survive the conversion.
            EXPECT_TRUE(std::isfinite(static_cast<float>(m.value)));
            // A params request names no parameter, so only set and get have a name to look up.
            if (m.request != live::Request::Params) {
                EXPECT_NE(std::find(kNames.begin(), kNames.end(), m.name), kNames.end());
            }
        }
    }
}

// ---- The server

// What the handlers saw, shared with the server's thread.
struct Show {
    // Guards the lists below, which the server's thread fills while a test reads them. A test that
    // looks at log or warnings directly has to hold it.
    std::mutex mutex;
    std::vector<std::pair<std::string, double>> sets;
    std::vector<std::string> log, warnings;
    std::string aboutEachSet;  // what the set handler answers
    std::vector<live::ControlHandlers::Applied> waiting;  // sets' replies, until applyAll()

    // The handlers keep a pointer to this object, so it has to outlive the server that calls them.
    // Each test declares its Show before the server, which makes it the last to be destroyed.
    live::ControlHandlers handlers() {
        live::ControlHandlers h;
        h.set = [this](const std::string& name, double value) {
            std::lock_guard<std::mutex> lock(mutex);
            sets.emplace_back(name, value);
            // An empty answer means there is nothing to say about the value. Otherwise the name is
            // appended, so that a test can tell which parameter a warning was for.
            return aboutEachSet.empty() ? std::string() : aboutEachSet + " (" + name + ")";
        };
        // The callback is kept instead of called, which lets a test decide when a set counts as
        // being in effect.
        h.whenApplied = [this](live::ControlHandlers::Applied done) {
            std::lock_guard<std::mutex> lock(mutex);
            waiting.push_back(std::move(done));
        };
        // Every name gets 0.25, and no shared state is touched, so no lock is needed.
        h.get = [](const std::string& name) -> std::optional<live::ParameterValue> { return live::ParameterValue{name, 0.25f, "0.25"}; };
        h.params = [] {
            std::vector<live::ParameterValue> all;
            for (size_t k = 0; k < kNames.size(); ++k) all.push_back({kNames[k], float(k) / 8, std::to_string(k)});
            return all;
        };
        h.log = [this](const std::string& line) {
            std::lock_guard<std::mutex> lock(mutex);
            log.push_back(line);
        };
        h.warn = [this](const std::string& line) {
            std::lock_guard<std::mutex> lock(mutex);
            warnings.push_back(line);
        };
        return h;
    }
    // As the analysis thread does once the sets are in effect (null: the run ended first).
    void applyAll(bool ended = false) {
        // The waiting callbacks are swapped out under the lock and called after it is released.
        // The mutex is not recursive, so a callback that led back into a handler such as log would
        // otherwise block for good.
        std::vector<live::ControlHandlers::Applied> now;
        {
            std::lock_guard<std::mutex> lock(mutex);
            now.swap(waiting);
        }
        // These are the same values that the params handler gives, built afresh for the callbacks.
        // They get a pointer to a local, which is valid only during the call.
        std::vector<live::ParameterValue> values;
        for (size_t k = 0; k < kNames.size(); ++k) values.push_back({kNames[k], float(k) / 8, std::to_string(k)});
        for (auto& done : now) done(ended ? nullptr : &values);
    }
    size_t waitingCount() {
        std::lock_guard<std::mutex> lock(mutex);
        return waiting.size();
    }
    // Returns as soon as at least n sets have arrived, or false after ten seconds. The lock is
    // confined to the inner block, so that the set handler can get in while this thread sleeps.
    bool waitForSets(size_t n) {
        const auto deadline = livetest::Clock::now() + std::chrono::seconds(10);
        while (livetest::Clock::now() < deadline) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (sets.size() >= n) return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
    // Returns a copy, because the server's thread may still be adding to the list.
    std::vector<std::pair<std::string, double>> setsSoFar() {
        std::lock_guard<std::mutex> lock(mutex);
        return sets;
    }
};

// Tests pass port 0 so that the system picks a free one, and then ask server.port() for it; "0"
// alone binds to loopback. The parameter names are always kNames, in the order that Show answers
// with.
live::ControlOptions options(const std::string& bind, const std::string& token = "", std::vector<std::string> allow = {}) {
    live::ControlOptions o;
    o.bind = bind;
    o.token = token;
    o.allow = std::move(allow);
    o.names = kNames;
    return o;
}

// A value reply fills name, value and display. An error has only its reason, which goes into
// display, and a message of another form leaves everything but path and types empty.
struct Reply {
    std::string path, types, name, display;
    float value = 0;
};

// A liblo server that sends to the control port from its own socket and collects what comes back.
class Client {
public:
    // A null port lets the system choose one, and the method registered with null path and types
    // receives every message. liblo keeps the this pointer passed there, so a Client must stay
    // where it was built.
    explicit Client(const std::string& host, uint16_t port)
        : server_(lo_server_new_with_proto(nullptr, LO_UDP, nullptr)), to_(lo_address_new(host.c_str(), std::to_string(port).c_str())) {
        lo_server_add_method(server_, nullptr, nullptr, &Client::collect, this);
    }
    ~Client() {
        lo_address_free(to_);
        lo_server_free(server_);
    }
    lo_server server() const { return server_; }
    lo_address to() const { return to_; }
    // Replies until `count` have come or none has for a second, and then anything that should not.
    std::vector<Reply> replies(size_t count) {
        // The list is not cleared between calls, so count is the total since the client was made
        // and not the number of new replies. Messages are handled inside the receive call, on the
        // caller's own thread, which is why replies_ needs no lock.
        auto last = livetest::Clock::now();
        while (replies_.size() < count && livetest::Clock::now() - last < std::chrono::seconds(1))
            if (lo_server_recv_noblock(server_, 50) > 0) last = livetest::Clock::now();
        // Goes on until nothing has come for 100 ms, so a surplus reply shows up in the size that
        // the test compares.
        while (lo_server_recv_noblock(server_, 100) > 0) {
        }
        return replies_;
    }

private:
    // liblo takes a plain function pointer, hence a static member that gets its object back
    // through the last argument.
    static int collect(const char* path, const char* types, lo_arg** argv, int argc, lo_message, void* self) {
        Reply r{path, types, "", "", 0};
        if (std::string(types) == "sfs" && argc == 3) {
            // Arguments sit at 4-byte offsets: read as bytes, not as the 8-byte aligned union.
            r.name = reinterpret_cast<const char*>(argv[0]);
            // By now liblo has turned the number into the machine's byte order, so its bytes can
            // be copied straight into a float.
            std::memcpy(&r.value, argv[1], sizeof r.value);
            r.display = reinterpret_cast<const char*>(argv[2]);
        } else if (std::string(types) == "s" && argc == 1) {
            r.display = reinterpret_cast<const char*>(argv[0]);  // an error's reason
        }
        static_cast<Client*>(self)->replies_.push_back(r);
        // Zero tells liblo that the message has been handled.
        return 0;
    }
    lo_server server_;
    lo_address to_;
    std::vector<Reply> replies_;
};

// A message from the client with room for its reply: a padding blob of `bytes` after `fill`'s arguments.
template <class Fill>
void sendWithRoom(const Client& client, const char* path, Fill fill, size_t bytes) {
    // Sending from the client's own server makes its port the source address, which is where the
    // reply goes. liblo does not take over the message, so it is freed here.
    lo_message m = lo_message_new();
    fill(m);
    addPadding(m, bytes);
    lo_send_message_from(client.to(), client.server(), path, m);
    lo_message_free(m);
}

TEST(ControlServer, SetGetAndParamsRoundTrips) {
    Show show;
    live::ControlServer server(options("0"), show.handlers());
    ASSERT_TRUE(server.loopback());
    server.start();
    const std::string port = std::to_string(server.port());
    const auto oscsend = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {"oscsend", "127.0.0.1", port});
        livetest::Process p(args, livetest::tempPath("oscsend.log"));
        // Each oscsend has to finish before the next one starts, which is what lets the test
        // compare the sets by position.
        EXPECT_EQ(p.wait(std::chrono::seconds(10)), 0) << p.output();
    };
    oscsend({"/velsark/set", "sf", "Threshold", "0.8"});
    oscsend({"/velsark/set", "si", "Invert", "1"});  // a toggle as Max and TouchDesigner send it
    oscsend({"/velsark/set", "sT", "Show Contours"});
    oscsend({"/velsark/set", "sd", "Max Countours", "300"});
    oscsend({"/velsark/set", "sh", "Unique ID", "1"});
    ASSERT_TRUE(show.waitForSets(5));
    const auto sets = show.setsSoFar();
    ASSERT_EQ(sets.size(), 5u);
    EXPECT_EQ(sets[0], std::make_pair(std::string("Threshold"), double(0.8f)));
    EXPECT_EQ(sets[1], std::make_pair(std::string("Invert"), 1.0));
    EXPECT_EQ(sets[2], std::make_pair(std::string("Show Contours"), 1.0));
    EXPECT_EQ(sets[3], std::make_pair(std::string("Max Countours"), 300.0));
    EXPECT_EQ(sets[4], std::make_pair(std::string("Unique ID"), 1.0));
    // The five sets had no padding, so the server did not even register them with whenApplied.
    EXPECT_EQ(show.waitingCount(), 0u) << "no room for a reply: none waits";

    // Requests with room for their replies.
    Client client("127.0.0.1", server.port());
    sendWithRoom(client, "/velsark/get", [&](lo_message m) { lo_message_add_string(m, "Thickness"); }, 64);
    std::vector<Reply> got = client.replies(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].path, "/velsark/value");
    EXPECT_EQ(got[0].types, "sfs");
    EXPECT_EQ(got[0].name, "Thickness");
    EXPECT_EQ(got[0].value, 0.25f);
    EXPECT_EQ(got[0].display, "0.25");

    sendWithRoom(client, "/velsark/params", [](lo_message) {}, 1400);
    // The client still holds the reply to the get, so the eight values of params bring the total
    // to nine and start at index 1.
    got = client.replies(1 + kNames.size());
    ASSERT_EQ(got.size(), 1 + kNames.size());
    for (size_t k = 0; k < kNames.size(); ++k) {
        EXPECT_EQ(got[1 + k].name, kNames[k]);
        EXPECT_EQ(got[1 + k].value, float(k) / 8);
        EXPECT_EQ(got[1 + k].display, std::to_string(k));
    }

    // A set's reply waits until the set is in effect, and names the value then in effect.
    sendWithRoom(client, "/velsark/set", [&](lo_message m) { lo_message_add_string(m, "Cleanse"); lo_message_add_int32(m, 1); }, 64);
    ASSERT_TRUE(show.waitForSets(6));
    // Nine replies are already there, so asking for one skips the first wait and only listens for
    // 100 ms. The count must still be nine.
    EXPECT_EQ(client.replies(1).size(), 1 + kNames.size()) << "no reply before the set is in effect";
    show.applyAll();
    got = client.replies(2 + kNames.size());
    ASSERT_EQ(got.size(), 2 + kNames.size());
    EXPECT_EQ(got.back().name, "Cleanse");
    // The set sent 1, but the reply carries what applyAll reported: "Cleanse" has index 2, so 2/8.
    EXPECT_EQ(got.back().value, 2.0f / 8);
    // Five sets from oscsend, then one get, one params and one set with room.
    EXPECT_EQ(server.stats().accepted, 8u);
}

// A request refused for what it says is answered with the reason, when it made room for it.
TEST(ControlServer, ARefusedRequestIsAnsweredWithItsReason) {
    Show show;
    live::ControlServer server(options("0"), show.handlers());
    server.start();
    Client client("127.0.0.1", server.port());
    // Both requests carry 200 bytes of padding, since the text of a reason needs far more room
    // than a bare request leaves.
    sendWithRoom(client, "/velsark/get", [&](lo_message m) { lo_message_add_string(m, "threshold"); }, 200);
    sendWithRoom(client, "/velsark/set", [&](lo_message m) { lo_message_add_string(m, "Threshold"); lo_message_add_double(m, 1e300); }, 200);
    const std::vector<Reply> got = client.replies(2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].path, "/velsark/error");
    EXPECT_EQ(got[0].types, "s");
    EXPECT_EQ(got[0].display, "unknown parameter \"threshold\"; did you mean \"Threshold\"?");
    EXPECT_EQ(got[1].path, "/velsark/error");
    EXPECT_NE(got[1].display.find("beyond the range of a float"), std::string::npos) << got[1].display;
    // A rejected set must not get as far as the handler.
    EXPECT_TRUE(show.setsSoFar().empty());
    EXPECT_EQ(server.stats().rejected, 2u);
}

// However a datagram was forged, what goes back to its source is no larger than what came: a 20-byte
// params, a bundle of 50 gets, and requests padded to make room, measured on the wire.
TEST(ControlServer, RepliesAreNeverLargerThanTheirRequest) {
    Show show;
    live::ControlOptions o = options("0");
    // Large enough that the reply budget drops nothing, so that size alone decides what is sent
    // back.
    o.replyBurst = 1000;
    live::ControlServer server(o, show.handlers());
    server.start();
    livetest::Socket sender;
    const auto repliesTo = [&](const Bytes& request) {
        sender.sendTo(server.port(), request.data(), request.size());
        return sender.receive(200ms);
    };
    std::vector<Bytes> gets;
    // Each get is 32 bytes, 36 with its size in the bundle, so the request comes to 16 + 50 * 36 =
    // 1816 bytes. One value reply for "Threshold" takes 48, so 50 of them would not fit.
    for (int k = 0; k < 50; ++k) gets.push_back(serialised("/velsark/get", [](lo_message m) { lo_message_add_string(m, "Threshold"); }));
    // Worked sizes: the get with 16 bytes of padding is 48 bytes long and its answer 44, so it
    // just fits. All eight params values in one bundle take 404 bytes, which 1400 bytes of padding
    // cover, while 180 make a request of 204 and leave room for only some.
    const struct {
        const char* what;
        Bytes request;
        size_t values;  // values the reply must hold: all that fit
    } cases[] = {
        {"params, unpadded", serialised("/velsark/params", [](lo_message) {}), 0},
        {"a bundle of 50 gets", bundle(gets), 50},
        {"params with room for all", padded("/velsark/params", [](lo_message) {}, 1400), kNames.size()},
        {"params with room for some", padded("/velsark/params", [](lo_message) {}, 180), 0},
        {"get with room", padded("/velsark/get", [](lo_message m) { lo_message_add_string(m, "Invert"); }, 16), 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto replies = repliesTo(c.request);
        size_t bytes = 0, values = 0;
        for (const auto& r : replies) {
            bytes += r.size();
            live::ControlReply read;
            EXPECT_TRUE(live::readControlReply(r.data(), r.size(), read));
            values += read.values.size();
        }
        // The sum is over all datagrams that came back, so splitting an answer into several does
        // not get round the limit.
        EXPECT_LE(bytes, c.request.size());
        // The table gives 0 both for the request that gets no answer and for the one with room for
        // some. The second is picked out by its label, so that text has to be the same in both
        // places.
        if (c.values == kNames.size()) {
            EXPECT_EQ(values, c.values);
        } else if (std::string(c.what) == "params with room for some") {
            EXPECT_GT(values, 0u);
            EXPECT_LT(values, kNames.size());
        } else if (c.values > 0) {
            EXPECT_GT(values, 0u);
            EXPECT_LE(values, c.values);
        } else {
            EXPECT_TRUE(replies.empty());
        }
    }
}

TEST(ControlServer, RepliesStayWithinTheirBudget) {
    Show show;
    live::ControlOptions o = options("127.0.0.1:0");
    // A burst of 5 and then 20 per second, against 120 requests sent without a pause, so that many
    // replies must be dropped.
    o.repliesPerSecond = 20;
    o.replyBurst = 5;
    live::ControlServer server(o, show.handlers());
    server.start();
    Client client("127.0.0.1", server.port());
    const auto start = livetest::Clock::now();
    for (int k = 0; k < 60; ++k) {
        sendWithRoom(client, "/velsark/get", [&](lo_message m) { lo_message_add_string(m, "Threshold"); }, 64);
    }
    for (int k = 0; k < 60; ++k) {
        sendWithRoom(client, "/velsark/params", [](lo_message) {}, 1400);
    }
    // A count that cannot be reached makes the client collect until a second passes without a
    // reply.
    const std::vector<Reply> got = client.replies(10000);
    // Measured after that quiet second, so the time is longer than the server needed and the upper
    // bound below can only be too generous.
    const double seconds = std::chrono::duration<double>(livetest::Clock::now() - start).count();
    // Each reply datagram spends one: a params answer is one bundle.
    const live::ControlStats s = server.stats();
    // A request counts as accepted whether or not its reply could be sent, so all 120 appear here,
    // and each is either answered or counted as dropped.
    EXPECT_EQ(s.accepted, 120u);
    EXPECT_EQ(s.replies + s.repliesDropped, 120u);
    EXPECT_GT(s.repliesDropped, 0u);
    EXPECT_GE(s.replies, 5u);
    // One reply datagram holds at most the eight values of a params answer.
    EXPECT_LE(got.size(), s.replies * kNames.size());
    // The burst, the rate over the elapsed time and one for rounding: after 1.5 seconds that is 5
    // + 30 + 1 = 36.
    EXPECT_LE(double(s.replies), 5 + 20 * seconds + 1);
}

// Messages have one budget for all senders together: three sockets flooding sets get the burst and
// the rate, the rest is dropped and counted, and every message is accounted for.
TEST(ControlServer, MessagesOfAllSendersShareOneBudget) {
    Show show;
    live::ControlOptions o = options("0");
    // The three threads send 3 * 50 * 20 = 3000 sets within a short time, far more than 100 at
    // once and 200 per second let through.
    o.messagesPerSecond = 200;
    o.messageBurst = 100;
    live::ControlServer server(o, show.handlers());
    server.start();
    const auto start = livetest::Clock::now();
    std::vector<std::thread> senders;
    for (int t = 0; t < 3; ++t)
        senders.emplace_back([&server, t] {
            // Each thread has its own socket and so its own source port, which makes it a separate
            // sender to the server. A budget kept for each sender would let through three bursts.
            livetest::Socket socket;
            std::vector<Bytes> sets;
            for (int k = 0; k < 20; ++k) sets.push_back(setFloat(kNames[size_t(t)].c_str(), float(k) / 20));
            const Bytes many = bundle(sets);
            for (int k = 0; k < 50; ++k) {
                socket.sendTo(server.port(), many.data(), many.size());
                // The pause spreads the 50 datagrams over at least 100 ms, which gives the server
                // time to empty its socket buffer.
                std::this_thread::sleep_for(2ms);
            }
        });
    for (auto& s : senders) s.join();
    const auto settled = [&] {
        const live::ControlStats s = server.stats();
        return s.accepted;
    };
    const auto deadline = livetest::Clock::now() + 5s;
    while (settled() < 3000 && livetest::Clock::now() < deadline) std::this_thread::sleep_for(10ms);
    const double seconds = std::chrono::duration<double>(livetest::Clock::now() - start).count();
    const live::ControlStats s = server.stats();
    // accepted includes the messages that the budget then drops, so reaching 3000 shows that no
    // datagram was lost before the server read it.
    EXPECT_EQ(s.accepted, 3000u) << "the socket's buffer held the flood";
    // What was not dropped must have reached the set handler, one call for each message.
    EXPECT_EQ(s.accepted - s.dropped, show.setsSoFar().size());
    EXPECT_LE(double(s.accepted - s.dropped), 100 + 200 * seconds + 1);
    EXPECT_GE(s.accepted - s.dropped, 100u);
    // The server is still running and may log at any moment, so its lines are read under the lock.
    std::lock_guard<std::mutex> lock(show.mutex);
    ASSERT_FALSE(show.log.empty());
    EXPECT_NE(show.log[0].find("dropped a message"), std::string::npos) << show.log[0];
}

// Sets waiting for their reply are bounded by requests: past the bound a set gets no reply, and a
// run that ends first sends none.
TEST(ControlServer, SetsWaitingForTheirReplyAreBounded) {
    Show show;
    live::ControlOptions o = options("0");
    o.replyBurst = 1000;
    live::ControlServer server(o, show.handlers());
    server.start();
    livetest::Socket sender;
    const Bytes set = padded("/velsark/set", [](lo_message m) { lo_message_add_string(m, "Invert"), lo_message_add_int32(m, 1); }, 64);
    // All 100 sets take effect, also those past the bound; what they lose is only their reply.
    for (int k = 0; k < 100; ++k) sender.sendTo(server.port(), set.data(), set.size());
    ASSERT_TRUE(show.waitForSets(100));
    // This is the server's own bound, so the number has to change with it.
    EXPECT_EQ(show.waitingCount(), 32u);
    // Passing null tells the waiting callbacks that the run ended, and all 32 finish without
    // sending anything.
    show.applyAll(true);
    EXPECT_TRUE(sender.receive(200ms).empty());
    // Finished callbacks must give their places back: if the 32 still counted as waiting, these
    // three sets would get no reply.
    for (int k = 0; k < 3; ++k) sender.sendTo(server.port(), set.data(), set.size());
    ASSERT_TRUE(show.waitForSets(103));
    show.applyAll();
    EXPECT_EQ(sender.receive(200ms).size(), 3u);
}

// A non-loopback address of this machine, or 0.0.0.0 (every address, also not a loopback binding).
std::string outsideAddress() {
    ifaddrs* list = nullptr;
    std::string found = "0.0.0.0";
    if (getifaddrs(&list) != 0) return found;
    for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
        // An interface can be listed without an address, so the null check has to come before the
        // family is read. Only IPv4 addresses are considered.
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
        const in_addr a = reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr;
        // The address is in network byte order; after ntohl its first number is the top byte, and
        // 127 there marks the whole loopback range.
        if ((ntohl(a.s_addr) >> 24) == 127) continue;
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &a, text, sizeof text);
        found = text;
        break;
    }
    // The list was allocated by getifaddrs. The address found has been copied into a string by
    // now, so nothing points into it any more.
    freeifaddrs(list);
    return found;
}

TEST(ControlServer, ANonLoopbackBindingNeedsItsToken) {
    const std::string host = outsideAddress();
    SCOPED_TRACE("bound to " + host);
    Show show;
    // An allow-list alone is no protection: source addresses are forged for free.
    for (const std::vector<std::string>& allow : {std::vector<std::string>{}, std::vector<std::string>{"127.0.0.1"}}) {
        try {
            // The constructor itself has to throw, so an open binding is turned down before
            // start() is ever called.
            live::ControlServer refused(options(host + ":0", "", allow), show.handlers());
            ADD_FAILURE() << "a non-loopback binding without a token started";
        } catch (const std::runtime_error& e) {
            const std::string why = e.what();
            EXPECT_NE(why.find("is not a loopback address, which needs a token"), std::string::npos) << why;
            // The advice depends on the allow-list: without one it names the option to add, and
            // with one it also says why the list is not enough.
            EXPECT_NE(why.find(allow.empty() ? "give --control-token-file FILE" : "--control-allow only narrows who may send; add --control-token-file"),
                      std::string::npos)
                << why;
        }
    }

    live::ControlServer server(options(host + ":0", kToken), show.handlers());
    EXPECT_FALSE(server.loopback());
    server.start();
    // When the server is bound to every address there is no single one to send to, so the client
    // goes through loopback.
    Client client(host == "0.0.0.0" ? "127.0.0.1" : host, server.port());
    // Without the token first: neither effect nor reply, however much room; then with it, both.
    lo_send_from(client.to(), client.server(), LO_TT_IMMEDIATE, "/velsark/set", "sf", "Threshold", 0.9f);
    sendWithRoom(client, "/velsark/get", [&](lo_message m) { lo_message_add_string(m, "Threshold"); }, 200);
    lo_send_from(client.to(), client.server(), LO_TT_IMMEDIATE, "/velsark/set", "ssf", "wrong", "Threshold", 0.7f);
    lo_send_from(client.to(), client.server(), LO_TT_IMMEDIATE, "/velsark/set", "ssf", kToken.c_str(), "Threshold", 0.6f);
    sendWithRoom(client, "/velsark/get", [&](lo_message m) { lo_message_add_string(m, kToken.c_str()); lo_message_add_string(m, "Cleanse"); }, 200);
    ASSERT_TRUE(show.waitForSets(1));
    const std::vector<Reply> got = client.replies(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].name, "Cleanse");
    // Only the last of the three sets carried the right token. The values differ, so 0.6 shows
    // which one got through.
    EXPECT_EQ(show.setsSoFar(), (std::vector<std::pair<std::string, double>>{{"Threshold", double(0.6f)}}));
    // The set and the get without a token, and the set with a wrong one.
    EXPECT_EQ(server.stats().refused, 3u);
}

TEST(ControlServer, AnAllowListAdmitsOnlyItsAddresses) {
    // The request is the same in both rounds and has a valid token, so the list alone decides. The
    // other address comes from a range reserved for documentation and is not the client's.
    for (const bool listed : {false, true}) {
        Show show;
        live::ControlServer server(options("0.0.0.0:0", kToken, {listed ? "127.0.0.1" : "198.51.100.7"}), show.handlers());
        server.start();
        Client client("127.0.0.1", server.port());
        sendWithRoom(client, "/velsark/get", [&](lo_message m) { lo_message_add_string(m, kToken.c_str()); lo_message_add_string(m, "Threshold"); }, 200);
        EXPECT_EQ(client.replies(1).size(), listed ? 1u : 0u);
        EXPECT_EQ(server.stats().refused, listed ? 0u : 1u);
    }
}

// Bad input: one log line per interval, counting what it left out; the server goes on.
TEST(ControlServer, BadInputIsLoggedOnceAndIgnored) {
    Show show;
    live::ControlOptions o = options("0");
    // An hour is far longer than the test, so just one line can appear however much bad input
    // follows.
    o.logInterval = 3600;
    live::ControlServer server(o, show.handlers());
    server.start();
    livetest::Socket sender;
    for (int k = 0; k < 20; ++k) sender.sendTo(server.port(), "garbage!", 8);
    const Bytes unknown = setFloat("Brightness", 1.0f), good = setFloat("Threshold", 0.3f);
    sender.sendTo(server.port(), unknown.data(), unknown.size());
    // The good set goes last from the same socket, so its arrival in the handler shows that the 21
    // bad datagrams before it have been dealt with.
    sender.sendTo(server.port(), good.data(), good.size());
    ASSERT_TRUE(show.waitForSets(1));
    EXPECT_EQ(show.setsSoFar()[0].first, "Threshold");
    std::lock_guard<std::mutex> lock(show.mutex);
    ASSERT_EQ(show.log.size(), 1u);
    EXPECT_NE(show.log[0].find("control: ignored a datagram from 127.0.0.1:"), std::string::npos) << show.log[0];
    EXPECT_NE(show.log[0].find("not an OSC message"), std::string::npos) << show.log[0];
    // 20 pieces of garbage and one set for an unknown parameter are all counted, though only one
    // line was logged.
    EXPECT_EQ(server.stats().rejected, 21u);
}

// What the host says about a value (read otherwise than it looks, or drawing nothing) is a warning
// of its own: bad input does not swallow it, and it is limited per parameter, so that a fader sending
// the same odd value warns once while another parameter's warning still gets through.
TEST(ControlServer, WarningsAboutValuesHaveALimitOfTheirOwnPerParameter) {
    Show show;
    // Written without the lock, which is fine only because the server does not exist yet and no
    // other thread can read it.
    show.aboutEachSet = "control: an odd value";
    live::ControlOptions o = options("0");
    o.logInterval = 3600;
    live::ControlServer server(o, show.handlers());
    server.start();
    livetest::Socket sender;
    // The garbage comes first and uses up the one log line of the interval. If warnings shared
    // that limit, none of them would appear.
    for (int k = 0; k < 5; ++k) sender.sendTo(server.port(), "garbage!", 8);
    const Bytes half = setFloat("Invert", 0.5f), wide = setFloat("Thickness", 1000.0f);
    for (int k = 0; k < 5; ++k) sender.sendTo(server.port(), half.data(), half.size());
    sender.sendTo(server.port(), wide.data(), wide.size());
    ASSERT_TRUE(show.waitForSets(6));
    std::lock_guard<std::mutex> lock(show.mutex);
    EXPECT_EQ(show.log.size(), 1u) << "the bad input's line";
    // Five odd values for "Invert" give one warning, and "Thickness" still gets its own within the
    // same interval.
    EXPECT_EQ(show.warnings, (std::vector<std::string>{"control: an odd value (Invert)", "control: an odd value (Thickness)"}));
}

TEST(ControlServer, ABindingThatCannotBeMadeSaysWhy) {
    Show show;
    // This server is not started, and its port is taken all the same: binding happens in the
    // constructor, which is also where the second one has to fail.
    live::ControlServer first(options("0"), show.handlers());
    // Returns the error's text, or "started" if there was none, which contains none of the
    // expected phrases and so fails the check.
    const auto failure = [&](const std::string& bind) {
        try {
            live::ControlServer second(options(bind), show.handlers());
        } catch (const std::runtime_error& e) {
            return std::string(e.what());
        }
        return std::string("started");
    };
    EXPECT_NE(failure(std::to_string(first.port())).find("cannot listen on 127.0.0.1:"), std::string::npos);
    // Ports end at 65535, so this number is well formed but out of range.
    EXPECT_NE(failure("localhost:99999").find("port must be a number"), std::string::npos);
    EXPECT_NE(failure("[::1:9000").find("expected [IPV6]:PORT"), std::string::npos);
}

}  // namespace
