// velsarkfill in real GStreamer pipelines. On the clip's PNG files (multifilesrc ! pngdec !
// videoconvert), its messages equal velsark-host's spreads.jsonl on the same files bit for bit and
// its pictures equal velsark-host's; the bytes between padded rows stay as they came; its region
// metas are the blobs' boxes as OpenCV finds them; a set of properties changed while playing lands
// whole on one frame; a decoded file and a live source run cleanly; gst-inspect-1.0 documents it;
// the example script reads its messages.
#include "media_support.h"

#include "built_plugin.h"

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/controller/gstdirectcontrolbinding.h>
#include <gst/controller/gstinterpolationcontrolsource.h>
#include <gst/gst.h>
#include <gst/video/gstvideometa.h>
#include <gst/video/video.h>
#include <opencv2/imgproc.hpp>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

namespace {

using namespace mediatest;
using testsupport::builtPlugin;

// Plays velsarkfill in pipelines written as launch descriptions and compares what leaves it with
// references. play() does the running: it copies messages off the bus on the calling thread,
// gathers an appsink's frames on the streaming thread, and hands both back in a Played once the
// pipeline is down. Failures are data in that result, so tests look at its errors before anything
// else. playPicture() and playPadded() feed play() one hand-made buffer through an appsrc.
// GStreamer must be initialised before any of its objects is made; play() sees to that, and a test
// that makes one earlier has to do it first.
void initialiseGstreamer() {
    // A local static is initialised once, even when several threads arrive together, so any number
    // of calls is fine.
    static const bool done = [] {
        gst_init(nullptr, nullptr);
        return true;
    }();
    (void)done;
}

// Only for structures that nobody else owns. The ones inside a message or a meta belong to it,
// which is why copies are put into these pointers.
struct StructureFree {
    void operator()(GstStructure* s) const { gst_structure_free(s); }
};
using Structure = std::unique_ptr<GstStructure, StructureFree>;

struct Region {
    cv::Rect box;
    gint id = 0;
    // Null when the meta carries no "velsark-blob" structure. The pointer survives growth of
    // `params` and a move of the frame, because those move the owning pointers and not the
    // structures.
    const GstStructure* param = nullptr;  // owned by `params` of the frame
};

// One buffer as it left the element: its picture (top-down, as many channels as bytes a pixel) and
// its region metas.
struct OutFrame {
    GstClockTime pts = GST_CLOCK_TIME_NONE;
    // Stays empty when the buffer cannot be mapped.
    cv::Mat picture;
    std::vector<Region> regions;
    std::vector<Structure> params;
    std::vector<uint8_t> bytes;  // the buffer's memory, when Options::keepBytes
};

// When `ended` is false and `errors` is empty, the time limit ran out.
struct Played {
    std::vector<Structure> messages;  // the velsark-blobs structures, in order
    std::deque<OutFrame> frames;      // from an appsink named "out"
    std::vector<std::string> errors, warnings;
    bool ended = false;  // EOS reached
};

// A field of floats: an array of floats, or for the outline coordinates the bytes of 32-bit floats.
std::vector<float> floats(const GstStructure* s, const char* field) {
    const GValue* v = gst_structure_get_value(s, field);
    if (v != nullptr && G_VALUE_HOLDS(v, G_TYPE_BYTES)) {
        gsize size = 0;
        const void* data = g_bytes_get_data(static_cast<GBytes*>(g_value_get_boxed(v)), &size);
        // Only whole floats are accepted: 12 bytes give three values, 10 bytes throw.
        if (size % sizeof(float) != 0) throw std::runtime_error(std::string("ragged bytes in ") + field);
        std::vector<float> values(size / sizeof(float));
        // Copied instead of cast, since the bytes need not be aligned for floats. An empty GBytes
        // may give a null pointer, hence the check of the size.
        if (size > 0) std::memcpy(values.data(), data, size);
        return values;
    }
    if (v == nullptr || !GST_VALUE_HOLDS_ARRAY(v)) throw std::runtime_error(std::string("no array ") + field);
    std::vector<float> values(gst_value_array_get_size(v));
    for (guint i = 0; i < values.size(); ++i) {
        const GValue* item = gst_value_array_get_value(v, i);
        // Other number types are refused and not converted, so that a change of the field's type
        // in the element fails a test.
        if (!G_VALUE_HOLDS_FLOAT(item)) throw std::runtime_error(std::string("not floats in ") + field);
        values[i] = g_value_get_float(item);
    }
    return values;
}

// floats() reads both forms alike, so a test that cares which one the element used has to ask
// here.
bool holdsBytes(const GstStructure* s, const char* field) {
    const GValue* v = gst_structure_get_value(s, field);
    return v != nullptr && G_VALUE_HOLDS(v, G_TYPE_BYTES);
}

// T is named by the caller and picks a getter at compile time. A missing field throws, because a
// zero in its place could satisfy a comparison.
template <class T>
T field(const GstStructure* s, const char* name) {
    const GValue* v = gst_structure_get_value(s, name);
    if (v == nullptr) throw std::runtime_error(std::string("no field ") + name);
    if constexpr (std::is_same_v<T, guint64>) return g_value_get_uint64(v);
    if constexpr (std::is_same_v<T, gint>) return g_value_get_int(v);
    if constexpr (std::is_same_v<T, guint>) return g_value_get_uint(v);
    if constexpr (std::is_same_v<T, gboolean>) return g_value_get_boolean(v);
    if constexpr (std::is_same_v<T, gfloat>) return g_value_get_float(v);
}

// The result is borrowed from the message and is valid only as long as that message is kept.
const GstStructure* parametersOf(const GstStructure* message) {
    const GValue* v = gst_structure_get_value(message, "parameters");
    if (v == nullptr || !GST_VALUE_HOLDS_STRUCTURE(v)) throw std::runtime_error("no parameters");
    return gst_value_get_structure(v);
}

// Everything is copied out of the sample, so the caller can release it as soon as this returns.
OutFrame frameOf(GstSample* sample, bool keepBytes) {
    OutFrame out;
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    if (keepBytes) {
        out.bytes.resize(gst_buffer_get_size(buffer));
        // This takes the memory as it lies, padding included, while the picture below holds pixels
        // only.
        gst_buffer_extract(buffer, 0, out.bytes.data(), out.bytes.size());
    }
    GstVideoInfo info;
    gst_video_info_from_caps(&info, gst_sample_get_caps(sample));
    GstVideoFrame frame;
    if (gst_video_frame_map(&frame, &info, buffer, GST_MAP_READ)) {
        // The distance between pixels serves as the channel count: 3 for BGR, 4 for BGRx and BGRA.
        // The distance between rows goes to the Mat separately, so padding never becomes part of
        // the picture.
        const int bytes = GST_VIDEO_FRAME_COMP_PSTRIDE(&frame, 0);
        const cv::Mat rows(GST_VIDEO_FRAME_HEIGHT(&frame), GST_VIDEO_FRAME_WIDTH(&frame), CV_8UC(bytes),
                           GST_VIDEO_FRAME_PLANE_DATA(&frame, 0), size_t(GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0)));
        // `rows` only points into the mapped buffer and would dangle after the unmap, so the
        // picture needs memory of its own.
        out.picture = rows.clone();
        gst_video_frame_unmap(&frame);
    }
    out.pts = GST_BUFFER_PTS(buffer);
    gpointer state = nullptr;
    // `state` holds the place in the buffer's list of metas. It must start as null and be passed
    // back unchanged for the next step.
    while (GstMeta* meta = gst_buffer_iterate_meta_filtered(buffer, &state, GST_VIDEO_REGION_OF_INTEREST_META_API_TYPE)) {
        const auto* roi = reinterpret_cast<GstVideoRegionOfInterestMeta*>(meta);
        Region r;
        r.box = cv::Rect(int(roi->x), int(roi->y), int(roi->w), int(roi->h));
        r.id = roi->id;
        if (GstStructure* p = gst_video_region_of_interest_meta_get_param(const_cast<GstVideoRegionOfInterestMeta*>(roi), "velsark-blob")) {
            // The structure goes away with the buffer, so the region points to a copy that the
            // frame owns.
            out.params.emplace_back(gst_structure_copy(p));
            r.param = out.params.back().get();
        }
        out.regions.push_back(r);
    }
    return out;
}

