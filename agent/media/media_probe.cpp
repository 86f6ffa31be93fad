/*
 * Opens a media file with libavformat and fills a ClipMedia from its headers, reading packets
 * where the headers say too little. probe_media_file owns the format context and lends it to the
 * helpers, which name the container and codecs and work out rate and duration. Order matters: the
 * timecode is settled before the video facts because it decides the drop-frame label, and the
 * video rate before the audio time reference that may be converted with it. A file that cannot be
 * opened, or has no audio or video, comes back with probe_error set.
 */
#include "agent/media/media_probe.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/intreadwrite.h>
}

#include <cmath>
#include <cstring>
#include <memory>
#include <string_view>

namespace lumora {

namespace {

// Demuxers a camera, recorder or edit system writes; nothing that refers to
// other files (playlists, concat lists, image sequences).
constexpr const char* kDemuxers =
    "mov,mp4,m4a,3gp,3g2,mj2,mxf,wav,w64,aiff,avi,matroska,webm,mpegts,mpeg,mp3,flac,caf,"
    "ogg,dv,gxf,r3d";

std::string av_error_text(int err) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(err, buf, sizeof buf);
  return buf;
}

// Returns an empty string for a missing entry, and cuts long values to kMaxMediaText bytes so that
// a file cannot put text of any length into the document.
std::string tag(const AVDictionary* d, const char* key) {
  const AVDictionaryEntry* e = av_dict_get(d, key, nullptr, 0);
  return e && e->value ? std::string(e->value).substr(0, kMaxMediaText) : std::string();
}

// avformat_close_input takes the address of a pointer so that it can clear it, as do the codec
// context and packet functions below. The deleter's parameter is a local copy that provides such
// an address.
struct FormatCloser {
  void operator()(AVFormatContext* fc) const { avformat_close_input(&fc); }
};
struct CodecContextFree {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct ParserClose {
  void operator()(AVCodecParserContext* p) const { av_parser_close(p); }
};
struct PacketFree {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};

std::string container_name(const AVFormatContext* fc) {
  const std::string_view name = fc->iformat->name;
  // One demuxer with a combined name handles both QuickTime and MP4 files, so the major brand has
  // to tell them apart.
  if (name.starts_with("mov,")) {
    const std::string brand = tag(fc->metadata, "major_brand");
    return brand.starts_with("qt") ? "QuickTime" : "MPEG-4";
  }
  static constexpr struct {
    std::string_view demuxer, name;
  } kNames[] = {{"mxf", "MXF"},     {"wav", "WAV"},     {"w64", "Wave64"},   {"aiff", "AIFF"},
                {"avi", "AVI"},     {"mpegts", "MPEG-TS"}, {"mpeg", "MPEG-PS"}, {"mp3", "MP3"},
                {"flac", "FLAC"},   {"caf", "CAF"},     {"ogg", "Ogg"},      {"dv", "DV"},
                {"gxf", "GXF"},     {"r3d", "REDCODE RAW"}};
  // This demuxer's name is a list too, so it needs a prefix test; the table is compared by
  // equality.
  if (name.starts_with("matroska")) return "Matroska";
  for (const auto& n : kNames)
    if (n.demuxer == name) return std::string(n.name);
  return fc->iformat->long_name ? fc->iformat->long_name : fc->iformat->name;
}

// The first character sits in the lowest byte: 0x68637061 reads "apch".
std::string four_cc(uint32_t tag_value) {
  std::string s;
  for (int i = 0; i < 4; ++i) s += static_cast<char>((tag_value >> (8 * i)) & 0xff);
  return s;
}

std::string descriptor_name(AVCodecID id) {
  const AVCodecDescriptor* d = avcodec_descriptor_get(id);
  if (!d) return "";
  return d->long_name ? d->long_name : d->name;
}

std::string audio_codec_name(const AVCodecParameters* par) {
  const AVCodecDescriptor* d = avcodec_descriptor_get(par->codec_id);
  if (!d) return "";
  const std::string_view name = d->name;
  // The many PCM variants differ in sample size and byte order and share one name here; the bit
  // depth is reported in its own field.
  if (name.starts_with("pcm_")) return "PCM";
  static constexpr struct {
    std::string_view codec, name;
  } kNames[] = {{"aac", "AAC"},     {"mp3", "MP3"},    {"mp2", "MPEG Audio Layer 2"},
                {"ac3", "AC-3"},    {"eac3", "E-AC-3"}, {"alac", "Apple Lossless"},
                {"flac", "FLAC"},   {"opus", "Opus"},  {"vorbis", "Vorbis"},
                {"dts", "DTS"},     {"truehd", "Dolby TrueHD"}};
  for (const auto& n : kNames) {
    if (n.codec != name) continue;
    std::string text(n.name);
    // The name is null for an unknown profile, which leaves the codec name alone. AAC with its low
    // complexity profile becomes "AAC LC".
    if (const char* p = avcodec_profile_name(par->codec_id, par->profile)) text += std::string(" ") + p;
    return text;
  }
  return descriptor_name(par->codec_id);
}

// The first packet of stream `index`, read within the probe's byte budget.
std::unique_ptr<AVPacket, PacketFree> first_packet(AVFormatContext* fc, int index) {
  std::unique_ptr<AVPacket, PacketFree> pkt(av_packet_alloc());
  // Packets of other streams may come first in an interleaved file, so up to 16 are tried before
  // giving up with null. Reading moves the demuxer forward and nothing seeks back, so a second
  // call would return a later packet.
  for (int tries = 0; pkt && tries < 16; ++tries) {
    if (av_read_frame(fc, pkt.get()) < 0) break;
    if (pkt->stream_index == index) return pkt;
    // Releases the packet's data before the same packet is filled again.
    av_packet_unref(pkt.get());
  }
  return nullptr;
}

// What libavcodec's parser reads from the first packet (and the stream's
// configuration record): the profile ("High" for H.264) and, for streams
// whose container states nothing (MPEG-TS), the picture size and rate.
struct Parsed {
  std::string profile;
  int width = 0, height = 0;
  Rational rate;
};

// Fills a codec context from the container's parameters and lets the parser add what it finds; no
// decoder is opened. Without a parser for the codec the result stays blank.
Parsed parse_first_packet(const AVCodecParameters* par, const AVPacket* pkt) {
  Parsed out;
  std::unique_ptr<AVCodecParserContext, ParserClose> parser(av_parser_init(par->codec_id));
  std::unique_ptr<AVCodecContext, CodecContextFree> ctx(avcodec_alloc_context3(nullptr));
  if (!parser || !ctx || avcodec_parameters_to_context(ctx.get(), par) < 0) return out;
  parser->flags |= PARSER_FLAG_COMPLETE_FRAMES;  // a demuxed packet is a whole frame: parse it now
  uint8_t* data = nullptr;
  int size = 0;
  av_parser_parse2(parser.get(), ctx.get(), &data, &size, pkt->data, pkt->size, AV_NOPTS_VALUE,
                   AV_NOPTS_VALUE, 0);
  if (const char* name = avcodec_profile_name(par->codec_id, ctx->profile)) out.profile = name;
  // The parser's own size is preferred. The context's may merely repeat what the container stated.
  out.width = parser->width > 0 ? parser->width : ctx->width;
  out.height = parser->height > 0 ? parser->height : ctx->height;
  // H.264 timing counts fields: two ticks a frame, as libavcodec's decoder
  // takes it (its parser leaves that to the decoder).
  const int64_t ticks = par->codec_id == AV_CODEC_ID_H264 ? 2 : 1;
  if (ctx->framerate.num > 0 && ctx->framerate.den > 0)
    out.rate = reduce({ctx->framerate.num, int64_t(ctx->framerate.den) * ticks});
  return out;
}

struct VideoFacts {
  std::string codec;
  int64_t width = 0, height = 0;
  Rational rate;  // from the bitstream, when the container gave none
};

// Starts from the container's picture size and replaces it where the bitstream knows better. The
// rate passed in serves the DNx bit rate alone; the one returned comes from the bitstream.
VideoFacts video_codec_facts(AVFormatContext* fc, int index, Rational rate) {
  const AVCodecParameters* par = fc->streams[index]->codecpar;
  VideoFacts v{"", par->width, par->height, {}};
  if (std::string_view(fc->iformat->name) == "r3d") {
    v.codec = "REDCODE RAW";  // the demuxer calls its wavelet frames JPEG 2000
    return v;
  }
  const std::string tag_text = par->codec_tag ? four_cc(par->codec_tag) : "";
  switch (par->codec_id) {
    case AV_CODEC_ID_PRORES: {
      // The tag tells the ProRes variants apart; an unrecognised one falls back to the plain
      // family name.
      v.codec = prores_name_for_tag(tag_text);
      if (v.codec.empty()) v.codec = "Apple ProRes";
      return v;
    }
    case AV_CODEC_ID_DNXHD: {
      v.codec = "Avid DNxHD";
      // The size test of 0x2c bytes in the condition below covers the furthest read, four bytes at
      // 0x28.
      auto pkt = first_packet(fc, index);
      // The frame header: prefix 00 00 02 80 0x, lines at 0x18, samples per
      // line at 0x1a, compression id at 0x28.
      if (pkt && pkt->size >= 0x2c && AV_RB32(pkt->data) == 0x00000280 && pkt->data[4] >= 1 &&
          pkt->data[4] <= 3) {
        const int cid = static_cast<int>(AV_RB32(pkt->data + 0x28));
        // The bits of one frame times the frames per second: 917504 bytes at 25 fps is about 183.5
        // Mb/s. Without a valid rate it is 0.
        const double mbps = rate.valid() ? pkt->size * 8.0 * rate.value() / 1e6 : 0;
        std::string name = dnx_name_for_cid(cid, mbps);
        if (!name.empty()) v.codec = name;
        const int lines = AV_RB16(pkt->data + 0x18), samples = AV_RB16(pkt->data + 0x1a);
        if (lines > 0 && samples > 0) {
          v.width = samples;
          // An interlaced header counts the lines of one field, so 540 lines stand for a height of
          // 1080.
          v.height = lines * ((pkt->data[5] & 0x02) ? 2 : 1);  // interlaced: two fields
        }
      }
      return v;
    }
    case AV_CODEC_ID_H264:
    case AV_CODEC_ID_HEVC: {
      v.codec = par->codec_id == AV_CODEC_ID_H264 ? "H.264" : "H.265";
      std::string profile;
      // An MP4/QuickTime H.265 stream states its profile in the first bytes
      // of its configuration record (hvcC: version 1, then the profile id),
      // which libavcodec's parser does not read.
      if (par->codec_id == AV_CODEC_ID_HEVC && par->extradata_size >= 23 && par->extradata[0] == 1) {
        // The low five bits of this byte are the profile id; the upper three hold the profile
        // space and tier.
        const char* name = avcodec_profile_name(AV_CODEC_ID_HEVC, par->extradata[1] & 0x1f);
        if (name) profile = name;
      }
      // H.264 always comes through here, since its profile is still empty. H.265 does so when the
      // configuration record gave no profile or the container no width.
      if (profile.empty() || v.width <= 0) {
        if (auto pkt = first_packet(fc, index)) {
          Parsed parsed = parse_first_packet(par, pkt.get());
          if (profile.empty()) profile = parsed.profile;
          // Width and height are replaced together, so that a parsed value is never paired with
          // one from the container.
          if (v.width <= 0 && parsed.width > 0 && parsed.height > 0) {
            v.width = parsed.width;
            v.height = parsed.height;
          }
          v.rate = parsed.rate;
        }
      }
      if (!profile.empty()) v.codec += " " + profile;
      return v;
    }
    default: break;
  }
  if (std::string name = prores_name_for_tag(tag_text); !name.empty()) {
    v.codec = name;  // ProRes RAW: no decoder, but the tag names it
    return v;
  }
  v.codec = descriptor_name(par->codec_id);
  return v;
}

Rational stream_rate(const AVFormatContext* fc, const AVStream* st) {
  // The average rate is tried first. Either may be unset, with a zero numerator or denominator,
  // which must not reach reduce().
  for (AVRational r : {st->avg_frame_rate, st->r_frame_rate}) {
    if (r.num > 0 && r.den > 0) return reduce({r.num, r.den});
  }
  // MXF states the edit rate as the stream's time base.
  if (std::string_view(fc->iformat->name) == "mxf" && st->time_base.num > 0 && st->time_base.den > 0)
    return reduce({st->time_base.den, st->time_base.num});
  return {};
}

// A stream's duration counts its own time base: 1441440 units of 1/24000 s are 60.06 s. The
// container's counts AV_TIME_BASE units and is the fallback; -1 means neither is known.
double stream_seconds(const AVFormatContext* fc, const AVStream* st) {
  if (st && st->duration > 0 && st->time_base.den > 0) return st->duration * av_q2d(st->time_base);
  if (fc->duration > 0) return double(fc->duration) / AV_TIME_BASE;
  return -1;
}

}  // namespace

ClipMedia probe_media_file(const std::string& path) {
  ClipMedia media;
  AVFormatContext* raw = avformat_alloc_context();
  if (!raw) {
    media.probe_error = "probe failed: out of memory";
    return media;
  }
  // The limits have to be set before opening, because format detection runs inside
  // avformat_open_input.
  raw->probesize = kProbeBytes;
  raw->format_probesize = 64 << 10;
  raw->max_analyze_duration = 0;
  AVDictionary* options = nullptr;
  // Restricts opening to local files and the listed demuxers, whatever the content of the file
  // asks for.
  av_dict_set(&options, "protocol_whitelist", "file", 0);
  av_dict_set(&options, "format_whitelist", kDemuxers, 0);
  // The explicit prefix keeps a path with a colon in it from being read as a protocol name.
  const std::string url = "file:" + path;
  int rc = avformat_open_input(&raw, url.c_str(), nullptr, &options);
  // Opening leaves unused options in the dictionary, so it is freed here, ahead of the branch, on
  // success and failure alike.
  av_dict_free(&options);
  if (rc < 0) {
    media.probe_error = "probe failed: " + av_error_text(rc);
    return media;  // avformat_open_input freed the context
  }
  // Ownership starts after the error check, since a failed open has already freed the context and
  // a second close would free it twice.
  std::unique_ptr<AVFormatContext, FormatCloser> fc(raw);
  media.container = container_name(fc.get());

  int video = -1;
  std::vector<int> audio;
  for (unsigned i = 0; i < fc->nb_streams; ++i) {
    const AVStream* st = fc->streams[i];
    const AVMediaType type = st->codecpar->codec_type;
    // Cover art is stored as a video stream marked as an attached picture. Skipping it keeps a
    // song with a cover "audio". The first real video stream is used, while audio streams are all
    // collected.
    if (type == AVMEDIA_TYPE_VIDEO && video < 0 && !(st->disposition & AV_DISPOSITION_ATTACHED_PIC))
      video = static_cast<int>(i);
    else if (type == AVMEDIA_TYPE_AUDIO)
      audio.push_back(static_cast<int>(i));
  }
  if (video < 0 && audio.empty()) {
    media.probe_error = "probe failed: no audio or video stream";
    return media;
  }
  media.kind = video >= 0 ? "video" : "audio";

  // Timecode and reel: the container's (MXF material package), the video
  // track's, or a timecode track's (QuickTime tmcd).
  std::string timecode = tag(fc->metadata, "timecode");
  // The video track is asked before the general loop, so its timecode wins over that of an earlier
  // stream. In the loop the first value found stays.
  if (timecode.empty() && video >= 0) timecode = tag(fc->streams[video]->metadata, "timecode");
  std::string reel = tag(fc->metadata, "reel_name");
  for (unsigned i = 0; i < fc->nb_streams; ++i) {
    if (timecode.empty()) timecode = tag(fc->streams[i]->metadata, "timecode");
    if (reel.empty()) reel = tag(fc->streams[i]->metadata, "reel_name");
  }
  media.reel = reel;
  // Text that is not a timecode gives no value, which leaves the audio time reference below its
  // chance.
  std::optional<std::string> tc = normalize_timecode(timecode);

  Rational rate;
  if (video >= 0) {
    const AVStream* st = fc->streams[video];
    rate = stream_rate(fc.get(), st);
    VideoFacts facts = video_codec_facts(fc.get(), video, rate);
    // The bitstream's rate fills in when the container states none and never overrides it.
    if (!rate.valid()) rate = facts.rate;
    media.video_codec = facts.codec;
    if (facts.width > 0) media.width = facts.width;
    if (facts.height > 0) media.height = facts.height;
    // The rate alone cannot show drop frame, so the timecode decides whether the label says so, as
    // in "29.97 DF".
    media.frame_rate = frame_rate_text(rate, tc && timecode_is_drop_frame(*tc));
    media.frame_rate_exact = frame_rate_exact_text(rate);
    double seconds = stream_seconds(fc.get(), st);
    if (seconds >= 0) media.duration_seconds = seconds;
    // The container's own frame count is preferred to one rounded from the duration.
    if (st->nb_frames > 0)
      media.duration_frames = st->nb_frames;
    else if (seconds >= 0 && rate.valid())
      media.duration_frames = std::llround(seconds * rate.value());
  }
  if (!audio.empty()) {
    const AVCodecParameters* par = fc->streams[audio.front()]->codecpar;
    media.audio_codec = audio_codec_name(par);
    int64_t channels = 0;
    // Recorders often write one mono track per channel, so channels are summed over the tracks:
    // four mono tracks give 4. Codec, sample rate and bit depth are those of the first track.
    for (int i : audio) channels += fc->streams[i]->codecpar->ch_layout.nb_channels;
    if (channels > 0) media.audio_channels = channels;
    if (par->sample_rate > 0) media.audio_sample_rate = par->sample_rate;
    // Codecs without a fixed sample size give 0 here, and the stream's raw sample size is used if
    // it states one.
    int bits = av_get_bits_per_sample(par->codec_id);
    if (bits <= 0) bits = par->bits_per_raw_sample;
    if (bits > 0) media.audio_bit_depth = bits;
    // With video present the duration is the picture's, and the audio must not overwrite it.
    if (video < 0) {
      double seconds = stream_seconds(fc.get(), fc->streams[audio.front()]);
      if (seconds >= 0) media.duration_seconds = seconds;
    }
  }
  if (tc) {
    media.start_timecode = *tc;
  } else if (!audio.empty()) {
    // Broadcast wave: samples since midnight.
    const std::string reference = tag(fc->metadata, "time_reference");
    const int64_t sample_rate = media.audio_sample_rate.value_or(0);
    // The value comes from the file, so it is checked before std::stoll, which throws on text it
    // cannot convert: digits alone, and at most 18, which fit in 64 bits. The sample rate must be
    // positive for the division.
    if (!reference.empty() && reference.size() <= 18 &&
        reference.find_first_not_of("0123456789") == std::string::npos && sample_rate > 0) {
      // 172800000 samples at 48000 Hz are 3600 s after midnight. A file without a valid video rate
      // is counted at kAudioTimecodeRate.
      const double seconds = double(std::stoll(reference)) / double(sample_rate);
      media.start_timecode = timecode_from_seconds(seconds, rate.valid() ? rate : kAudioTimecodeRate);
    }
  }
  return media;
}

}  // namespace lumora
