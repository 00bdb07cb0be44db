// Raw OSC: the plugin's own per-blob values, unchanged, with the host's track for each, and on
// request every blob's outline, split over as many datagrams as the mtu needs; each datagram opens
// with the frame's header message. A host that selects blobs sends only the selected ones.
#include "live.h"
#include "osc_writer.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace velsark::live {
namespace {

constexpr char kFrameAddress[] = "/velsark/frame";
constexpr char kBlobAddress[] = "/velsark/blob";
constexpr char kContourAddress[] = "/velsark/contour";
constexpr char kEndAddress[] = "/velsark/end";
constexpr size_t kFrameElementSize = kElementSizeWord + oscStringSize(sizeof kFrameAddress - 1) + oscStringSize(6) + 5 * 4;
constexpr size_t kBlobElementSize = kElementSizeWord + oscStringSize(sizeof kBlobAddress - 1) + oscStringSize(9) + 8 * 4;
// Where the frame message's arguments start in every datagram: part and parts are filled in last.
constexpr size_t kFrameArguments = kBundleHeaderSize + kElementSizeWord + oscStringSize(sizeof kFrameAddress - 1) + oscStringSize(6);
constexpr size_t kPartOffset = kFrameArguments + 12, kPartsOffset = kFrameArguments + 16;

size_t contourElementSize(size_t pairs) {
    return kElementSizeWord + oscStringSize(sizeof kContourAddress - 1) + oscStringSize(3 + 2 * pairs) + 8 + 8 * pairs;
}

// The most point pairs a contour message can carry in `room` bytes. A pair takes 8 bytes and two
// type tags, so 10 bytes a pair from a fixed part bounds the size from above; padding leaves room
// for one more pair at most.
size_t pairsFitting(size_t room) {
    constexpr size_t fixed = kElementSizeWord + oscStringSize(sizeof kContourAddress - 1) + 8 + 7;
    if (room < contourElementSize(1)) return 0;
    size_t pairs = (room - fixed) / 10;
    while (contourElementSize(pairs + 1) <= room) ++pairs;
    return pairs;
}

// IDs are whole numbers as floats; one that is not (never from the plugin) goes as -1.
int32_t idWord(float id) {
    if (!(id >= -2147483648.0f && id < 2147483648.0f)) return -1;
    return int32_t(id);
}

size_t pointCount(float binSize, size_t left) {
    if (!(binSize > 0)) return 0;
    return binSize >= float(left) ? left : size_t(binSize);
}

class FrameDatagrams {
public:
    FrameDatagrams(const Frame& frame, size_t blobs, size_t mtu, Datagrams& out)
        : frame_(frame), blobs_(blobs), mtu_(mtu), out_(out) {
        out_.clear();
        open();
    }
    size_t room() const { return mtu_ - writer_.size(); }
    OscWriter& writer() { return writer_; }
    // Makes sure `bytes` fit, opening a new datagram when they do not.
    OscWriter& reserve(size_t bytes) {
        if (bytes > room()) {
            close();
            open();
        }
        return writer_;
    }
    void next() {
        close();
        open();
    }
    void end() {
        close();
        for (size_t k = 0; k < out_.count(); ++k) {
            OscWriter patcher(out_.data(k), out_.size(k));
            patcher.patch(kPartOffset, uint32_t(k));
            patcher.patch(kPartsOffset, uint32_t(out_.count()));
        }
    }

private:
    void open() {
        writer_ = OscWriter(out_.add(mtu_), mtu_);
        writer_.beginBundle();
        writer_.beginMessage(kFrameAddress, ",ifiii");
        writer_.i(int32_t(frame_.number));
        writer_.f(float(frame_.seconds));
        writer_.i(int32_t(std::min(blobs_, size_t(INT32_MAX))));
        writer_.i(0);
        writer_.i(0);
        writer_.endMessage();
    }
    void close() { out_.finish(writer_.size()); }

    const Frame& frame_;
    size_t blobs_;
    size_t mtu_;
    Datagrams& out_;
    OscWriter writer_{nullptr, 0};
};

}  // namespace

OscEncoder::OscEncoder(OscOptions options) : options_(options) {
    if (options.mtu < kMinMtu || options.mtu > kOscMaxDatagram)
        throw std::invalid_argument("OSC: mtu " + std::to_string(options.mtu) + " is outside " + std::to_string(kMinMtu) +
                                    " to " + std::to_string(kOscMaxDatagram) + " bytes");
    contourTypes_ = ",ii";
    for (size_t k = 0, most = pairsFitting(options.mtu); k < most; ++k) contourTypes_ += "ff";
}

void OscEncoder::encode(const Frame& frame, Datagrams& out) const {
    const Spreads& sp = frame.spreads;
    const size_t blobs = std::min({sp.x.size(), sp.y.size(), sp.width.size(), sp.height.size(), sp.orientation.size(),
                                   sp.area.size(), sp.id.size()});
    const size_t points = std::min(sp.contoursX.size(), sp.contoursY.size());
    const auto sent = [&](size_t d) { return frame.selected.empty() || (d < frame.selected.size() && frame.selected[d] != 0); };
    size_t sentBlobs = 0;
    for (size_t d = 0; d < blobs; ++d) sentBlobs += sent(d);
    FrameDatagrams datagrams(frame, sentBlobs, options_.mtu, out);
    size_t first = 0;  // the blob's first outline point in "Contours X" / "Contours Y"
    for (size_t d = 0; d < blobs; ++d) {
        const size_t count = d < sp.binSize.size() ? pointCount(sp.binSize[d], points - first) : 0;
        if (!sent(d)) {
            first += count;
            continue;
        }
        OscWriter& w = datagrams.reserve(kBlobElementSize);
        const int32_t id = idWord(sp.id[d]);
        w.beginMessage(kBlobAddress, ",iffffffi");
        w.i(id);
        for (float v : {sp.x[d], sp.y[d], sp.width[d], sp.height[d], sp.orientation[d], sp.area[d]}) w.f(v);
        w.i(d < frame.track.size() ? frame.track[d] : 0);
        w.endMessage();
        if (!options_.contours || d >= sp.binSize.size()) continue;
        for (size_t offset = 0; offset < count;) {
            if (pairsFitting(datagrams.room()) == 0) datagrams.next();
            const size_t pairs = std::min(count - offset, pairsFitting(datagrams.room()));
            OscWriter& c = datagrams.writer();
            c.beginMessage(kContourAddress, contourTypes_.data(), 3 + 2 * pairs);
            c.i(id);
            c.i(int32_t(offset));
            for (size_t k = first + offset; k < first + offset + pairs; ++k) {
                c.f(sp.contoursX[k]);
                c.f(sp.contoursY[k]);
            }
            c.endMessage();
            offset += pairs;
        }
        first += count;
    }
    datagrams.end();
}

void OscEncoder::encodeEnd(int64_t frames, double seconds, const std::string& why, Datagrams& out) const {
    out.clear();
    const size_t size = kBundleHeaderSize + kElementSizeWord + oscStringSize(sizeof kEndAddress - 1) + oscStringSize(4) + 8 +
                        oscStringSize(why.size());
    OscWriter w(out.add(size), size);
    w.beginBundle();
    w.beginMessage(kEndAddress, ",ifs");
    w.i(int32_t(std::min<int64_t>(frames, INT32_MAX)));
    w.f(float(seconds));
    w.s(why.data(), why.size());
    w.endMessage();
    out.finish(w.size());
}

}  // namespace velsark::live