// What a test can add to play(). An empty function is skipped. `beforePlaying` and `onMessage` run
// on the thread that called play(), so a slow `onMessage` holds up the reading of the bus.
struct Options {
    // Called from the bus loop after every velsark-blobs message, with the count so far.
    std::function<void(GstElement* pipeline, size_t messages)> onMessage;
    // Run on a thread of its own once the pipeline plays (an appsrc's buffers, changes of
    // properties); `playing` turns false when the pipeline has ended.
    std::function<void(GstElement* pipeline, const std::atomic<bool>& playing)> whilePlaying;
    // Called before the pipeline starts (control bindings).
    std::function<void(GstElement* pipeline)> beforePlaying;
    bool keepBytes = false;  // every frame's buffer kept as bytes
    // Counted from the start of playing. When it runs out, play() stops the pipeline and returns
    // what it has, without adding an error.
    double timeoutSeconds = 60;
};

// A description that cannot be parsed gives a result with one error and nothing else. Otherwise
// the result is complete on return, since the streaming threads have stopped by then.
Played play(const std::string& description, const Options& options = {}) {
    initialiseGstreamer();
    Played played;
    GError* error = nullptr;
    GstElement* pipeline = gst_parse_launch(description.c_str(), &error);
    // The parser can report an error and still return a pipeline that it built in part, so both
    // have to be released.
    if (error != nullptr) {
        played.errors.push_back(error->message);
        g_error_free(error);
        if (pipeline != nullptr) gst_object_unref(pipeline);
        return played;
    }
    // The appsink's frames arrive on the streaming thread; they are read once the pipeline stopped.
    struct SinkContext {
        // The context lives on this function's stack while the streaming thread uses it, so the
        // pipeline must reach NULL before the function returns.
        Played* played;
        bool keepBytes;
        std::mutex lock;
    } context{&played, options.keepBytes, {}};
    // This gives a reference of its own, which is released at the end. Pipelines without an "out",
    // such as those with a fakesink, leave it null and yield messages only.
    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "out");
    if (sink != nullptr) {
        GstAppSinkCallbacks callbacks{};
        callbacks.new_sample = [](GstAppSink* appsink, gpointer data) {
            auto* c = static_cast<SinkContext*>(data);
            GstSample* sample = gst_app_sink_pull_sample(appsink);
            if (sample == nullptr) return GST_FLOW_ERROR;
            OutFrame frame = frameOf(sample, c->keepBytes);
            gst_sample_unref(sample);
            // The frame has been copied by now, so the lock is held just for the push.
            const std::lock_guard<std::mutex> hold(c->lock);
            c->played->frames.push_back(std::move(frame));
            return GST_FLOW_OK;
        };
        gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, &context, nullptr);
    }
    GstBus* bus = gst_element_get_bus(pipeline);
    // This has to come before the change of state, so that a control binding already applies to
    // frame 0.
    if (options.beforePlaying) options.beforePlaying(pipeline);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    std::atomic<bool> playing{true};
    std::thread helper;
    if (options.whilePlaying) helper = std::thread([&] { options.whilePlaying(pipeline, playing); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(options.timeoutSeconds);
    while (std::chrono::steady_clock::now() < deadline) {
        // Waiting in steps of 100 ms lets the loop see its deadline even when the bus stays
        // silent.
        GstMessage* m = gst_bus_timed_pop(bus, 100 * GST_MSECOND);
        if (m == nullptr) continue;
        bool done = false;
        switch (GST_MESSAGE_TYPE(m)) {
            case GST_MESSAGE_ELEMENT:
                if (gst_message_has_name(m, "velsark-blobs")) {
                    // The message is released at the end of this round, so its structure has to be
                    // copied.
                    played.messages.emplace_back(gst_structure_copy(gst_message_get_structure(m)));
                    if (options.onMessage) options.onMessage(pipeline, played.messages.size());
                }
                break;
            case GST_MESSAGE_ERROR:
            case GST_MESSAGE_WARNING: {
                GError* e = nullptr;
                gchar* debug = nullptr;
                if (GST_MESSAGE_TYPE(m) == GST_MESSAGE_ERROR) {
                    gst_message_parse_error(m, &e, &debug);
                    played.errors.push_back(std::string(e->message) + " (" + (debug ? debug : "") + ")");
                    // An error ends the loop, while after a warning the pipeline plays on and the
                    // text is only kept.
                    done = true;
                } else {
                    gst_message_parse_warning(m, &e, &debug);
                    played.warnings.push_back(e->message);
                }
                g_error_free(e);
                g_free(debug);
                break;
            }
            case GST_MESSAGE_EOS:
                played.ended = true;
                done = true;
                break;
            default: break;
        }
        gst_message_unref(m);
        if (done) break;
    }
    // The helper works on the pipeline, so it is told to stop and joined while the pipeline still
    // exists. A `whilePlaying` that loops must therefore watch `playing`, or the join would never
    // return.
    playing = false;
    if (helper.joinable()) helper.join();
    // Going to NULL stops the streaming threads. Only after that is it certain that no callback
    // touches the context, and the last references can be dropped.
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(bus);
    if (sink != nullptr) gst_object_unref(sink);
    gst_object_unref(pipeline);
    return played;
}

// Dithering is off because the pictures are compared byte for byte. The rate sets the timestamps
// only; the files and their number stay the same.
std::string clipSource(int rate = kClipRate) {
    return "multifilesrc location=" + clipPattern() + " index=0 caps=image/png,framerate=" + std::to_string(rate) +
           "/1 ! pngdec ! videoconvert dither=none";
}

// The parameter values as the plugin file's table gives them, with the media default of "Max
// Countours" and the changes given.
std::map<std::string, float> expectedParameters(std::initializer_list<std::pair<std::string, float>> changes) {
    std::map<std::string, float> values;
    for (const auto& p : builtPlugin().parameters()) {
        std::string field;
        // Table names become property names: "Show Contours" turns into "show-contours".
        for (char c : p.name) field += c == ' ' ? '-' : char(std::tolower(static_cast<unsigned char>(c)));
        values[field] = p.name == "Max Countours" ? 100000.0f : p.defaultValue;
    }
    // at() throws for a name that is not in the table, so a misspelt change cannot slip in as a
    // new entry.
    for (const auto& [name, value] : changes) values.at(name) = value;
    return values;
}

// ---- Against velsark-host

TEST(VelsarkFill, MessagesAndPicturesEqualVelsarkHostOnTheSameFiles) {
    // Both four-byte formats are held to the same 32-bit reference.
    const std::pair<const char*, const char*> formats[] = {{"BGR", "ref24"}, {"BGRx", "ref32"}, {"BGRA", "ref32"}};
    const auto parameters = expectedParameters({{"show-contours", 1.0f}});
    for (const auto& [format, referenceName] : formats) {
        SCOPED_TRACE(format);
        const Reference reference(referenceName);
        const Played played = play(clipSource() + " ! video/x-raw,format=" + format + " ! velsarkfill show-contours=1 ! appsink name=out sync=false");
        ASSERT_TRUE(played.errors.empty()) << played.errors[0];
        EXPECT_TRUE(played.warnings.empty());
        ASSERT_TRUE(played.ended);
        ASSERT_EQ(played.messages.size(), size_t(kClipFrames));
        ASSERT_EQ(played.frames.size(), size_t(kClipFrames));
        for (int f = 0; f < kClipFrames; ++f) {
            SCOPED_TRACE("frame " + std::to_string(f));
            const GstStructure* m = played.messages[size_t(f)].get();
            // Multiplied before it is divided, to lose nothing to rounding: at a rate of 10, frame
            // 7 is due at 7 * 1000000000 / 10 = 700000000 ns.
            const GstClockTime time = GstClockTime(f) * GST_SECOND / kClipRate;
            EXPECT_EQ(field<guint64>(m, "frame"), guint64(f));
            EXPECT_EQ(field<guint64>(m, "timestamp"), time);
            EXPECT_EQ(field<guint64>(m, "running-time"), time);
            EXPECT_EQ(field<guint64>(m, "stream-time"), time);
            EXPECT_EQ(field<guint64>(m, "duration"), GST_SECOND / kClipRate);
            EXPECT_EQ(field<gint>(m, "frame-width"), 768);
            EXPECT_EQ(field<gint>(m, "frame-height"), 576);
            for (const auto& [name, value] : parameters) EXPECT_EQ(field<gfloat>(parametersOf(m), name.c_str()), value) << name;
            // These must stand in the order of outputNames(), because one index k serves both
            // lists.
            const char* fields[] = {"contours-x", "contours-y", "contours-binsize", "x", "y", "width", "height", "orientation", "area", "id"};
            for (size_t k = 0; k < outputNames().size(); ++k) {
                EXPECT_TRUE(sameBits(floats(m, fields[k]), reference.spread(f, outputNames()[k]))) << outputNames()[k];
                EXPECT_EQ(holdsBytes(m, fields[k]), k < 2) << fields[k] << ": outline coordinates as bytes, the rest arrays";
            }
            const auto ids = reference.spread(f, "ID");
            EXPECT_EQ(field<guint>(m, "blobs"), ids.size());
            // An outline need not become a blob, so the number of blobs is only a lower bound
            // here.
            EXPECT_GE(field<guint>(m, "outlines"), ids.size());
            EXPECT_EQ(field<gint>(m, "max-countours"), 100000);
            EXPECT_FALSE(field<gboolean>(m, "outlines-capped"));

            const OutFrame& out = played.frames[size_t(f)];
            EXPECT_EQ(out.pts, time);
            EXPECT_EQ(differingBytes(out.picture, reference.picture(f)), 0);
            // An assertion, since the loop after it indexes the regions by the number of
            // identities. Region d has to be blob d, so the order is checked along with the
            // values.
            ASSERT_EQ(out.regions.size(), ids.size());
            for (size_t d = 0; d < ids.size(); ++d) EXPECT_EQ(out.regions[d].id, gint(ids[d]));
        }
    }
}

// ---- Regions

// One BGR picture pushed through appsrc at an odd width, whose rows GStreamer pads to 4 bytes.
Played playPicture(const cv::Mat& picture, const std::string& properties) {
    const std::string caps = "video/x-raw,format=BGR,width=" + std::to_string(picture.cols) + ",height=" + std::to_string(picture.rows) +
                             ",framerate=1/1";
    Options options;
    // Capturing by reference works because play() joins the helper thread before it returns, while
    // the picture and the options are still alive.
    options.whilePlaying = [&](GstElement* pipeline, const std::atomic<bool>&) {
        GstElement* source = gst_bin_get_by_name(GST_BIN(pipeline), "in");
        GstVideoInfo info;
        // This also works out the padded row size: 401 BGR pixels take 1203 bytes, and the rows
        // lie 1204 apart.
        gst_video_info_set_format(&info, GST_VIDEO_FORMAT_BGR, guint(picture.cols), guint(picture.rows));
        GstBuffer* buffer = gst_buffer_new_allocate(nullptr, GST_VIDEO_INFO_SIZE(&info), nullptr);
        GstVideoFrame frame;
        gst_video_frame_map(&frame, &info, buffer, GST_MAP_WRITE);
        // Copied row by row, because the Mat's rows and the buffer's rows can be different
        // distances apart.
        for (int y = 0; y < picture.rows; ++y)
            std::memcpy(static_cast<uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0)) + y * GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0),
                        picture.ptr(y), size_t(picture.cols) * 3);
        gst_video_frame_unmap(&frame);
        GST_BUFFER_PTS(buffer) = 0;
        // The appsrc takes over the buffer, so it is not released here. The end of stream right
        // after it lets play() finish without waiting for its time limit.
        gst_app_src_push_buffer(GST_APP_SRC(source), buffer);
        gst_app_src_end_of_stream(GST_APP_SRC(source));
        gst_object_unref(source);
    };
    return play("appsrc name=in format=time caps=" + caps + " ! velsarkfill " + properties + " ! appsink name=out sync=false", options);
}

