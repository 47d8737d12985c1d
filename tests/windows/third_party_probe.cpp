// A Windows program that uses the libraries scripts/build-windows builds from Debian's source
// packages the way the load tools do, so that a test under Wine can compare its answers with
// the Linux ones (tests/windows/third_party_test.sh).
//
//   third_party_probe media FILE      libavformat: the video stream's codec, parameter sets
//                                     (MD5 of the extradata), packets and size, and whether
//                                     the packets are Annex B after the MP4-to-Annex-B filter
//   third_party_probe tls HOST PORT   OpenSSL: a TLS 1.2+ client handshake; sends "olleh" and
//                                     prints the protocol, the cipher and the line read back
//
// Ends with status 1 and one line on stderr when anything fails.

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavformat/avformat.h>
#include <libavutil/md5.h>
}
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

namespace {

struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

void check_av(int code, const char* what) {
    if (code < 0) {
        char text[AV_ERROR_MAX_STRING_SIZE] = {};
        av_strerror(code, text, sizeof text);
        throw Failure(std::string(what) + ": " + text);
    }
}

std::string md5_of(const std::uint8_t* data, int size) {
    std::uint8_t sum[16];
    av_md5_sum(sum, data, static_cast<std::size_t>(size));
    std::string hex;
    for (const std::uint8_t byte : sum) {
        char two[3];
        std::snprintf(two, sizeof two, "%02x", byte);
        hex += two;
    }
    return hex;
}

bool starts_with_start_code(const AVPacket& packet) {
    static const std::uint8_t three[] = {0, 0, 1};
    static const std::uint8_t four[] = {0, 0, 0, 1};
    return (packet.size >= 3 && std::memcmp(packet.data, three, 3) == 0) ||
           (packet.size >= 4 && std::memcmp(packet.data, four, 4) == 0);
}

// MP4 and Matroska carry an avcC or hvcC record (version 1) and length-prefixed NAL units.
AVBSFContext* annex_b_filter(const AVStream& stream) {
    const AVCodecParameters& parameters = *stream.codecpar;
    if (parameters.extradata_size == 0 || parameters.extradata[0] != 1) {
        return nullptr;
    }
    const char* name =
        parameters.codec_id == AV_CODEC_ID_HEVC ? "hevc_mp4toannexb" : "h264_mp4toannexb";
    const AVBitStreamFilter* kind = av_bsf_get_by_name(name);
    if (kind == nullptr) {
        throw Failure(std::string("no bitstream filter ") + name);
    }
    AVBSFContext* filter = nullptr;
    check_av(av_bsf_alloc(kind, &filter), "av_bsf_alloc");
    avcodec_parameters_copy(filter->par_in, stream.codecpar);
    filter->time_base_in = stream.time_base;
    check_av(av_bsf_init(filter), "av_bsf_init");
    return filter;
}

// The size as the parser reads it from the parameter sets of the first Annex B packet: the build
// has no decoders, so avformat_find_stream_info leaves the size unknown (the load tools need
// only the codec, the parameter sets and the packets).
struct ParsedSize {
    AVCodecParserContext* parser = nullptr;
    AVCodecContext* context = avcodec_alloc_context3(nullptr);
    int width = 0;
    int height = 0;

