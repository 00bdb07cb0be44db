// TUIO 1.1 /tuio/2Dblb: the blobs a client sees (the largest by area, at most the set maximum), their
// sessions across frames, and one frame's bundles, each of them whole for a client on its own.
#include "live.h"
#include "osc_writer.h"
#include "hostkit.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <stdexcept>

namespace velsark::live {
namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kTwoPi = 2 * kPi;
constexpr char kProfile[] = "/tuio/2Dblb";
constexpr size_t kProfileSize = oscStringSize(sizeof kProfile - 1);

size_t sourceElementSize(const std::string& source) {
    return kElementSizeWord + kProfileSize + oscStringSize(3) + oscStringSize(6) + oscStringSize(source.size());
}
size_t aliveElementSize(size_t ids) {
    return kElementSizeWord + kProfileSize + oscStringSize(2 + ids) + oscStringSize(5) + 4 * ids;
}
constexpr size_t kFseqElementSize = kElementSizeWord + kProfileSize + oscStringSize(3) + oscStringSize(4) + 4;
constexpr size_t kSetElementSize = kElementSizeWord + kProfileSize + oscStringSize(14) + oscStringSize(3) + 4 + 11 * 4;

// Everything a bundle carries besides its set messages.
size_t fixedBundleSize(const std::string& source, size_t ids) {
    return kBundleHeaderSize + sourceElementSize(source) + aliveElementSize(ids) + kFseqElementSize;
}

size_t tuioMtu(size_t mtu) { return std::min(mtu, kTuioMaxDatagram); }

// One session as the previous frame left it.
struct Track {
    double key = 0;  // the plugin's ID; +inf for an ID that is not a number, which never continues
    int32_t session = 0;
    double x = 0, y = 0;  // normalised centre
    double a = 0;         // [0, 2π), continuous within the session
    bool angleKnown = false;
    double angleSeconds = 0;  // when `a` was last measured
    double vx = 0, vy = 0, speed = 0, rotation = 0, accel = 0, rotationAccel = 0;
    double w = 0, h = 0, area = 0;
    double seconds = 0;
    bool continued = false;  // taken by a blob of the current frame
    bool sent = true;        // its set message goes out this frame (an unseen track's does not)
};

double wrapTurn(double a) {
    a = std::fmod(a, kTwoPi);
    if (a < 0) a += kTwoPi;
    // Sent as a float, which must stay below 2π too.
    if (float(a) >= float(kTwoPi)) a = 0;
    return a;
}

// An axis direction taken to the one of a and a + π nearest to the previous value, modulo 2π.
double nearestHalfTurn(double previous, double axis) {
    double step = axis - previous;
    step -= kPi * std::nearbyint(step / kPi);
    return step;
}

}  // namespace

struct TuioEncoder::State {
    TuioOptions options;
    size_t mtu;
    std::string aliveTypes;  // ",s" and one 'i' per id; a prefix of it serves every frame
    std::vector<Track> previous, current;  // previous: sorted by key
    std::vector<uint32_t> order;
    std::vector<size_t> outlineStarts;  // where each blob's outline points start
    std::vector<double> trackAreas;     // per track, the area it is ranked by
    int32_t nextSession = 1;

    void select(const std::vector<float>& area, size_t blobs);
    void selectTracks(const Frame& frame, size_t blobs);
    const Track* previousFor(double key);
    Track follow(const hostkit::ScreenBlob& blob, float id, const Frame& frame);
    Track followTrack(const TrackedObject& object, const hostkit::ScreenBlob* blob, const Frame& frame);
    void turn(Track& t, const Track* before, const hostkit::ScreenBlob* blob, const Frame& frame) const;
    void encodeBlobs(const Frame& frame, size_t blobs, const hostkit::PublishedSpreads& published);
    void encodeTracks(const Frame& frame, size_t blobs, const hostkit::PublishedSpreads& published);
    void write(const Frame& frame, Datagrams& out) const;
};

size_t tuioBlobsFitting(size_t mtu, const std::string& source) {
    const size_t cap = tuioMtu(mtu);
    if (fixedBundleSize(source, 0) + kSetElementSize > cap) return 0;
    size_t n = 0;
    while (fixedBundleSize(source, n + 1) + kSetElementSize <= cap) ++n;
    return n;
}