// One picture in rows `stride` bytes apart, as a GstVideoMeta describes them, every other byte of
// the buffer a marker; pushed through appsrc in the given format (BGR, BGRx or BGRA), and the
// buffer that left the element, byte for byte.
struct PaddedPlay {
    Played played;
    // `in` is the buffer as it was pushed and `out` as it arrived. `out` stays empty when no frame
    // came.
    std::vector<uint8_t> in, out;
};

// `stride` must be at least the bytes of one row, and the picture's pixel size must fit `format`:
// three channels for BGR, four for the others. With a smaller stride the copied rows would overlap
// and the last one would run past the end.
PaddedPlay playPadded(const cv::Mat& picture, const char* format, gint stride, const std::string& properties, uint8_t marker) {
    PaddedPlay result;
    const size_t rowBytes = size_t(picture.cols) * picture.elemSize();
    // The buffer is filled with the marker first and the pixels are laid over it, so what still
    // holds the marker by position is padding, the end of the last row included.
    result.in.assign(size_t(stride) * size_t(picture.rows), marker);
    for (int y = 0; y < picture.rows; ++y) std::memcpy(&result.in[size_t(y) * size_t(stride)], picture.ptr(y), rowBytes);
    const std::string caps = std::string("video/x-raw,format=") + format + ",width=" + std::to_string(picture.cols) +
                             ",height=" + std::to_string(picture.rows) + ",framerate=1/1";
    Options options;
    options.whilePlaying = [&](GstElement* pipeline, const std::atomic<bool>&) {
        GstElement* source = gst_bin_get_by_name(GST_BIN(pipeline), "in");
        // The buffer is a copy, so `in` keeps the original bytes for the comparison even if the
        // element writes into the memory it was given.
        GstBuffer* buffer = gst_buffer_new_memdup(result.in.data(), result.in.size());
        const gsize offsets[GST_VIDEO_MAX_PLANES] = {0};
        gint strides[GST_VIDEO_MAX_PLANES] = {stride};
        // Caps have no place for the distance between rows. Without this meta the buffer would be
        // read at GStreamer's own row size, and every row after the first would be shifted.
        gst_buffer_add_video_meta_full(buffer, GST_VIDEO_FRAME_FLAG_NONE, gst_video_format_from_string(format), guint(picture.cols),
                                       guint(picture.rows), 1, const_cast<gsize*>(offsets), strides);
        GST_BUFFER_PTS(buffer) = 0;
        gst_app_src_push_buffer(GST_APP_SRC(source), buffer);
        gst_app_src_end_of_stream(GST_APP_SRC(source));
        gst_object_unref(source);
    };
    options.keepBytes = true;
    result.played =
        play("appsrc name=in format=time caps=" + caps + " ! velsarkfill " + properties + " ! appsink name=out sync=false", options);
    if (!result.played.frames.empty()) result.out = result.played.frames[0].bytes;
    return result;
}

