// Request/reply round trips through two transfers on 127.0.0.1 (RequestAndWait against an echoing
// peer), measured against the same exchange of the same framed bytes over a plain blocking TCP
// socket pair driven by one thread: no queues, no thread hand-offs, no ciphers. The machines are
// shared and noisy, so the result is the ratio of the two, printed after the runs.
//
// A round trip through transfers wakes five threads in turn (send thread, peer's receive thread,
// peer's send thread, receive thread, caller), so its cost follows how fast this machine wakes a
// sleeping thread, which varies a lot on shared virtual machines. A third measurement, two threads
// handing an event back and forth, shows that price in the same run.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <thread>

#include "bench/ratio_reporter.h"
#include "comm/zcp_socket.h"
#include "comm/zcp_transfer.h"
#include "platform/sync.h"

namespace {

using comm::Bytes;
using comm::CZCPSocket;
using comm::CZCPTransfer;
using comm::ZcpHeader;

constexpr uint32_t kLoopback = 0x7F000001;
constexpr uint32_t kReplyWaitMs = 5000;  // a lost reply ends the run instead of hanging it
constexpr double kMinSeconds = 0.5;
constexpr int64_t kBodySizes[] = {16, 4096};

Bytes RandomBody(size_t size) {
    std::mt19937 generator(1234);
    Bytes body(size);
    for (auto& byte : body)
        byte = static_cast<uint8_t>(generator());
    return body;
}

// The baseline: a loopback TCP pair of blocking descriptors.
class RawPair {
public:
    RawPair() {
        const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(kLoopback);
        socklen_t length = sizeof address;
        if (listener >= 0 &&
            ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::listen(listener, 1) == 0 &&
            ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
            client_ = ::socket(AF_INET, SOCK_STREAM, 0);
            if (::connect(client_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
                server_ = ::accept(listener, nullptr, nullptr);
            }
        }
        if (listener >= 0) ::close(listener);
        const int on = 1;  // like every stream socket of the library
        ::setsockopt(client_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        ::setsockopt(server_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
    ~RawPair() {
        if (client_ >= 0) ::close(client_);
        if (server_ >= 0) ::close(server_);
    }
    RawPair(const RawPair&) = delete;
    RawPair& operator=(const RawPair&) = delete;

    bool ok() const { return client_ >= 0 && server_ >= 0; }
    int client() const { return client_; }
    int server() const { return server_; }

private:
    int client_ = -1;
    int server_ = -1;
};

bool WriteAll(int handle, const uint8_t* data, size_t count) {
    while (count > 0) {
        const ssize_t sent = ::send(handle, data, count, MSG_NOSIGNAL);
        if (sent <= 0) return false;
        data += sent;
        count -= static_cast<size_t>(sent);
    }
    return true;
}

bool ReadAll(int handle, uint8_t* buffer, size_t count) {
    while (count > 0) {
        const ssize_t received = ::recv(handle, buffer, count, 0);
        if (received <= 0) return false;
        buffer += received;
        count -= static_cast<size_t>(received);
    }
    return true;
}

// Reads one frame as the library does: the header, then the body its length announces.
bool ReadFrame(int handle, Bytes* frame) {
    ZcpHeader header;
    if (!ReadAll(handle, reinterpret_cast<uint8_t*>(&header), sizeof header)) return false;
    frame->resize(sizeof header + header.bodyLength);
    std::memcpy(frame->data(), &header, sizeof header);
    return ReadAll(handle, frame->data() + sizeof header, header.bodyLength);
}

void PlainSocket(benchmark::State& state) {
    RawPair pair;
    if (!pair.ok()) {
        state.SkipWithError("no loopback connection");
        return;
    }
    const Bytes body = RandomBody(static_cast<size_t>(state.range(0)));
    ZcpHeader header{};
    header.magic = comm::ZCP_MAGIC;
    header.bodyLength = static_cast<uint32_t>(body.size());
    Bytes request(sizeof header);
    std::memcpy(request.data(), &header, sizeof header);
    request.insert(request.end(), body.begin(), body.end());
    Bytes atServer, atClient;
    for (auto _ : state) {
        if (!WriteAll(pair.client(), request.data(), request.size()) ||
            !ReadFrame(pair.server(), &atServer) ||
            !WriteAll(pair.server(), atServer.data(), atServer.size()) ||
            !ReadFrame(pair.client(), &atClient)) {
            state.SkipWithError("loopback exchange failed");
            break;
        }
    }
}

// One round trip of a wake-up between two threads, the unit the transfer's hops are made of.
void ThreadHandOff(benchmark::State& state) {
    platform::Event ping{platform::Event::Reset::Auto};
    platform::Event pong{platform::Event::Reset::Auto};
    std::atomic<bool> done{false};
    std::thread partner([&] {
        while (ping.Wait(kReplyWaitMs) && !done)
            pong.Set();
    });
    for (auto _ : state) {
        ping.Set();
        if (!pong.Wait(kReplyWaitMs)) {
            state.SkipWithError("no hand-off");
            break;
        }
    }
    done = true;
    ping.Set();
    partner.join();
}

bool AttachLoopback(CZCPTransfer* client, CZCPTransfer* server) {
    CZCPSocket listener;
    uint32_t address = 0;
    uint16_t port = 0;
    auto connecting = std::make_unique<CZCPSocket>();
    if (!listener.Create(CZCPSocket::kKindNetwork, comm::kSocketStream) ||
        !listener.Bind(0, kLoopback) || !listener.Listen(1) ||
        !listener.GetSockAddr(&address, &port) ||
        !connecting->Create(CZCPSocket::kKindNetwork, comm::kSocketStream) ||
        !connecting->Connect(kLoopback, port)) {
        return false;
    }
    std::unique_ptr<CZCPSocket> accepted = listener.Accept();
    return accepted && client->Attach(std::move(connecting)) && server->Attach(std::move(accepted));
}

// enciphered: the default header (AES-128 body and header, zlib where it pays); otherwise a
// header without transport bits, so that only the queues and threads differ from the baseline.
void TransferRoundTrip(benchmark::State& state, bool enciphered) {
    CZCPTransfer client, server;
    server.SetRecvCallback(
        [](CZCPTransfer& transfer, std::unique_ptr<ZcpHeader>& header, Bytes& body, int) {
            if (header->IsRequest()) transfer.SendReply(*header, body);
            return 0;
        });
    if (!AttachLoopback(&client, &server)) {
        state.SkipWithError("no loopback connection");
        return;
    }
    ZcpHeader header = enciphered ? ZcpHeader::Default() : ZcpHeader{};
    header.magic = comm::ZCP_MAGIC;
    header.code = 0x0100;
    const Bytes body = RandomBody(static_cast<size_t>(state.range(0)));
    ZcpHeader reply;
    Bytes replyBody;
    for (auto _ : state) {
        if (!client.RequestAndWait(header, body, &reply, &replyBody, nullptr, kReplyWaitMs)) {
            state.SkipWithError("no reply");
            break;
        }
    }
}

void PrintRatio(const BestTimeReporter& reporter, const char* what, const std::string& name,
                const std::string& baseline, int64_t size) {
    const auto ratio = reporter.Ratio(name, baseline);
    if (!ratio) {
        std::printf("ratio %s / plain socket, %lld-byte body: not measured\n", what,
                    static_cast<long long>(size));
        return;
    }
    std::printf("ratio %s / plain socket, %lld-byte body: %.2f\n", what,
                static_cast<long long>(size), *ratio);
}

// Real time, because the transfer's work happens on its own threads.
void PrintRatios(const BestTimeReporter& reporter) {
    PrintRatio(reporter, "thread hand-off round trip", "ThreadHandOff", "PlainSocket/16", 16);
    for (int64_t size : kBodySizes) {
        const std::string suffix = "/" + std::to_string(size);
        PrintRatio(reporter, "transfer, plain header", "TransferRoundTrip/plain" + suffix,
                   "PlainSocket" + suffix, size);
        PrintRatio(reporter, "transfer, default header", "TransferRoundTrip/enciphered" + suffix,
                   "PlainSocket" + suffix, size);
    }
}

void BodySizes(benchmark::internal::Benchmark* benchmark) {
    for (int64_t size : kBodySizes)
        benchmark->Arg(size);
    benchmark->MinTime(kMinSeconds)->UseRealTime();
}

BENCHMARK(PlainSocket)->Apply(BodySizes);
BENCHMARK(ThreadHandOff)->MinTime(kMinSeconds)->UseRealTime();
BENCHMARK_CAPTURE(TransferRoundTrip, plain, false)->Apply(BodySizes);
BENCHMARK_CAPTURE(TransferRoundTrip, enciphered, true)->Apply(BodySizes);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    BestTimeReporter reporter(BestTimeReporter::Clock::Real);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    PrintRatios(reporter);
    benchmark::Shutdown();
    return 0;
}
