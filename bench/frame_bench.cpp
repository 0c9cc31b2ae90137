// The frame codec (PackZCPSendData + ParseZCPRecvData) against the least work the same bytes
// need with raw OpenSSL and zlib: compress2 at level 1, AES-128-CBC encrypt and decrypt, and
// uncompress. Each pair runs back to back on the same body, and the result printed at the end is
// the ratio of the two CPU times: the machines are shared and noisy, absolute times mean little.
//
// For random bodies the baseline makes the same compression attempt as the codec and, like it,
// drops the result because it does not shrink the body, so nothing is uncompressed afterwards.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "bench/ratio_reporter.h"
#include "comm/zcp_frame.h"

namespace {

using comm::Bytes;
using comm::PeerCaps;
using comm::ZcpHeader;

constexpr size_t kBodySizes[] = {64, 4096, 1 << 20};
constexpr const char* kKinds[] = {"text", "random"};

Bytes MakeBody(const std::string& kind, size_t size) {
    Bytes body;
    if (kind == "text") {
        std::string text;
        for (unsigned line = 0; text.size() < size; ++line) {
            text += "agent " + std::to_string(line % 977) + " checked in from 127.0.0." +
                    std::to_string(line % 250) + " status " + std::to_string(line % 7) + "\n";
        }
        body.assign(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(size));
    } else {
        std::mt19937 generator(1234);
        body.resize(size);
        for (uint8_t& byte : body)
            byte = static_cast<uint8_t>(generator());
    }
    return body;
}

ZcpHeader BenchHeader(size_t size) {
    ZcpHeader header = ZcpHeader::Default();
    header.SetAll(0x6130, 0, 0x55667788, 0x99AABBCC, 0xDDEEFF00, 0x01020304, 0x11223344,
                  static_cast<uint32_t>(size), 0xFFFF);
    return header;
}

void Codec(benchmark::State& state, const std::string& kind, size_t size) {
    const Bytes body = MakeBody(kind, size);
    const ZcpHeader header = BenchHeader(size);
    // A peer that has shown it takes zlib, as every peer has after its first frame.
    PeerCaps sender;
    sender.Set(PeerCaps::Capability::Zlib, true);
    PeerCaps receiver;
    ZcpHeader parsed;
    Bytes plain;
    const Bytes check = comm::PackZCPSendData(sender, header, body.data());
    if (comm::ParseZCPRecvData(receiver, check.data(), check.size(), &parsed, &plain) <= 0 ||
        plain != body) {
        state.SkipWithError("the codec does not round-trip");
        return;
    }
    for (auto _ : state) {
        const Bytes frame = comm::PackZCPSendData(sender, header, body.data());
        comm::ParseZCPRecvData(receiver, frame.data(), frame.size(), &parsed, &plain);
        benchmark::DoNotOptimize(plain.data());
    }
}

// The same transformations with buffers allocated once and contexts bound once.
class RawPipeline {
public:
    explicit RawPipeline(size_t size)
        : compressed_(compressBound(size)),
          enciphered_(compressBound(size) + 32),
          deciphered_(compressBound(size) + 32),
          restored_(size) {
        cipher_ = EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr);
        EVP_EncryptInit_ex2(encrypt_, cipher_, nullptr, nullptr, nullptr);
        EVP_DecryptInit_ex2(decrypt_, cipher_, nullptr, nullptr, nullptr);
    }
    RawPipeline(const RawPipeline&) = delete;
    RawPipeline& operator=(const RawPipeline&) = delete;
    ~RawPipeline() {
        EVP_CIPHER_CTX_free(encrypt_);
        EVP_CIPHER_CTX_free(decrypt_);
        EVP_CIPHER_free(cipher_);
    }

    // Returns the restored length, which must equal the body's.
    size_t Run(const Bytes& body) {
        uLongf compressedLength = compressed_.size();
        compress2(compressed_.data(), &compressedLength, body.data(), body.size(), 1);
        const bool shrunk = compressedLength < body.size();
        const uint8_t* chosen = shrunk ? compressed_.data() : body.data();
        const int chosenLength = static_cast<int>(shrunk ? compressedLength : body.size());

        int length = 0;
        int tail = 0;
        EVP_EncryptInit_ex2(encrypt_, nullptr, kKey, kIv, nullptr);
        EVP_EncryptUpdate(encrypt_, enciphered_.data(), &length, chosen, chosenLength);
        EVP_EncryptFinal_ex(encrypt_, enciphered_.data() + length, &tail);
        const int encipheredLength = length + tail;
        EVP_DecryptInit_ex2(decrypt_, nullptr, kKey, kIv, nullptr);
        EVP_DecryptUpdate(decrypt_, deciphered_.data(), &length, enciphered_.data(),
                          encipheredLength);
        EVP_DecryptFinal_ex(decrypt_, deciphered_.data() + length, &tail);
        const size_t decipheredLength = static_cast<size_t>(length + tail);
        if (!shrunk) return decipheredLength;
        uLongf restoredLength = restored_.size();
        uncompress(restored_.data(), &restoredLength, deciphered_.data(), decipheredLength);
        return restoredLength;
    }

private:
    static constexpr uint8_t kKey[16] = {0x44, 0x33, 0x22, 0x11, 0x88, 0x77, 0x66, 0x55,
                                         0xCC, 0xBB, 0xAA, 0x99, 0x00, 0xFF, 0xEE, 0xDD};
    static constexpr uint8_t kIv[16] = {};
    Bytes compressed_;
    Bytes enciphered_;
    Bytes deciphered_;
    Bytes restored_;
    EVP_CIPHER* cipher_ = nullptr;
    EVP_CIPHER_CTX* encrypt_ = EVP_CIPHER_CTX_new();
    EVP_CIPHER_CTX* decrypt_ = EVP_CIPHER_CTX_new();
};

void Baseline(benchmark::State& state, const std::string& kind, size_t size) {
    const Bytes body = MakeBody(kind, size);
    RawPipeline pipeline(size);
    if (pipeline.Run(body) != size) {
        state.SkipWithError("the baseline does not round-trip");
        return;
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(pipeline.Run(body));
}

std::string Name(const char* what, const std::string& kind, size_t size) {
    return std::string(what) + "/" + kind + "/" + std::to_string(size);
}

// Codec over baseline per body.
void PrintRatios(const BestTimeReporter& reporter) {
    std::printf("\nCodec CPU time / baseline CPU time, same bytes, same run:\n");
    for (const char* kind : kKinds) {
        for (size_t size : kBodySizes) {
            const auto ratio =
                reporter.Ratio(Name("Codec", kind, size), Name("Baseline", kind, size));
            if (!ratio) continue;
            std::printf("ratio codec/baseline %-6s %8zu bytes: %.2f (throughput %.2f of raw)\n",
                        kind, size, *ratio, 1.0 / *ratio);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Baseline and codec of one body run back to back, so both see the same machine load.
    for (const char* kind : kKinds) {
        for (size_t size : kBodySizes) {
            const std::string k = kind;
            benchmark::RegisterBenchmark(Name("Baseline", k, size).c_str(), Baseline, k, size)
                ->Unit(benchmark::kMicrosecond);
            benchmark::RegisterBenchmark(Name("Codec", k, size).c_str(), Codec, k, size)
                ->Unit(benchmark::kMicrosecond);
        }
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    BestTimeReporter reporter(BestTimeReporter::Clock::Cpu);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    PrintRatios(reporter);
    benchmark::Shutdown();
    return 0;
}