TEST(VelsarkFill, TheBytesBetweenRowsAreLeftAsTheyCame) {
    // Shapes up to the last column, so that a row written too long would reach the padding.
    cv::Mat picture(97, 161, CV_8UC3, cv::Scalar(30, 40, 50));
    cv::rectangle(picture, cv::Rect(120, 10, 41, 30), cv::Scalar::all(250), cv::FILLED);
    cv::circle(picture, {60, 60}, 25, cv::Scalar::all(250), cv::FILLED);
    cv::circle(picture, {60, 60}, 9, cv::Scalar::all(0), cv::FILLED);
    using Settings = std::map<std::string, float>;  // the element's defaults but for these
    const Settings media = {{"Max Countours", 100000.0f}};
    const Settings drawn = {{"Max Countours", 100000.0f}, {"Show Contours", 1.0f}};
    const Settings filled = {{"Max Countours", 100000.0f}, {"Show Contours", 1.0f}, {"Thickness", 0.0f}};
    // `properties` configures the element and `settings` the plugin instance it is compared with,
    // so the two have to describe the same values in each row.
    const struct Case {
        const char* format;
        int bytes;  // a pixel
        int padding;
        const char* properties;
        Settings settings;
    } cases[] = {
        {"BGR", 3, 1, "", media},  // GStreamer's own rows at this width: 483 bytes in 484
        {"BGR", 3, 29, "show-contours=1", drawn},
        {"BGRx", 4, 64, "", media},
        {"BGRA", 4, 12, "show-contours=1 thickness=0", filled},
    };
    const uint8_t marker = 0xA5;
    for (const Case& c : cases) {
        const gint stride = gint(picture.cols * c.bytes + c.padding);
        SCOPED_TRACE(std::string(c.format) + ", rows " + std::to_string(stride) + " bytes apart, " + c.properties);
        cv::Mat input = picture;
        if (c.bytes == 4) cv::cvtColor(picture, input, cv::COLOR_BGR2BGRA);
        const PaddedPlay run = playPadded(input, c.format, stride, c.properties, marker);
        ASSERT_TRUE(run.played.errors.empty()) << run.played.errors[0];
        ASSERT_EQ(run.played.frames.size(), 1u);
        ASSERT_EQ(run.out.size(), run.in.size());
        // A byte is padding when its position within its row lies beyond the pixels. For BGR with
        // 29 extra bytes the rows are 483 + 29 = 512 apart, so positions 483 to 511 of each row
        // count.
        size_t padding = 0, changed = 0;
        for (size_t at = 0; at < run.in.size(); ++at)
            if (at % size_t(stride) >= size_t(picture.cols * c.bytes)) padding += 1, changed += run.out[at] != marker;
        // Checks the loop itself, since "none changed" would also hold if it had looked at
        // nothing: 29 bytes in 97 rows must give 2813.
        EXPECT_EQ(padding, size_t(c.padding) * size_t(picture.rows));
        EXPECT_EQ(changed, 0u) << "padding bytes written";

        // The rows themselves are the plugin file's picture of the same frame.
        namespace hostkit = velsark::hostkit;
        const hostkit::BitDepth depth = c.bytes == 4 ? FF_DEPTH_32 : FF_DEPTH_24;
        // Each case gets a new instance, so that no setting or tracking is carried over from the
        // case before.
        const hostkit::Instance reference(builtPlugin(), uint32_t(picture.cols), uint32_t(picture.rows), depth);
        for (const auto& [name, value] : c.settings) ASSERT_TRUE(reference.setParameter(name, value));
        std::vector<uint8_t> frame = hostkit::toHostFrame(input);
        // The frame is processed in place: the same bytes go in as the input and are then read
        // back as the expected picture.
        ASSERT_TRUE(reference.processFrame(frame.data()));
        const cv::Mat expected = hostkit::fromHostFrame(frame.data(), uint32_t(picture.cols), uint32_t(picture.rows), depth);
        EXPECT_EQ(differingBytes(run.played.frames[0].picture, expected), 0);
        EXPECT_EQ(run.played.frames[0].regions.size(), reference.spread("X").size());
    }
}

