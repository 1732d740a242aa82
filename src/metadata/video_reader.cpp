// Container metadata of videos through libavformat. The file is read through our own I/O
// callbacks, so no part of its name can pick a protocol; only the container header is
// parsed, and for a transport stream the first video packets' SEI messages (no stream is
// decoded), in bounded bytes, time and memory; the header parse runs under one
// process-wide lock.
extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>

#include <fmt/format.h>

#include "metadata/avchd_date.h"
#include "metadata/internal_date.h"
#include "metadata/internal_file.h"
#include "metadata/internal_read.h"
#include "metadata/metadata.h"
#include "platform/file.h"
#include "util/text.h"

namespace quarvelline {

namespace {

constexpr int kIoBufferSize = 32 * 1024;
// What the format probe may read before it must have recognised the container.
constexpr unsigned kProbeBytes = 1 << 20;
// A header parse that takes longer is abandoned: the file then has no metadata.
constexpr std::chrono::seconds kParseDeadline{5};
// No single allocation of the library may exceed this. A crafted 4 KB header can declare
// sample tables of billions of entries; real clips need a few MB.
constexpr std::size_t kMaxAllocation = 64u << 20;
// A transport stream's date is in its first access unit, read from the first bytes of the
// stream in at most this many packets of the demuxer.
constexpr std::int64_t kStreamBytes = 4 << 20;
constexpr int kStreamPackets = 64;

// Serialises header parses; held only while avformat_open_input runs.
std::mutex& parser_mutex() {
  static std::mutex mutex;
  return mutex;
}

void configure_libav_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    av_log_set_level(AV_LOG_QUIET);
    av_max_alloc(kMaxAllocation);
  });
}

// The demuxers of video containers; anything else (a JPEG named ".mp4" probes as
// "jpeg_pipe") gives the names only.
bool is_video_container(const AVInputFormat* format) {
  if (format == nullptr || format->name == nullptr) return false;
  const std::string_view name = format->name;
  return name == "mov,mp4,m4a,3gp,3g2,mj2" || name == "matroska,webm" || name == "avi" || name == "mxf" ||
         name == "mpegts" || name == "mpeg";
}

struct FileSource {
  platform::File file;
  std::int64_t position = 0;
  std::int64_t size = 0;
  std::chrono::steady_clock::time_point deadline;
  std::int64_t read_limit = std::numeric_limits<std::int64_t>::max();  // reads end here as at the end of the file

  bool past_deadline() const { return std::chrono::steady_clock::now() > deadline; }
};

int interrupt(void* opaque) { return static_cast<const FileSource*>(opaque)->past_deadline() ? 1 : 0; }

int read_packet(void* opaque, std::uint8_t* buffer, int size) {
  auto* source = static_cast<FileSource*>(opaque);
  if (source->past_deadline()) return AVERROR_EXIT;
  if (source->position >= source->read_limit) return AVERROR_EOF;
  size = static_cast<int>(std::min<std::int64_t>(size, source->read_limit - source->position));
  const auto got = source->file.read_at(static_cast<std::uint64_t>(source->position),
                                        std::as_writable_bytes(std::span(buffer, static_cast<std::size_t>(size))));
  if (!got) return AVERROR(got.error().value());
  if (*got == 0) return AVERROR_EOF;
  source->position += static_cast<std::int64_t>(*got);
  return static_cast<int>(*got);
}

std::int64_t seek(void* opaque, std::int64_t offset, int whence) {
  auto* source = static_cast<FileSource*>(opaque);
  if (source->past_deadline()) return AVERROR_EXIT;
  std::int64_t target = 0;
  switch (whence & ~AVSEEK_FORCE) {
    case AVSEEK_SIZE: return source->size;
    case SEEK_SET: target = offset; break;
    case SEEK_CUR: target = source->position + offset; break;
    case SEEK_END: target = source->size + offset; break;
    default: return AVERROR(EINVAL);
  }
  if (target < 0) return AVERROR(EINVAL);
  source->position = target;
  return target;
}

struct IoContextDeleter {
  void operator()(AVIOContext* io) const {
    if (io == nullptr) return;
    av_freep(&io->buffer);
    avio_context_free(&io);
  }
};
using IoContextPtr = std::unique_ptr<AVIOContext, IoContextDeleter>;

struct FormatContextDeleter {
  void operator()(AVFormatContext* context) const { avformat_close_input(&context); }
};
using FormatContextPtr = std::unique_ptr<AVFormatContext, FormatContextDeleter>;

IoContextPtr make_io_context(FileSource& source) {
  auto* buffer = static_cast<unsigned char*>(av_malloc(kIoBufferSize));
  if (buffer == nullptr) return nullptr;
  AVIOContext* io = avio_alloc_context(buffer, kIoBufferSize, 0, &source, read_packet, nullptr, seek);
  if (io == nullptr) av_free(buffer);
  return IoContextPtr(io);
}

