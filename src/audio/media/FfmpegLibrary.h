// FfmpegLibrary: the FFmpeg functions the media-file back end calls, loaded from the shared libraries the first
// time a media file is opened. FFmpeg pulls in over a hundred further libraries; a process that never opens a
// media file (most calls) does not map any of them. A private header of the media-file adapter: only its own
// sources include it, so no consumer of the audio library needs FFmpeg's headers.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/samplefmt.h>
}

namespace nq::audio {

#define NQ_FFMPEG_FUNCTIONS(X)                                                                                   \
  X(av_dict_free) X(av_dict_set) X(av_frame_alloc) X(av_frame_free) X(av_frame_unref) X(av_get_packed_sample_fmt) \
  X(av_get_sample_fmt_name) X(av_packet_alloc) X(av_packet_free) X(av_packet_unref) X(av_read_frame)             \
  X(av_sample_fmt_is_planar) X(av_seek_frame) X(av_strerror) X(avcodec_alloc_context3) X(avcodec_find_decoder)   \
  X(avcodec_free_context) X(avcodec_is_open) X(avcodec_open2) X(avcodec_parameters_to_context)                   \
  X(avcodec_receive_frame) X(avcodec_send_packet) X(avformat_close_input) X(avformat_find_stream_info)           \
  X(avformat_open_input)

struct FfmpegLibrary {
#define NQ_FFMPEG_POINTER(name) decltype(&::name) name = nullptr;
  NQ_FFMPEG_FUNCTIONS(NQ_FFMPEG_POINTER)
#undef NQ_FFMPEG_POINTER

  // Loads the libraries of the major versions built against, once per process (thread-safe); they stay loaded.
  // Null, traced once, when a library or one of the functions is missing.
  static const FfmpegLibrary* Get();
};

}  // namespace nq::audio