TEST(VelsarkFill, RegionMetasAreTheBoxesOfTheBlobsOutlines) {
    // The shapes lie apart, so their outlines cannot merge. The rectangle has a box known in
    // advance, the ring adds a hole, and the tilted ellipse has a box that does not follow
    // directly from its axes.
    cv::Mat picture(241, 401, CV_8UC3, cv::Scalar(40, 50, 60));
    const cv::Scalar white = cv::Scalar::all(250);
    cv::rectangle(picture, cv::Rect(100, 50, 60, 40), white, cv::FILLED);
    cv::circle(picture, {300, 150}, 50, white, cv::FILLED);
    cv::circle(picture, {300, 150}, 20, cv::Scalar::all(0), cv::FILLED);
    cv::ellipse(picture, {120, 180}, {60, 18}, 30, 0, 360, white, cv::FILLED);
    const Played played = playPicture(picture, "");
    ASSERT_TRUE(played.errors.empty()) << played.errors[0];
    ASSERT_EQ(played.messages.size(), 1u);
    ASSERT_EQ(played.frames.size(), 1u);

    // OpenCV's outlines of the same black-and-white picture (row order does not change a box).
    cv::Mat gray, binary;
    cv::cvtColor(picture, gray, cv::COLOR_BGR2GRAY);
    // The shapes at 250 become white. The background, about 52 as gray, and the hole at 0 become
    // black, so the exact threshold does not matter for this picture.
    cv::threshold(gray, binary, 127.5, 255, cv::THRESH_BINARY);
    std::vector<std::vector<cv::Point>> contours;
    // RETR_LIST returns the borders of holes as well as the outer ones, which the ring needs.
    cv::findContours(binary, contours, cv::RETR_LIST, cv::CHAIN_APPROX_SIMPLE);
    // The order of the outlines is not under test, so both sides are sorted; two equal boxes would
    // still count twice.
    std::multiset<std::tuple<int, int, int, int>> expected, got;
    // An outline with a zero m00 encloses no area and is left out of the expected boxes.
    for (const auto& c : contours)
        if (cv::moments(c).m00 != 0) {
            const cv::Rect r = cv::boundingRect(c);
            expected.insert({r.x, r.y, r.width, r.height});
        }
    ASSERT_EQ(expected.size(), 4u);  // the rectangle, the ring's outer border and hole, the ellipse
    EXPECT_TRUE(expected.count({100, 50, 60, 40}));

    const GstStructure* m = played.messages[0].get();
    // These arrays run in parallel: entry d of each belongs to the same blob as region d of the
    // frame.
    const std::vector<float> ids = floats(m, "id"), area = floats(m, "area"), x = floats(m, "x"), bins = floats(m, "contours-binsize");
    const auto& regions = played.frames[0].regions;
    ASSERT_EQ(regions.size(), ids.size());
    for (size_t d = 0; d < regions.size(); ++d) {
        const Region& r = regions[d];
        got.insert({r.box.x, r.box.y, r.box.width, r.box.height});
        EXPECT_EQ(r.id, gint(ids[d]));
        ASSERT_NE(r.param, nullptr);
        EXPECT_EQ(field<gint>(r.param, "id"), gint(ids[d]));
        EXPECT_EQ(field<gfloat>(r.param, "area"), area[d]);
        EXPECT_EQ(field<gfloat>(r.param, "x"), x[d]);
        EXPECT_EQ(field<guint>(r.param, "points"), guint(bins[d]));
    }
    EXPECT_EQ(got, expected);
}