    explicit ParsedSize(AVCodecID codec) : parser(av_parser_init(codec)) {
        if (parser == nullptr || context == nullptr) {
            throw Failure("no parser for " + std::string(avcodec_get_name(codec)));
        }
        parser->flags |= PARSER_FLAG_COMPLETE_FRAMES;
    }
    ~ParsedSize() {
        av_parser_close(parser);
        avcodec_free_context(&context);
    }
    void parse(const AVPacket& packet) {
        if (width > 0) {
            return;
        }
        std::uint8_t* frame = nullptr;
        int frame_size = 0;
        av_parser_parse2(parser, context, &frame, &frame_size, packet.data, packet.size,
                         AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
        width = parser->width;
        height = parser->height;
    }
};

std::string timestamp(std::int64_t value) {
    return value == AV_NOPTS_VALUE ? "N/A" : std::to_string(value);
}

// Each packet as ffprobe's flat output shows it: timestamps, flags and the data's MD5.
void print_packet(int number, const AVPacket& packet) {
    std::printf("packets.packet.%d.pts=%s\n", number, timestamp(packet.pts).c_str());
    std::printf("packets.packet.%d.dts=%s\n", number, timestamp(packet.dts).c_str());
    std::printf("packets.packet.%d.flags=\"%c%c\"\n", number,
                (packet.flags & AV_PKT_FLAG_KEY) != 0 ? 'K' : '_',
                (packet.flags & AV_PKT_FLAG_DISCARD) != 0 ? 'D' : '_');
    std::printf("packets.packet.%d.data_hash=\"MD5:%s\"\n", number,
                md5_of(packet.data, packet.size).c_str());
}

// Prints the video stream's codec and the MD5 of its parameter sets, every video packet as
// read, the size and whether every packet is Annex B once filtered.
int probe_media(const char* path) {
    av_log_set_level(AV_LOG_ERROR);  // as fennick: no decoder, so a warning of the unknown size
    AVFormatContext* input = nullptr;
    check_av(avformat_open_input(&input, path, nullptr, nullptr), "avformat_open_input");
    std::unique_ptr<AVFormatContext*, void (*)(AVFormatContext**)> closer(&input,
                                                                          avformat_close_input);
    check_av(avformat_find_stream_info(input, nullptr), "avformat_find_stream_info");
    const int index = av_find_best_stream(input, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    check_av(index, "av_find_best_stream");
    const AVStream& stream = *input->streams[index];
    const AVCodecParameters& parameters = *stream.codecpar;
    std::printf("%s,MD5:%s\n", avcodec_get_name(parameters.codec_id),
                md5_of(parameters.extradata, parameters.extradata_size).c_str());

    AVBSFContext* filter = annex_b_filter(stream);
    std::unique_ptr<AVBSFContext*, void (*)(AVBSFContext**)> filter_freer(&filter, av_bsf_free);
    ParsedSize size(parameters.codec_id);
    AVPacket* packet = av_packet_alloc();
    std::unique_ptr<AVPacket*, void (*)(AVPacket**)> packet_freer(&packet, av_packet_free);
    int packets = 0;
    bool annex_b = true;
    const auto take = [&](const AVPacket& unit) {
        annex_b = annex_b && starts_with_start_code(unit);
        size.parse(unit);
    };
    int read = 0;
    while ((read = av_read_frame(input, packet)) >= 0) {
        if (packet->stream_index == index) {
            print_packet(packets++, *packet);
            if (filter != nullptr) {
                check_av(av_bsf_send_packet(filter, packet), "av_bsf_send_packet");
                while (av_bsf_receive_packet(filter, packet) == 0) {
                    take(*packet);
                    av_packet_unref(packet);
                }
            } else {
                take(*packet);
            }
        }
        av_packet_unref(packet);
    }
    if (read != AVERROR_EOF) {
        check_av(read, "av_read_frame");
    }
    std::printf("size=%dx%d\nannex_b=%s\n", size.width, size.height, annex_b ? "yes" : "no");
    return 0;
}

std::string ssl_errors() {
    std::string text;
    while (const unsigned long code = ERR_get_error()) {
        char line[256];
        ERR_error_string_n(code, line, sizeof line);
        text += std::string(" ") + line;
    }
    return text;
}

SOCKET connect_to(const char* host, const char* port) {
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) {
        throw Failure("WSAStartup failed");
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host, port, &hints, &found) != 0) {
        throw Failure(std::string("cannot resolve ") + host);
    }
    const SOCKET socket = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    const int connected = connect(socket, found->ai_addr, static_cast<int>(found->ai_addrlen));
    freeaddrinfo(found);
    if (socket == INVALID_SOCKET || connected != 0) {
        throw Failure("connect failed: " + std::to_string(WSAGetLastError()));
    }
    return socket;
}

int probe_tls(const char* host, const char* port) {
    std::unique_ptr<SSL_CTX, void (*)(SSL_CTX*)> context(SSL_CTX_new(TLS_client_method()),
                                                         SSL_CTX_free);
    SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION);
    SSL_CTX_set_verify(context.get(), SSL_VERIFY_NONE, nullptr);
    std::unique_ptr<SSL, void (*)(SSL*)> ssl(SSL_new(context.get()), SSL_free);
    const SOCKET socket = connect_to(host, port);
    SSL_set_fd(ssl.get(), static_cast<int>(socket));
    if (SSL_connect(ssl.get()) != 1) {
        throw Failure("handshake failed:" + ssl_errors());
    }
    const char request[] = "olleh\n";
    if (SSL_write(ssl.get(), request, sizeof request - 1) != sizeof request - 1) {
        throw Failure("write failed:" + ssl_errors());
    }
    std::string reply;
    char byte = 0;
    while (reply.size() < 100 && SSL_read(ssl.get(), &byte, 1) == 1 && byte != '\n') {
        reply += byte;
    }
    std::printf("%s %s %s\n", SSL_get_version(ssl.get()), SSL_get_cipher_name(ssl.get()),
                reply.c_str());
    SSL_shutdown(ssl.get());
    closesocket(socket);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const std::string mode = argc > 1 ? argv[1] : "";
        if (mode == "media" && argc == 3) {
            return probe_media(argv[2]);
        }
        if (mode == "tls" && argc == 4) {
            return probe_tls(argv[2], argv[3]);
        }
        std::fprintf(stderr, "usage: third_party_probe media FILE | tls HOST PORT\n");
        return 2;
    } catch (const Failure& failure) {
        std::fprintf(stderr, "%s\n", failure.what());
        return 1;
    }
}
