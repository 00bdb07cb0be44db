// One OSC message from outside bytes, read through liblo; shared by the control port and the control
// client, the two places that read datagrams they did not write.
#pragma once

#include <lo/lo.h>
#include <lo/lo_lowlevel.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace velsark::live {

// Whether the bytes leave room for each blob argument's 4-byte size. liblo 0.31 reads that size
// before it checks that what is left of the message holds it, 4 bytes past the end of its copy of
// the arguments: a datagram that ends at a blob tag's argument made it read out of bounds (a crash
// when the copy ends at a page). Other faults are liblo's to find and word.
bool blobSizesFit(const uint8_t* data, size_t size);

class ReceivedMessage {
public:
    ReceivedMessage(const uint8_t* data, size_t size);
    explicit operator bool() const { return message_ != nullptr; }
    int result() const { return result_; }  // liblo's error code when the bytes are no message
    const std::string& path() const { return path_; }
    std::string types() const { return lo_message_get_types(message_.get()); }
    lo_arg** arguments() const { return lo_message_get_argv(message_.get()); }

private:
    struct Free {
        void operator()(lo_message m) const { lo_message_free(m); }
    };
    std::vector<uint8_t> bytes_;  // liblo takes a mutable pointer
    std::unique_ptr<std::remove_pointer_t<lo_message>, Free> message_;
    int result_ = 0;
    std::string path_;
};

}  // namespace velsark::live