TEST(VelsarkFill, MessagesAndMetasCanEachBeLeftOut) {
    cv::Mat picture(120, 161, CV_8UC3, cv::Scalar::all(0));
    cv::rectangle(picture, cv::Rect(30, 20, 50, 40), cv::Scalar::all(255), cv::FILLED);
    // Each output is switched off alone and then both together, so one switch acting on the other
    // would show up.
    const struct {
        const char* properties;
        bool messages, metas;
    } cases[] = {{"post-messages=false", false, true}, {"region-metas=false", true, false}, {"post-messages=0 region-metas=0", false, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.properties);
        const Played played = playPicture(picture, c.properties);
        ASSERT_TRUE(played.errors.empty()) << played.errors[0];
        ASSERT_EQ(played.frames.size(), 1u);
        // One picture gives one message, and its single rectangle gives one region, so the counts
        // are either 1 or 0.
        EXPECT_EQ(played.messages.size(), c.messages ? 1u : 0u);
        EXPECT_EQ(played.frames[0].regions.size(), c.metas ? 1u : 0u);
        // The picture is the plugin's either way: the rectangle white, the rest black.
        cv::Mat gray;
        cv::cvtColor(played.frames[0].picture, gray, cv::COLOR_BGR2GRAY);
        EXPECT_EQ(cv::countNonZero(gray), 50 * 40);
    }
}

// ---- Changes while playing

TEST(VelsarkFill, PropertiesSetTogetherWhilePlayingLandTogetherOnOneFrame) {
    // Two sets, A (the references' own) and B. Each change sets threshold, then scaled-values a few
    // frames later, between g_object_freeze_notify and g_object_thaw_notify, which group them as one
    // g_object_set does: the frames in between must still run on the whole previous set. A frame
    // that took half of a set would match neither reference.
    const Reference a("ref24"), b("refB");
    Options options;
    options.whilePlaying = [&](GstElement* pipeline, const std::atomic<bool>& playing) {
        GstElement* element = gst_bin_get_by_name(GST_BIN(pipeline), "fill");
        for (int k = 0; playing; ++k) {
            // The pipeline starts on set A, so the first change goes to B and is a real one.
            const bool toB = k % 2 == 0;
            g_object_freeze_notify(G_OBJECT(element));
            g_object_set(element, "threshold", toB ? 0.4 : 0.5, nullptr);
            // The pauses vary from round to round, here 30, 40 and 50 ms, so that the changes
            // drift against the 25 ms that one frame lasts.
            std::this_thread::sleep_for(std::chrono::milliseconds(30 + 10 * (k % 3)));
            g_object_set(element, "scaled-values", toB ? 0.0 : 1.0, nullptr);
            g_object_thaw_notify(G_OBJECT(element));
            std::this_thread::sleep_for(std::chrono::milliseconds(40 + 15 * (k % 4)));
        }
        gst_object_unref(element);
    };
    // Played at 40 frames a second, so that the changes fall between and during frames.
    const Played played = play(clipSource(40) + " ! video/x-raw,format=BGR ! velsarkfill name=fill show-contours=1 ! appsink name=out sync=true",
                               options);
    ASSERT_TRUE(played.errors.empty()) << played.errors[0];
    ASSERT_EQ(played.messages.size(), size_t(kClipFrames));
    // What a frame measures on its own (not the identities and orientations, which follow the
    // frames before it).
    const char* fields[] = {"contours-x", "contours-y", "contours-binsize", "x", "y", "width", "height", "area"};
    const char* outputs[] = {"Contours X", "Contours Y", "Contours BinSize", "X", "Y", "Width", "Height", "Area"};
    int onA = 0, onB = 0, switches = 0;
    bool previousA = true;
    for (int f = 0; f < kClipFrames; ++f) {
        SCOPED_TRACE("frame " + std::to_string(f));
        const GstStructure* m = played.messages[size_t(f)].get();
        const float threshold = field<gfloat>(parametersOf(m), "threshold"), scaled = field<gfloat>(parametersOf(m), "scaled-values");
        // The values are set as doubles but read back as floats, so they are compared with 0.4f
        // and not 0.4, which is a different number.
        const bool isA = threshold == 0.5f && scaled == 1.0f, isB = threshold == 0.4f && scaled == 0.0f;
        ASSERT_TRUE(isA || isB) << "threshold " << threshold << ", scaled-values " << scaled;
        // Either reference can be asked for frame f, however late the change came, because these
        // measures do not depend on the frames before it.
        const Reference& reference = isA ? a : b;
        for (size_t k = 0; k < std::size(fields); ++k)
            EXPECT_TRUE(sameBits(floats(m, fields[k]), reference.spread(f, outputs[k]))) << outputs[k];
        (isA ? onA : onB) += 1;
        if (f > 0 && isA != previousA) ++switches;
        previousA = isA;
    }
    // Without these counts the test would also pass if every frame had run on a single set.
    EXPECT_GT(onA, 0);
    EXPECT_GT(onB, 0);
    EXPECT_GE(switches, 3) << "the sets did not change while playing";
}