TuioEncoder::TuioEncoder(TuioOptions options) : state_(std::make_unique<State>()) {
    if (options.mtu < kMinMtu)
        throw std::invalid_argument("TUIO: mtu " + std::to_string(options.mtu) + " is below " + std::to_string(kMinMtu) + " bytes");
    if (options.source.find('\0') != std::string::npos) throw std::invalid_argument("TUIO: the source name holds a NUL byte");
    if (!(options.maxJump >= 0) || !std::isfinite(options.maxJump))
        throw std::invalid_argument("TUIO: max jump must be a fraction of the frame diagonal, 0 or more");
    const size_t fitting = tuioBlobsFitting(options.mtu, options.source);
    if (options.maxBlobs > fitting)
        throw std::invalid_argument("TUIO: " + std::to_string(options.maxBlobs) + " blobs do not fit a datagram of " +
                                    std::to_string(tuioMtu(options.mtu)) + " bytes (the alive list of every bundle names them all); at most " +
                                    std::to_string(fitting) + " fit");
    State& s = *state_;
    s.options = std::move(options);
    s.mtu = tuioMtu(s.options.mtu);
    s.aliveTypes = ",s" + std::string(s.options.maxBlobs, 'i');
    s.previous.reserve(s.options.maxBlobs);
    s.current.reserve(s.options.maxBlobs);
}

TuioEncoder::~TuioEncoder() = default;
TuioEncoder::TuioEncoder(TuioEncoder&&) noexcept = default;
TuioEncoder& TuioEncoder::operator=(TuioEncoder&&) noexcept = default;

// The blobs sent, in the frame's order: all of them, or the largest by area when there are more
// than the maximum; equal areas go to the earlier blob, and an area that is not a number counts as
// the smallest.
void TuioEncoder::State::select(const std::vector<float>& area, size_t blobs) {
    order.resize(blobs);
    std::iota(order.begin(), order.end(), 0u);
    if (blobs <= options.maxBlobs) return;
    const auto size = [&](uint32_t d) { return std::isnan(area[d]) ? -std::numeric_limits<double>::infinity() : double(area[d]); };
    const auto larger = [&](uint32_t a, uint32_t b) { return size(a) != size(b) ? size(a) > size(b) : a < b; };
    std::nth_element(order.begin(), order.begin() + options.maxBlobs, order.end(), larger);
    order.resize(options.maxBlobs);
    std::sort(order.begin(), order.end());
}

const Track* TuioEncoder::State::previousFor(double key) {
    if (!std::isfinite(key)) return nullptr;
    auto at = std::lower_bound(previous.begin(), previous.end(), key, [](const Track& t, double k) { return t.key < k; });
    for (; at != previous.end() && at->key == key; ++at)
        if (!at->continued) {
            at->continued = true;
            return &*at;
        }
    return nullptr;
}

Track TuioEncoder::State::follow(const hostkit::ScreenBlob& blob, float id, const Frame& frame) {
    Track t;
    t.key = std::isfinite(id) ? double(id) : std::numeric_limits<double>::infinity();
    t.x = blob.x;
    t.y = blob.y;
    t.seconds = frame.seconds;
    t.area = blob.area;
    if (blob.finite) {
        t.w = blob.major / frame.frameWidth;
        t.h = blob.minor / frame.frameHeight;
    }
    const Track* before = previousFor(t.key);
    if (before != nullptr && options.maxJump > 0) {
        const hostkit::JumpMeasure jump(frame.frameWidth, frame.frameHeight, options.maxJump);
        const cv::Point2d from(before->x * frame.frameWidth, before->y * frame.frameHeight);
        if (jump.isJump(from, hostkit::centrePixels(blob, frame.frameWidth, frame.frameHeight))) before = nullptr;
    }
    // A blob without a direction (axes nearly equal) has no angle to send: it holds the one it had.
    const bool measured = blob.finite && blob.directed;
    if (before == nullptr) {
        t.session = nextSession++;
        t.angleKnown = measured;
        t.a = measured ? blob.angle : 0;
        t.angleSeconds = frame.seconds;
        return t;
    }
    t.session = before->session;
    const double dt = frame.seconds - before->seconds;
    const bool advancing = dt > 0 && std::isfinite(dt);
    if (advancing) {
        t.vx = (t.x - before->x) / dt;
        t.vy = (t.y - before->y) / dt;
        t.speed = std::hypot(t.vx, t.vy);
        t.accel = (t.speed - before->speed) / dt;
    } else {  // a clock that did not advance: no new rates
        t.vx = before->vx;
        t.vy = before->vy;
        t.speed = before->speed;
        t.accel = before->accel;
    }
    turn(t, before, &blob, frame);
    t.rotationAccel = advancing ? (t.rotation - before->rotation) / dt : before->rotationAccel;
    return t;
}

