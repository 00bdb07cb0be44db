// The other end of the control port, for the host's control command: requests built by liblo and
// padded to hold their reply, one exchange over a connected UDP socket, replies read by liblo. And
// the token file that both ends read.
#include "live.h"
#include "osc_message.h"

#include <lo/lo.h>
#include <lo/lo_lowlevel.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

namespace velsark::live {
namespace {

struct MessageFree {
    void operator()(lo_message m) const { lo_message_free(m); }
};
using Message = std::unique_ptr<std::remove_pointer_t<lo_message>, MessageFree>;

struct BlobFree {
    void operator()(lo_blob b) const { lo_blob_free(b); }
};

std::vector<uint8_t> serialised(lo_message m, const char* address) {
    size_t size = 0;
    void* data = lo_message_serialise(m, address, nullptr, &size);
    if (data == nullptr) throw std::runtime_error("cannot build the request");
    std::vector<uint8_t> out(static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + size);
    std::free(data);
    return out;
}

// The verb's arguments (after the token), without padding.
Message requestMessage(const ControlVerb& verb, const std::string& token, const std::string& name, double value) {
    Message m(lo_message_new());
    if (!token.empty()) lo_message_add_string(m.get(), token.c_str());
    if (verb.arguments != Arguments::kNone) lo_message_add_string(m.get(), name.c_str());
    if (verb.arguments == Arguments::kNameAndValue) lo_message_add_double(m.get(), value);
    return m;
}

// Arguments sit at 4-byte offsets: read as bytes, never as the 8-byte aligned union.
std::string stringAt(lo_arg* a) { return reinterpret_cast<const char*>(a); }
float floatAt(lo_arg* a) {
    float v;
    std::memcpy(&v, a, sizeof v);
    return v;
}

void readMessage(const uint8_t* data, size_t size, ControlReply& into, bool& known) {
    const ReceivedMessage m(data, size);
    if (!m) return;
    const std::string& address = m.path();
    const std::string types = m.types();
    lo_arg** argv = m.arguments();
    if (address == "/velsark/value" && types == "sfs") {
        into.values.push_back({stringAt(argv[0]), floatAt(argv[1]), stringAt(argv[2])});
        known = true;
    } else if (address == "/velsark/error" && types == "s") {
        into.errors.push_back(stringAt(argv[0]));
        known = true;
    }
}

uint32_t bigEndianWord(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

}  // namespace

std::string readTokenFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) throw std::invalid_argument("cannot read token file " + path + ": " + std::strerror(errno));
    std::ostringstream text;
    text << file.rdbuf();
    const std::string all = text.str();
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    size_t begin = 0, end = all.size();
    while (begin < end && space(all[begin])) ++begin;
    while (end > begin && space(all[end - 1])) --end;
    const std::string token = all.substr(begin, end - begin);
    if (token.empty()) throw std::invalid_argument("token file " + path + " is empty");
    if (token.size() > 256) throw std::invalid_argument("token file " + path + " holds more than 256 characters");
    for (const char c : token)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f)
            throw std::invalid_argument("token file " + path + ": a token holds no white space or control characters");
    return token;
}

std::vector<uint8_t> controlRequest(const ControlVerb& verb, const std::string& token, const std::string& name, double value) {
    const std::vector<uint8_t> plain = serialised(requestMessage(verb, token, name, value).get(), verb.address);
    if (plain.size() >= verb.room) return plain;
    // A blob adds its type tag (up to 4 bytes of padding), its size word and its bytes to four: the
    // largest blob that keeps the request within the room.
    for (size_t pad = verb.room - plain.size(); pad > 0; pad -= std::min<size_t>(pad, 4)) {
        Message m = requestMessage(verb, token, name, value);
        const std::vector<uint8_t> zeros(pad, 0);
        std::unique_ptr<std::remove_pointer_t<lo_blob>, BlobFree> blob(lo_blob_new(int32_t(zeros.size()), zeros.data()));
        if (!blob) break;
        lo_message_add_blob(m.get(), blob.get());
        std::vector<uint8_t> padded = serialised(m.get(), verb.address);
        if (padded.size() <= verb.room) return padded;
    }
    return plain;
}

bool readControlReply(const uint8_t* data, size_t size, ControlReply& into) {
    bool known = false;
    if (size >= 16 && std::memcmp(data, "#bundle", 8) == 0) {
        for (size_t at = 16; at + 4 <= size;) {
            const size_t element = bigEndianWord(data + at);
            if (element > size - at - 4) break;
            readMessage(data + at + 4, element, into, known);
            at += 4 + element;
        }
    } else {
        readMessage(data, size, into, known);
    }
    return known;
}

std::optional<std::vector<uint8_t>> exchange(const Target& target, const std::vector<uint8_t>& request, std::chrono::milliseconds timeout) {
    struct Descriptor {
        int fd;
        ~Descriptor() {
            if (fd >= 0) close(fd);
        }
    } const socket_{socket(target.address.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
    const int fd = socket_.fd;
    if (fd < 0) throw std::runtime_error(std::string("cannot open a UDP socket: ") + std::strerror(errno));
    // Connected, so that only the port's datagrams come in, and a port where nothing listens is said
    // at once (the system's ICMP answer) rather than at the timeout.
    if (connect(fd, reinterpret_cast<const sockaddr*>(&target.address), target.length) != 0) return std::nullopt;
    if (send(fd, request.data(), request.size(), 0) != ssize_t(request.size())) return std::nullopt;
    std::vector<uint8_t> buffer(65536);
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() < 0) return std::nullopt;
        pollfd ready{fd, POLLIN, 0};
        const int waited = poll(&ready, 1, int(left.count()) + 1);
        if (waited < 0 && errno == EINTR) continue;
        if (waited <= 0) return std::nullopt;
        const ssize_t got = recv(fd, buffer.data(), buffer.size(), 0);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::nullopt;  // ECONNREFUSED: nothing listens there
        return std::vector<uint8_t>(buffer.begin(), buffer.begin() + got);
    }
}

}  // namespace velsark::live