TEST(VelsarkFill, AControllerDrivesAPropertyFrameByFrame) {
    // threshold from 0.1 at 0 s to 0.6 at 0.5 s, linearly, on frames 0.1 s apart: each frame runs on
    // the value for its own stream time.
    initialiseGstreamer();
    // This object is made before play() is called, which is why the test initialises GStreamer
    // itself.
    GstControlSource* source = gst_interpolation_control_source_new();
    g_object_set(source, "mode", GST_INTERPOLATION_MODE_LINEAR, nullptr);
    gst_timed_value_control_source_set(GST_TIMED_VALUE_CONTROL_SOURCE(source), 0, 0.1);
    gst_timed_value_control_source_set(GST_TIMED_VALUE_CONTROL_SOURCE(source), GST_SECOND / 2, 0.6);
    Options options;
    options.beforePlaying = [&](GstElement* pipeline) {
        GstElement* fill = gst_bin_get_by_name(GST_BIN(pipeline), "fill");
        // An absolute binding uses the source's values as they are. The plain one would map 0 to 1
        // onto the property's range.
        gst_object_add_control_binding(GST_OBJECT(fill), gst_direct_control_binding_new_absolute(GST_OBJECT(fill), "threshold", source));
        gst_object_unref(fill);
    };
    const Played played =
        play("videotestsrc num-buffers=8 ! video/x-raw,format=BGRx,width=64,height=48,framerate=10/1 ! velsarkfill name=fill ! fakesink", options);
    // The binding needs the source for as long as the pipeline plays, so the test gives up its own
    // reference only afterwards.
    gst_object_unref(source);
    ASSERT_TRUE(played.errors.empty()) << played.errors[0];
    ASSERT_EQ(played.messages.size(), 8u);
    // Frame 3 is at 0.3 s and expects 0.1 + 0.3 = 0.4. From frame 5, at 0.5 s, the last control
    // point holds and the expected value stays at 0.6.
    for (size_t f = 0; f < played.messages.size(); ++f)
        EXPECT_NEAR(field<gfloat>(parametersOf(played.messages[f].get()), "threshold"), std::min(0.6, 0.1 + 0.1 * double(f)), 1e-6)
            << "frame " << f;
}

TEST(VelsarkFill, AFlushingSeekStartsTheTrackingAfresh) {
    // vtest decoded, sought back to its start after ten frames: the first frame after the seek is
    // measured as the very first was, identities and orientations included, by a fresh instance.
    Options options;
    bool sought = false, ended = false;
    options.onMessage = [&](GstElement* pipeline, size_t count) {
        // `sought` takes the result of the seek, so the assertion after the run also shows that
        // the pipeline accepted it.
        if (count == 10 && !sought)
            sought = gst_element_seek_simple(pipeline, GST_FORMAT_TIME, GstSeekFlags(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_KEY_UNIT), 0);
        // Ending a few messages later leaves room for frames from after the seek, without decoding
        // the whole file.
        if (count >= 16 && !ended) ended = gst_element_send_event(pipeline, gst_event_new_eos());
    };
    const Played played =
        play("filesrc location=" + (kClips / "vtest.avi").string() + " ! decodebin ! videoconvert ! velsarkfill ! fakesink", options);
    ASSERT_TRUE(played.errors.empty()) << played.errors[0];
    ASSERT_TRUE(sought);
    // Message 0 is the very first frame, so the search begins at 1 and a result of 0 can mean "not
    // found".
    size_t again = 0;
    for (size_t k = 1; k < played.messages.size() && again == 0; ++k)
        if (field<guint64>(played.messages[k].get(), "timestamp") == 0) again = k;
    ASSERT_GT(again, 0u) << "no frame at 0 after the seek";
    EXPECT_EQ(field<guint64>(played.messages[again].get(), "frame"), guint64(again)) << "the element's frame count goes on";
    // Identities and orientations follow from earlier frames, so their equality shows that nothing
    // was kept from before the seek.
    for (const char* name : {"contours-x", "contours-y", "contours-binsize", "x", "y", "width", "height", "orientation", "area", "id"})
        EXPECT_TRUE(sameBits(floats(played.messages[again].get(), name), floats(played.messages[0].get(), name))) << name;
}

// ---- Pipelines that only have to run cleanly