// The angle of a continuing session: the blob's axis taken to the nearest half turn of the angle it
// had, and the turn's speed; held where the blob has no direction, or where there is no blob.
void TuioEncoder::State::turn(Track& t, const Track* before, const hostkit::ScreenBlob* blob, const Frame& frame) const {
    const bool measured = blob != nullptr && blob->finite && blob->directed;
    if (measured && before->angleKnown) {
        const double step = nearestHalfTurn(before->a, blob->angle);
        t.a = wrapTurn(before->a + step);
        const double span = frame.seconds - before->angleSeconds;
        t.rotation = span > 0 && std::isfinite(span) ? step / kTwoPi / span : before->rotation;
        t.angleKnown = true;
        t.angleSeconds = frame.seconds;
    } else if (measured) {
        t.a = blob->angle;
        t.angleKnown = true;
        t.angleSeconds = frame.seconds;
    } else {  // no axes or no direction this frame: the angle stays where it was and does not turn
        t.a = before->a;
        t.angleKnown = before->angleKnown;
        t.angleSeconds = before->angleSeconds;
    }
}

// The tracks sent, in the host's order: all of them, or those whose blobs are the largest (a track
// without a blob of its own this frame counts with the area it had); ties to the earlier track.
void TuioEncoder::State::selectTracks(const Frame& frame, size_t blobs) {
    const size_t count = frame.tracks.size();
    order.resize(count);
    std::iota(order.begin(), order.end(), 0u);
    if (count <= options.maxBlobs) return;
    trackAreas.resize(count);
    for (size_t k = 0; k < count; ++k) {
        const TrackedObject& o = frame.tracks[k];
        double area = -std::numeric_limits<double>::infinity();
        if (o.blob >= 0 && size_t(o.blob) < blobs && !std::isnan(frame.spreads.area[size_t(o.blob)])) {
            area = frame.spreads.area[size_t(o.blob)];
        } else {
            const auto at = std::lower_bound(previous.begin(), previous.end(), double(o.id), [](const Track& t, double k) { return t.key < k; });
            if (at != previous.end() && at->key == double(o.id)) area = at->area;
        }
        trackAreas[k] = area;
    }
    const auto larger = [&](uint32_t a, uint32_t b) { return trackAreas[a] != trackAreas[b] ? trackAreas[a] > trackAreas[b] : a < b; };
    std::nth_element(order.begin(), order.begin() + options.maxBlobs, order.end(), larger);
    order.resize(options.maxBlobs);
    std::sort(order.begin(), order.end());
}

// A track's session: its identity. Place and velocity are the track's; shape, area and angle its own
// blob's, held from the frame before while it has none (inside a group, or unseen). An unseen
// track's set message is left out (it is alive only), unless the client has none of it yet.
Track TuioEncoder::State::followTrack(const TrackedObject& object, const hostkit::ScreenBlob* blob, const Frame& frame) {
    Track t;
    t.key = double(object.id);
    t.session = object.id;
    t.x = object.x;
    t.y = object.y;
    t.seconds = frame.seconds;
    const Track* before = previousFor(t.key);
    if (before != nullptr && !object.seen) {
        t = *before;
        t.continued = false;
        t.x = object.x;
        t.y = object.y;
        t.sent = false;
        return t;
    }
    t.vx = object.vx;
    t.vy = object.vy;
    t.speed = std::hypot(t.vx, t.vy);
    if (blob != nullptr) {
        t.area = blob->area;
        if (blob->finite) {
            t.w = blob->major / frame.frameWidth;
            t.h = blob->minor / frame.frameHeight;
        }
    } else if (before != nullptr) {
        t.area = before->area;
        t.w = before->w;
        t.h = before->h;
    }
    if (before == nullptr) {
        const bool measured = blob != nullptr && blob->finite && blob->directed;
        t.angleKnown = measured;
        t.a = measured ? blob->angle : 0;
        t.angleSeconds = frame.seconds;
        return t;
    }
    const double dt = frame.seconds - before->seconds;
    const bool advancing = dt > 0 && std::isfinite(dt);
    t.accel = advancing ? (t.speed - before->speed) / dt : before->accel;
    turn(t, before, blob, frame);
    if (blob == nullptr) t.rotation = 0;
    t.rotationAccel = advancing ? (t.rotation - before->rotation) / dt : before->rotationAccel;
    return t;
}

