// libavformat muxes, libavcodec encodes, libswscale turns BGR into the encoder's YUV 4:2:0.
#include "video_encoder.h"

#include "inputs/inputs.h"
#include "report/report.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <cmath>

namespace velsark::host {

namespace {

// av_strerror writes a generic text even for a code it doesn't know, so its own status can be
// ignored and the buffer is readable either way.
std::string avReason(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

}  // namespace

// The pointers start null and belong to this struct from the moment they are set. If the
// VideoEncoder constructor throws halfway, ~VideoEncoder does not run, but the already built av_
// member is destroyed and releases whatever exists by then.
struct VideoEncoder::Av {
    AVFormatContext* format = nullptr;
    AVCodecContext* codec = nullptr;
    AVStream* stream = nullptr;
    SwsContext* scale = nullptr;
    AVPixelFormat scaleFrom = AV_PIX_FMT_NONE;  // the frames' layout the conversion was made for
    AVFrame* frame = nullptr;
    AVPacket* packet = nullptr;
    bool finished = false;

    // The FFmpeg free functions used here accept null. The I/O context has to be closed before the
    // muxer context that points to it; avformat_free_context would not close it. No trailer is
    // written here: that is left to finish().
    ~Av() {
        av_packet_free(&packet);
        av_frame_free(&frame);
        sws_freeContext(scale);
        avcodec_free_context(&codec);
        if (format != nullptr) {
            if (format->pb != nullptr) avio_closep(&format->pb);
            avformat_free_context(format);
        }
    }
};

namespace {

// H.264 needs even sides for 4:2:0; MPEG-4 part 2 takes any size.
const AVCodec* chooseCodec(cv::Size size) {
    // 1280x720 gets libx264 if the FFmpeg build has it; 1281x720, or a build without it, gets
    // MPEG-4. The result can be null, which the constructor checks.
    if (size.width % 2 == 0 && size.height % 2 == 0)
        if (const AVCodec* h264 = avcodec_find_encoder_by_name("libx264")) return h264;
    return avcodec_find_encoder(AV_CODEC_ID_MPEG4);
}

}  // namespace

VideoEncoder::VideoEncoder(const std::filesystem::path& file, std::string shownName, cv::Size size, double fps,
                           DecoderMessages* messages)
    : av_(std::make_unique<Av>()), shownName_(std::move(shownName)) {
    int status = avformat_alloc_output_context2(&av_->format, nullptr, "mp4", file.c_str());
    if (status < 0 || av_->format == nullptr) fail("no MP4 muxer", status);
    const AVCodec* codec = chooseCodec(size);
    if (codec == nullptr) fail("no usable encoder (try --frames png)", 0);
    av_->codec = avcodec_alloc_context3(codec);
    av_->stream = avformat_new_stream(av_->format, nullptr);
    av_->frame = av_frame_alloc();
    av_->packet = av_packet_alloc();
    if (av_->codec == nullptr || av_->stream == nullptr || av_->frame == nullptr || av_->packet == nullptr) fail("out of memory", 0);
    if (messages != nullptr) {
        messages->ignoreContext(av_->codec);
        messages->ignoreContext(av_->format);
    }

    AVCodecContext& c = *av_->codec;
    // The rate becomes a fraction, 29.97 for example 2997/100, and the time base its inverse. One
    // tick is then one frame, which lets write() use the plain frame number as the timestamp.
    const AVRational rate = av_d2q(fps, 1 << 20);
    c.width = size.width;
    c.height = size.height;
    c.time_base = av_inv_q(rate);
    c.framerate = rate;
    c.pix_fmt = AV_PIX_FMT_YUV420P;
    // A keyframe at least every ten seconds, held within 1 to 600 frames: 25 fps gives 250, 120
    // fps gives 600 instead of 1200, and 0.04 fps gives 1 instead of 0.
    c.gop_size = std::max(1, std::min(600, static_cast<int>(std::lround(fps * 10.0))));
    // This has to be set before avcodec_open2, which then puts the stream headers into the codec's
    // extradata, where the MP4 header needs them.
    if (av_->format->oformat->flags & AVFMT_GLOBALHEADER) c.flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (codec->id == AV_CODEC_ID_H264) {
        // Black-and-white frames with thin coloured lines: a fast preset at high quality.
        av_opt_set(c.priv_data, "preset", "veryfast", 0);
        av_opt_set(c.priv_data, "crf", "20", 0);
    } else {
        // Fixed quantiser 3; FF_QP2LAMBDA converts it to the lambda units global_quality is
        // measured in.
        c.flags |= AV_CODEC_FLAG_QSCALE;
        c.global_quality = FF_QP2LAMBDA * 3;
    }
    status = avcodec_open2(&c, codec, nullptr);
    if (status < 0) fail(std::string("cannot open the ") + codec->name + " encoder", status);
    // Copied after opening, because opening fills in the extradata.
    status = avcodec_parameters_from_context(av_->stream->codecpar, &c);
    if (status < 0) fail("encoder parameters", status);
    // Only a request: avformat_write_header may choose another time base, which is why send()
    // rescales each packet.
    av_->stream->time_base = c.time_base;

    status = avio_open(&av_->format->pb, file.c_str(), AVIO_FLAG_WRITE);
    if (status < 0) fail("cannot create the file", status);
    status = avformat_write_header(av_->format, nullptr);
    if (status < 0) fail("cannot write the header", status);

    av_->frame->format = c.pix_fmt;
    av_->frame->width = c.width;
    av_->frame->height = c.height;
    status = av_frame_get_buffer(av_->frame, 0);
    if (status < 0) fail("frame buffer", status);
}

// Defined here because unique_ptr can only delete Av where the struct is complete.
VideoEncoder::~VideoEncoder() = default;

const char* VideoEncoder::codecName() const { return av_->codec->codec->name; }

// A code of 0 or more adds no reason, and an empty `what` leaves the reason alone as the detail.
void VideoEncoder::fail(const std::string& what, int code) const {
    const std::string reason = code < 0 ? avReason(code) : "";
    const std::string detail = what.empty() ? reason : reason.empty() ? what : what + ": " + reason;
    throw HostError("cannot write video " + shownName_ + ": " + detail);
}

void VideoEncoder::write(const cv::Mat& picture, Rows rows) {
    Av& av = *av_;
    if (av.finished) fail("frame after the end", 0);
    if ((picture.type() != CV_8UC3 && picture.type() != CV_8UC4) || picture.cols != av.codec->width || picture.rows != av.codec->height)
        fail("a frame of another size or type", 0);
    const AVPixelFormat format = picture.channels() == 4 ? AV_PIX_FMT_BGRA : AV_PIX_FMT_BGR24;
    // Built at the first frame and again when the input switches between BGR and BGRA.
    if (av.scale == nullptr || format != av.scaleFrom) {
        sws_freeContext(av.scale);
        av.scale = sws_getContext(av.codec->width, av.codec->height, format, av.codec->width, av.codec->height, av.codec->pix_fmt, SWS_BICUBIC,
                                  nullptr, nullptr, nullptr);
        if (av.scale == nullptr) fail("no conversion to YUV", 0);
        av.scaleFrom = format;
    }
    // The encoder may still hold a reference to the previous picture's buffer; this call then
    // gives the frame a new one, where writing in place would alter a picture still queued.
    const int status = av_frame_make_writable(av.frame);
    if (status < 0) fail("frame buffer", status);
    // Rows stored bottom first are read from the last one up, so the video comes out upright.
    const bool flip = rows == Rows::kBottomFirst;
    const uint8_t* source[1] = {flip ? picture.ptr(picture.rows - 1) : picture.ptr(0)};
    const int stride[1] = {static_cast<int>(picture.step[0]) * (flip ? -1 : 1)};
    sws_scale(av.scale, source, stride, 0, picture.rows, av.frame->data, av.frame->linesize);
    av.frame->pts = frames_;
    send(av.frame);
    ++frames_;
}

// One frame can yield no packet or several. EAGAIN means the encoder wants more input, EOF that it
// is drained after the null frame.
void VideoEncoder::send(void* frame) {
    Av& av = *av_;
    int status = avcodec_send_frame(av.codec, static_cast<AVFrame*>(frame));
    if (status < 0) fail("encoding", status);
    for (;;) {
        status = avcodec_receive_packet(av.codec, av.packet);
        if (status == AVERROR(EAGAIN) || status == AVERROR_EOF) return;
        if (status < 0) fail("encoding", status);
        // Every frame lasts one frame interval; without it the last frame would get none and fall
        // outside the file's edit list.
        if (av.packet->duration == 0) av.packet->duration = 1;
        // At 25 fps with a stream time base of 1/12800, tick 1 becomes 512.
        av_packet_rescale_ts(av.packet, av.codec->time_base, av.stream->time_base);
        av.packet->stream_index = av.stream->index;
        status = av_interleaved_write_frame(av.format, av.packet);  // takes the packet
        // A failed write (a full disk, a file size limit) shows in the muxer's status or in its I/O
        // context's error.
        if (status >= 0 && av.format->pb->error < 0) status = av.format->pb->error;
        if (status < 0) fail("", status);
    }
}

void VideoEncoder::finish() {
    Av& av = *av_;
    if (av.finished) return;
    // Set before the steps that can fail, so a failed finish is not tried again and write()
    // refuses further frames.
    av.finished = true;
    send(nullptr);
    int status = av_write_trailer(av.format);
    if (status >= 0) {
        // Pushes buffered bytes out so that a write error shows before the file is closed.
        avio_flush(av.format->pb);
        if (av.format->pb->error < 0) status = av.format->pb->error;
    }
    if (status < 0) fail("", status);
    // Also nulls pb, so the destructor does not close it a second time.
    status = avio_closep(&av.format->pb);
    if (status < 0) fail("", status);
}

}  // namespace velsark::host