// The first text entry of `keys` in the container's metadata (keys match in any case), made
// valid UTF-8 before anything else looks at it.
std::optional<std::string> entry(const AVDictionary* metadata, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    const AVDictionaryEntry* found = av_dict_get(metadata, key, nullptr, 0);
    if (found != nullptr && found->value != nullptr) return text::lossy_utf8(found->value);
  }
  return std::nullopt;
}

std::optional<std::string> trimmed_text(const AVDictionary* metadata, std::initializer_list<const char*> keys) {
  const auto value = entry(metadata, keys);
  if (!value) return std::nullopt;
  return cap_text_field(text::trim(*value));
}

void read_entries(const AVDictionary* metadata, MediaMetadata& out) {
  out.camera_make = trimmed_text(metadata, {"make", "com.apple.quicktime.make"});
  out.camera_model = trimmed_text(metadata, {"model", "com.apple.quicktime.model"});
  out.artist = trimmed_text(metadata, {"author", "com.apple.quicktime.author"});
  // The QuickTime creation date keeps the camera's offset; creation_time is in UTC (AVI
  // gives it from its IDIT chunk); MXF keeps the recording time as the file's modification date.
  if (const auto date = entry(metadata, {"com.apple.quicktime.creationdate", "creation_time", "modification_date"})) {
    out.date_time = metadata_internal::parse_container_date_time(text::trim(*date));
  }
}

struct PacketDeleter {
  void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};

// AVCHD cameras keep the recording date and their maker in the H.264 stream of their
// transport streams, not in the container: the first video access units are read until one
// holds the date.
metadata_internal::MdpmFields read_stream_mdpm(AVFormatContext& context, FileSource& source) {
  metadata_internal::MdpmFields found;
  const std::unique_ptr<AVPacket, PacketDeleter> packet(av_packet_alloc());
  if (!packet) return found;
  source.read_limit = kStreamBytes;
  for (int i = 0; i < kStreamPackets && !found.date_time && av_read_frame(&context, packet.get()) >= 0; ++i) {
    const AVStream* stream = context.streams[packet->stream_index];
    if (stream->codecpar->codec_id == AV_CODEC_ID_H264 && packet->data != nullptr) {
      found.fill_missing(metadata_internal::find_mdpm(
          std::string_view(reinterpret_cast<const char*>(packet->data), static_cast<std::size_t>(packet->size))));
    }
    av_packet_unref(packet.get());
  }
  return found;
}

}  // namespace

MetadataRead metadata_internal::read_video(const std::filesystem::path& path) {
  MediaMetadata out = metadata_internal::names_of(path);
  if (!metadata_internal::is_regular_file(path)) return out;
  configure_libav_once();

  auto opened = platform::File::open_read(path);
  if (!opened) return out;
  const auto stat = opened->stat();
  if (!stat) return out;
  FileSource source{std::move(*opened), 0, static_cast<std::int64_t>(stat->size),
                    std::chrono::steady_clock::now() + kParseDeadline};

  IoContextPtr io = make_io_context(source);
  if (!io) return out;
  const AVInputFormat* format = nullptr;
  if (av_probe_input_buffer2(io.get(), &format, "", nullptr, 0, kProbeBytes) < 0) return out;
  if (!is_video_container(format)) return out;

  AVFormatContext* raw = avformat_alloc_context();
  if (raw == nullptr) return out;
  raw->pb = io.get();
  raw->flags |= AVFMT_FLAG_CUSTOM_IO;
  raw->interrupt_callback = AVIOInterruptCB{interrupt, &source};
  AVDictionary* options = nullptr;
  av_dict_set_int(&options, "probesize", kProbeBytes, 0);
  av_dict_set_int(&options, "analyzeduration", 0, 0);
  int opened_input = 0;
  {
    std::lock_guard lock(parser_mutex());
    // On failure avformat_open_input frees the context and sets `raw` to null.
    opened_input = avformat_open_input(&raw, "", format, &options);
  }
  av_dict_free(&options);
  if (opened_input == AVERROR(ENOMEM)) return {out, std::string(metadata_internal::kOutOfMemory)};
  if (opened_input < 0) return out;
  const FormatContextPtr context(raw);
  if (source.past_deadline()) {
    return {out, fmt::format("reading its container took more than {} s", kParseDeadline.count())};
  }
  read_entries(context->metadata, out);
  if (out.date_time || std::string_view(format->name) != "mpegts") return out;
  const metadata_internal::MdpmFields recorded = read_stream_mdpm(*context, source);
  out.date_time = recorded.date_time;
  if (!out.camera_make) out.camera_make = recorded.camera_make;
  if (!out.date_time && source.past_deadline()) {
    return {out, fmt::format("reading its stream took more than {} s", kParseDeadline.count())};
  }
  return out;
}

MediaMetadata read_video_metadata(const std::filesystem::path& path) {
  return metadata_internal::read_video(path).metadata;
}

}  // namespace quarvelline