TEST(VelsarkFill, ADecodedFileAndALiveSourceRunCleanly) {
    struct Case {
        const char* what;
        std::string pipeline;
        size_t frames;  // EOS sent after this many messages (0: the source ends by itself)
        // An exact number when the source ends by itself, and a minimum when the test sends the
        // end of stream.
        size_t expected;
        int width, height;
    };
    const Case cases[] = {
        {"filesrc, decodebin", "filesrc location=" + (kClips / "vtest.avi").string() + " ! decodebin ! videoconvert ! velsarkfill ! fakesink",
         25, 25, 768, 576},
        {"a live source", "videotestsrc is-live=true num-buffers=15 pattern=ball ! video/x-raw,format=BGRx,width=320,height=240,framerate=30/1 "
         "! velsarkfill ! videoconvert ! fakesink sync=true", 0, 15, 320, 240},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Options options;
        bool sentEos = false;
        options.onMessage = [&](GstElement* pipeline, size_t count) {
            // Further messages can come after the limit is reached, so the flag keeps it to one
            // end of stream.
            if (c.frames != 0 && count >= c.frames && !sentEos) {
                sentEos = true;
                gst_element_send_event(pipeline, gst_event_new_eos());
            }
        };
        const Played played = play(c.pipeline, options);
        EXPECT_TRUE(played.errors.empty()) << played.errors[0];
        EXPECT_TRUE(played.warnings.empty()) << played.warnings[0];
        EXPECT_TRUE(played.ended);
        // Frames already on their way when the end of stream is sent still produce messages, so
        // more than asked for is fine.
        ASSERT_GE(played.messages.size(), c.expected);
        if (c.frames == 0) {
            EXPECT_EQ(played.messages.size(), c.expected);
        }
        guint64 previous = 0;
        for (size_t f = 0; f < played.messages.size(); ++f) {
            const GstStructure* m = played.messages[f].get();
            // The count begins at 0 and matches the position of the message, so a lost or repeated
            // message fails here.
            EXPECT_EQ(field<guint64>(m, "frame"), f);
            EXPECT_EQ(field<gint>(m, "frame-width"), c.width);
            EXPECT_EQ(field<gint>(m, "frame-height"), c.height);
            const guint64 running = field<guint64>(m, "running-time");
            EXPECT_TRUE(GST_CLOCK_TIME_IS_VALID(running));
            if (f > 0) {
                // Strictly greater, so two frames with the same running time fail as well.
                EXPECT_GT(running, previous);
            }
            previous = running;
            EXPECT_GT(field<guint>(m, "blobs"), 0u);
        }
    }
}

TEST(VelsarkFill, FormatsOtherThanBgrAreRefusedAtNegotiation) {
    // No videoconvert stands between the caps and the element, so nothing can turn I420 into BGR.
    // Whether linking fails while parsing or later while playing, play() reports it in `errors`.
    const Played played = play("videotestsrc num-buffers=2 ! video/x-raw,format=I420,width=64,height=48 ! velsarkfill ! fakesink");
    ASSERT_FALSE(played.errors.empty());
    EXPECT_TRUE(played.messages.empty());
}

// ---- Documentation and the example

TEST(VelsarkFill, GstInspectDocumentsEveryProperty) {
    hosttest::TempFolder folder;
    const hosttest::Result inspected = hosttest::runProgram({program("gst-inspect-1.0"), "velsarkfill"}, folder.path());
    ASSERT_EQ(inspected.status, 0) << inspected.err;
    EXPECT_EQ(inspected.err, "") << "warnings while inspecting";
    const std::string& out = inspected.out;
    // "(null)" is what gets printed for a text that is not there, such as a missing description.
    EXPECT_EQ(out.find("(null)"), std::string::npos);
    for (const char* line : {"Long-name                Velsark_Fill blob tracker", "Klass                    Filter/Analyzer/Video",
                             "(string)BGR, (string)BGRx, (string)BGRA"})
        EXPECT_NE(out.find(line), std::string::npos) << line;
    const auto lines = hosttest::lines(out);
    for (const auto& [name, value] : expectedParameters({})) {
        SCOPED_TRACE(name);
        // "  name   : blurb", then its flags, then "Float. Range: low - high Default: value".
        size_t at = 0;
        while (at < lines.size() && lines[at].rfind("  " + name + " ", 0) != 0) ++at;
        // The property's line and the two after it are read below. If the name was not found, `at`
        // equals the number of lines and this fails too.
        ASSERT_LT(at + 2, lines.size());
        const std::string blurb = lines[at].substr(lines[at].find(':') + 1);
        EXPECT_GT(blurb.size(), 20u);
        EXPECT_NE(lines[at + 1].find("changeable in NULL, READY, PAUSED or PLAYING state"), std::string::npos);
        const std::string& range = lines[at + 2];
        EXPECT_NE(range.find("Float. Range:"), std::string::npos) << range;
        const size_t defaultAt = range.find("Default:");
        ASSERT_NE(defaultAt, std::string::npos) << range;
        // The 8 skips "Default:", and stod skips the spaces after it. The tolerance grows with the
        // value, since the printed number is rounded: a default of 100000 may be off by 0.1, one
        // up to 1 by 0.000001.
        EXPECT_NEAR(std::stod(range.substr(defaultAt + 8)), double(value), 1e-6 * std::max(1.0, double(value))) << range;
    }
}

TEST(VelsarkFill, TheExampleScriptPrintsALinePerFrame) {
    hosttest::TempFolder folder;
    const Reference reference("ref24");
    const std::string pipeline = clipSource() + " ! velsarkfill ! fakesink";
    const hosttest::Result run =
        hosttest::runProgram({"/usr/bin/python3", std::string(VELSARK_SOURCE_DIR) + "/examples/gstreamer/blobs.py", pipeline}, folder.path());
    ASSERT_EQ(run.status, 0) << run.err;
    const auto lines = hosttest::lines(run.out);
    // The script may print nothing besides the frames' lines, because any extra line would shift
    // or lengthen the list.
    ASSERT_EQ(lines.size(), size_t(kClipFrames));
    for (int f = 0; f < kClipFrames; ++f) {
        SCOPED_TRACE(lines[size_t(f)]);
        // Built for ten frames a second: frame 23 must begin with "frame 23 time 2.300 blobs ".
        // The line goes on with the largest blob's id, and what follows this beginning is not
        // compared.
        const std::string start = "frame " + std::to_string(f) + " time " + std::to_string(f / 10) + "." + std::to_string(f % 10) + "00 blobs " +
                                  std::to_string(reference.spread(f, "ID").size()) + " capped no largest id ";
        EXPECT_EQ(lines[size_t(f)].rfind(start, 0), 0u);
    }
    // A pipeline that cannot be built must end the script with status 2 and a message under its
    // own name on stderr.
    const hosttest::Result bad = hosttest::runProgram(
        {"/usr/bin/python3", std::string(VELSARK_SOURCE_DIR) + "/examples/gstreamer/blobs.py", "nosuchelement ! fakesink"}, folder.path());
    EXPECT_EQ(bad.status, 2);
    EXPECT_NE(bad.err.find("blobs.py: "), std::string::npos);
}

}  // namespace