void TuioEncoder::State::write(const Frame& frame, Datagrams& out) const {
    const size_t ids = current.size();
    size_t setsToSend = 0;
    for (const Track& t : current) setsToSend += t.sent;
    const size_t perBundle = (mtu - fixedBundleSize(options.source, ids)) / kSetElementSize;
    const size_t bundles = setsToSend == 0 ? 1 : (setsToSend + perBundle - 1) / perBundle;
    size_t next = 0;  // the next track whose set message goes out
    out.clear();
    for (size_t b = 0; b < bundles; ++b) {
        OscWriter w(out.add(mtu), mtu);
        w.beginBundle();
        w.beginMessage(kProfile, ",ss");
        w.s("source", 6);
        w.s(options.source.data(), options.source.size());
        w.endMessage();
        w.beginMessage(kProfile, aliveTypes.data(), 2 + ids);
        w.s("alive", 5);
        for (const Track& t : current) w.i(t.session);
        w.endMessage();
        for (size_t inBundle = 0; inBundle < perBundle && next < ids; ++next) {
            const Track& t = current[next];
            if (!t.sent) continue;
            ++inBundle;
            w.beginMessage(kProfile, ",sifffffffffff");
            w.s("set", 3);
            w.i(t.session);
            for (double v : {t.x, t.y, t.a, t.w, t.h, t.area, t.vx, t.vy, t.rotation, t.accel, t.rotationAccel})
                w.f(float(v));
            w.endMessage();
        }
        w.beginMessage(kProfile, ",si");
        w.s("fseq", 4);
        w.i(int32_t(frame.number));
        w.endMessage();
        out.finish(w.size());
    }
}

// The empty frame a TUIO server sends when its sessions end: a client removes every blob of the
// source that is not alive in it.
void TuioEncoder::encodeEnd(int64_t number, Datagrams& out) const {
    const State& s = *state_;
    out.clear();
    OscWriter w(out.add(s.mtu), s.mtu);
    w.beginBundle();
    w.beginMessage(kProfile, ",ss");
    w.s("source", 6);
    w.s(s.options.source.data(), s.options.source.size());
    w.endMessage();
    w.beginMessage(kProfile, ",s");
    w.s("alive", 5);
    w.endMessage();
    w.beginMessage(kProfile, ",si");
    w.s("fseq", 4);
    w.i(int32_t(number));
    w.endMessage();
    out.finish(w.size());
}

void TuioEncoder::State::encodeBlobs(const Frame& frame, size_t blobs, const hostkit::PublishedSpreads& published) {
    select(frame.spreads.area, blobs);
    for (uint32_t d : order) {
        const hostkit::ScreenBlob blob = hostkit::screenBlob(published, d, outlineStarts[d], frame.scaledValues, frame.frameWidth, frame.frameHeight);
        current.push_back(follow(blob, frame.spreads.id[d], frame));
    }
}

void TuioEncoder::State::encodeTracks(const Frame& frame, size_t blobs, const hostkit::PublishedSpreads& published) {
    selectTracks(frame, blobs);
    for (uint32_t k : order) {
        const TrackedObject& o = frame.tracks[k];
        if (o.blob >= 0 && size_t(o.blob) < blobs) {
            const size_t d = size_t(o.blob);
            const hostkit::ScreenBlob blob = hostkit::screenBlob(published, d, outlineStarts[d], frame.scaledValues, frame.frameWidth, frame.frameHeight);
            current.push_back(followTrack(o, &blob, frame));
        } else {
            current.push_back(followTrack(o, nullptr, frame));
        }
    }
}

void TuioEncoder::encode(const Frame& frame, Datagrams& out) {
    State& s = *state_;
    const Spreads& sp = frame.spreads;
    const size_t blobs = std::min({sp.x.size(), sp.y.size(), sp.width.size(), sp.height.size(), sp.orientation.size(),
                                   sp.area.size(), sp.id.size()});
    // The geometry as blobs.csv and the console have it, from each blob's outline, for the blobs sent.
    const hostkit::PublishedSpreads published{sp.x, sp.y, sp.width, sp.height, sp.orientation, sp.area, sp.contoursX, sp.contoursY, sp.binSize};
    hostkit::outlineStarts(published, blobs, s.outlineStarts);
    s.current.clear();
    if (frame.tracked) s.encodeTracks(frame, blobs, published);
    else s.encodeBlobs(frame, blobs, published);
    s.write(frame, out);
    std::swap(s.previous, s.current);
    std::sort(s.previous.begin(), s.previous.end(), [](const Track& a, const Track& b) { return a.key < b.key; });
}

}  // namespace velsark::live
