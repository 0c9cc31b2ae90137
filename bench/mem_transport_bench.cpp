// Request/reply round trips between two processes over the shared-memory transport, against the
// same exchange over a Unix domain socket and over loopback TCP in the same run, printed as ratios
// (the machines are shared and noisy, so only ratios of one run mean anything).
//
// A forked child plays the server: it hosts the socket system and echoes on all three
// transports. Each transport is measured two ways:
//   transfer  RequestAndWait through a CZCPTransfer on each side against an echoing receive
//             callback: what the console sees, thread hand-offs included;
//   raw       the same framed bytes (a 32-byte header and the body) written and read back with
//             plain socket calls on one thread per side: the transport alone.
// The Unix socket is wrapped in a small CTSocket of its own so that the transfers run over it
// unchanged; the framed socket's one seam for a socket kind of its own is the shared-memory
// factory, switched between it and the real shared-memory sockets while connections are made.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <list>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "bench/ratio_reporter.h"
#include "comm/inet_socket.h"
#include "comm/mem_socket.h"
#include "comm/mem_socket_system.h"
#include "comm/zcp_socket.h"
#include "comm/zcp_transfer.h"

namespace {

using comm::Bytes;
using comm::CTSocket;
using comm::CZCPSocket;
using comm::CZCPTransfer;
using comm::ZcpHeader;

constexpr const char* kSystem = "BENCH";
constexpr uint16_t kTransferPort = 8247;  // used on the shared-memory and the Unix transport
constexpr uint16_t kRawPort = 8248;
constexpr uint32_t kLoopback = 0x7F000001;
constexpr uint32_t kReplyWaitMs = 5000;  // a lost reply ends the run instead of hanging it
constexpr size_t kMaxBody = 1 << 20;
constexpr double kMinSeconds = 0.5;
constexpr int64_t kBodySizes[] = {64, 4096, 65536};
constexpr int kChildSetupMs = 20000;

// This run's namespace for the named objects (and the Unix socket names), chosen by the parent
// before it forks.
std::string& Space() {
    static std::string space;
    return space;
}

// MemoryLarge: shared memory with channels of 256 KiB (the memory option) instead of the default
// 36,800 bytes, about what a Unix socket buffers by default.
enum class Transport { Memory, MemoryLarge, Unix, Tcp };
enum class Mode { Transfer, Raw };
constexpr uint32_t kLargeChannel = 256 * 1024;

const char* Name(Transport transport) {
    switch (transport) {
        case Transport::Memory:
            return "mem";
        case Transport::MemoryLarge:
            return "mem256k";
        case Transport::Unix:
            return "unix";
        case Transport::Tcp:
            return "tcp";
    }
    return "";
}

// A stream socket over AF_UNIX (abstract names, so no file is left behind), with the CTSocket
// calls the transfers and the raw exchange use.
class UnixSocket final : public CTSocket {
public:
    UnixSocket() = default;
    explicit UnixSocket(int fd) : fd_(fd) {}
    ~UnixSocket() override {
        if (fd_ >= 0) ::close(fd_);
    }
    UnixSocket(const UnixSocket&) = delete;
    UnixSocket& operator=(const UnixSocket&) = delete;

    std::unique_ptr<CTSocket> Accept() override {
        const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        return fd >= 0 ? std::make_unique<UnixSocket>(fd) : nullptr;
    }
    bool BindW(uint16_t port, const std::string&) override {
        const Address address(port);
        return ::bind(fd_, address.Raw(), address.length) == 0;
    }
    bool Create(int type) override {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        return fd_ >= 0 && type == comm::kSocketStream;
    }
    bool ConnectW(const std::string&, uint16_t port) override {
        const Address address(port);
        return ::connect(fd_, address.Raw(), address.length) == 0;
    }
    // Only shut down: the descriptor goes with the object, once no thread can be using it.
    void Close() override {
        if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    }
    bool Listen(int backlog) override { return ::listen(fd_, backlog) == 0; }
    bool GetPeerName(std::string*, uint16_t*) override { return false; }
    bool GetSockName(std::string*, uint16_t*) override { return false; }
    int GetHandle() const override { return fd_; }
    bool GetOption(int, void*, uint32_t*, int) override { return false; }
    // The framed socket hands its shared-memory option to every socket its factory makes.
    bool SetOption(int option, const void*, uint32_t, int) override {
        return option == CZCPSocket::kMemoryOption;
    }
    int Send(const void* data, size_t count) override {
        return static_cast<int>(::send(fd_, data, count, MSG_NOSIGNAL));
    }
    int Recv(void* buffer, size_t size) override {
        return static_cast<int>(::recv(fd_, buffer, size, 0));
    }
    int SendTo(const void*, size_t, uint16_t, const std::string&) override { return 0; }
    int RecvFrom(void*, size_t, std::string*, uint16_t*) override { return 0; }

private:
    // "\0tessil3-<namespace>-<port>" in the abstract namespace.
    struct Address {
        explicit Address(uint16_t port) {
            const std::string name = "tessil3-" + Space() + "-" + std::to_string(port);
            std::memcpy(value.sun_path + 1, name.data(), name.size());
            length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
        }
        const sockaddr* Raw() const { return reinterpret_cast<const sockaddr*>(&value); }
        sockaddr_un value{AF_UNIX, {}};
        socklen_t length;
    };
    int fd_ = -1;
};

void UseUnixSockets() {
    CZCPSocket::SetSharedMemoryFactory([] { return std::make_unique<UnixSocket>(); });
}

// ---- The child: hosts the system and echoes ---------------------------------------------------

void RawEcho(std::unique_ptr<CTSocket> socket) {
    Bytes frame;
    ZcpHeader header;
    while (socket->RecvAll(&header, sizeof header) && header.bodyLength <= kMaxBody) {
        frame.resize(sizeof header + header.bodyLength);
        std::memcpy(frame.data(), &header, sizeof header);
        if (!socket->RecvAll(frame.data() + sizeof header, header.bodyLength) ||
            !socket->SendAll(frame.data(), frame.size()))
            return;
    }
}

void ServeRaw(std::unique_ptr<CTSocket> listener) {
    while (std::unique_ptr<CTSocket> accepted = listener->Accept())
        std::thread(RawEcho, std::move(accepted)).detach();
}

void ServeTransfers(std::unique_ptr<CZCPSocket> listener) {
    std::list<CZCPTransfer> transfers;
    while (std::unique_ptr<CZCPSocket> accepted = listener->Accept()) {
        CZCPTransfer& transfer = transfers.emplace_back();
        transfer.SetRecvCallback(
            [](CZCPTransfer& self, std::unique_ptr<ZcpHeader>& header, Bytes& body, int) {
                if (header->IsRequest()) self.SendReply(*header, body);
                return 0;
            });
        transfer.Attach(std::move(accepted));
    }
}

template <typename Socket>
std::unique_ptr<Socket> Listening(std::unique_ptr<Socket> socket, uint16_t port, uint32_t address) {
    return socket->Bind(port, address) && socket->Listen(16) ? std::move(socket) : nullptr;
}

std::unique_ptr<CZCPSocket> FramedListener(int kind, uint16_t port, uint32_t address) {
    auto socket = std::make_unique<CZCPSocket>();
    if (!socket->Create(kind, comm::kSocketStream)) return nullptr;
    return Listening(std::move(socket), port, address);
}

template <typename Socket>
std::unique_ptr<Socket> RawListener(uint16_t port, uint32_t address) {
    auto socket = std::make_unique<Socket>();
    if (!socket->Create(comm::kSocketStream)) return nullptr;
    return Listening(std::move(socket), port, address);
}

uint16_t PortOf(CZCPSocket& socket) {
    uint32_t address = 0;
    uint16_t port = 0;
    return socket.GetSockAddr(&address, &port) ? port : 0;
}

uint16_t PortOf(CTSocket& socket) {
    uint32_t address = 0;
    uint16_t port = 0;
    return socket.GetSockAddr(&address, &port) ? port : 0;
}

// Serves until the parent closes `control`, then reports the TCP ports through `report` first.
[[noreturn]] void RunChild(int control, int report) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    comm::CMemSocketSystem system;
    bool ready = system.Start(kSystem, false);
    comm::EnableSharedMemorySockets();
    auto memTransfers = FramedListener(CZCPSocket::kKindSharedMemory, kTransferPort, 0);
    auto memRaw = RawListener<comm::CMemSocket>(kRawPort, 0);
    UseUnixSockets();
    auto unixTransfers = FramedListener(CZCPSocket::kKindSharedMemory, kTransferPort, 0);
    auto unixRaw = RawListener<UnixSocket>(kRawPort, 0);
    auto tcpTransfers = FramedListener(CZCPSocket::kKindNetwork, 0, kLoopback);
    auto tcpRaw = RawListener<comm::CINetSocket>(0, kLoopback);
    ready = ready && memTransfers && memRaw && unixTransfers && unixRaw && tcpTransfers && tcpRaw;
    const uint16_t ports[2] = {ready ? PortOf(*tcpTransfers) : uint16_t{0},
                               ready ? PortOf(*tcpRaw) : uint16_t{0}};
    if (ready) {
        std::thread(ServeTransfers, std::move(memTransfers)).detach();
        std::thread(ServeTransfers, std::move(unixTransfers)).detach();
        std::thread(ServeTransfers, std::move(tcpTransfers)).detach();
        std::thread(ServeRaw, std::move(memRaw)).detach();
        std::thread(ServeRaw, std::move(unixRaw)).detach();
        std::thread(ServeRaw, std::move(tcpRaw)).detach();
    }
    [[maybe_unused]] const ssize_t sent = ::write(report, ports, sizeof ports);
    char end = 0;
    [[maybe_unused]] const ssize_t read = ::read(control, &end, 1);  // EOF: the parent is done
    system.Stop();
    ::_exit(0);
}

// ---- The parent: connects and measures --------------------------------------------------------

struct Child {
    pid_t pid = -1;
    int control = -1;
    uint16_t tcpTransferPort = 0;
    uint16_t tcpRawPort = 0;
};

Child& TheChild() {
    static Child child;
    return child;
}

bool StartChild() {
    int control[2];
    int report[2];
    if (::pipe2(control, O_CLOEXEC) != 0 || ::pipe2(report, O_CLOEXEC) != 0) return false;
    Child& child = TheChild();
    child.pid = ::fork();
    if (child.pid == 0) {
        ::close(control[1]);
        ::close(report[0]);
        RunChild(control[0], report[1]);
    }
    ::close(control[0]);
    ::close(report[1]);
    child.control = control[1];
    uint16_t ports[2] = {};
    pollfd wait{report[0], POLLIN, 0};
    const bool reported = ::poll(&wait, 1, kChildSetupMs) == 1 &&
                          ::read(report[0], ports, sizeof ports) == sizeof ports;
    ::close(report[0]);
    child.tcpTransferPort = ports[0];
    child.tcpRawPort = ports[1];
    return child.pid > 0 && reported && ports[0] != 0 && ports[1] != 0;
}

void EndChild() {
    Child& child = TheChild();
    if (child.pid <= 0) return;
    ::close(child.control);
    for (int waited = 0; waited < 100 && ::waitpid(child.pid, nullptr, WNOHANG) == 0; ++waited)
        ::usleep(50 * 1000);
    if (::kill(child.pid, SIGKILL) == 0) ::waitpid(child.pid, nullptr, 0);
}

// One connection per transport and mode, made on first use and kept for the whole run.
struct Connection {
    CZCPTransfer transfer;
    std::unique_ptr<CTSocket> raw;
};

std::map<std::pair<Transport, Mode>, std::unique_ptr<Connection>>& Connections() {
    static std::map<std::pair<Transport, Mode>, std::unique_ptr<Connection>> connections;
    return connections;
}

bool IsMemory(Transport transport) {
    return transport == Transport::Memory || transport == Transport::MemoryLarge;
}

// The server side of a connection gets the connecting socket's channel size.
uint32_t ChannelSize(Transport transport) {
    return transport == Transport::MemoryLarge ? kLargeChannel : 0;
}

std::unique_ptr<CZCPSocket> FramedClient(Transport transport) {
    auto socket = std::make_unique<CZCPSocket>();
    const Child& child = TheChild();
    if (transport == Transport::Unix) UseUnixSockets();
    if (IsMemory(transport)) comm::EnableSharedMemorySockets();
    const uint32_t channel = ChannelSize(transport);
    socket->SetOption(CZCPSocket::kMemoryOption, &channel, sizeof channel, 0);
    const int kind =
        transport == Transport::Tcp ? CZCPSocket::kKindNetwork : CZCPSocket::kKindSharedMemory;
    const uint16_t port = transport == Transport::Tcp ? child.tcpTransferPort : kTransferPort;
    if (!socket->Create(kind, comm::kSocketStream) || !socket->Connect(kLoopback, port))
        return nullptr;
    return socket;
}

std::unique_ptr<CTSocket> RawClient(Transport transport) {
    std::unique_ptr<CTSocket> socket;
    uint16_t port = kRawPort;
    switch (transport) {
        case Transport::Memory:
        case Transport::MemoryLarge: {
            socket = std::make_unique<comm::CMemSocket>();
            const uint32_t channel = ChannelSize(transport);
            socket->SetOption(comm::CMemSocket::kBufferOption, &channel, sizeof channel, 0);
            break;
        }
        case Transport::Unix:
            socket = std::make_unique<UnixSocket>();
            break;
        case Transport::Tcp:
            socket = std::make_unique<comm::CINetSocket>();
            port = TheChild().tcpRawPort;
            break;
    }
    if (!socket->Create(comm::kSocketStream) || !socket->Connect(kLoopback, port)) return nullptr;
    return socket;
}

Connection* Connect(Transport transport, Mode mode) {
    auto& slot = Connections()[{transport, mode}];
    if (slot) return slot.get();
    auto connection = std::make_unique<Connection>();
    if (mode == Mode::Raw) {
        connection->raw = RawClient(transport);
        if (!connection->raw) return nullptr;
    } else {
        std::unique_ptr<CZCPSocket> socket = FramedClient(transport);
        if (!socket || !connection->transfer.Attach(std::move(socket))) return nullptr;
    }
    slot = std::move(connection);
    return slot.get();
}

Bytes RandomBody(size_t size) {
    std::mt19937 generator(1234);
    Bytes body(size);
    for (auto& byte : body)
        byte = static_cast<uint8_t>(generator());
    return body;
}

ZcpHeader PlainHeader(size_t bodySize) {
    ZcpHeader header;  // no transport bits: the codec adds nothing on any transport
    header.magic = comm::ZCP_MAGIC;
    header.code = 0x0100;
    header.bodyLength = static_cast<uint32_t>(bodySize);
    return header;
}

bool RawExchange(CTSocket& socket, const Bytes& request, Bytes* reply) {
    ZcpHeader header;
    if (!socket.SendAll(request.data(), request.size()) || !socket.RecvAll(&header, sizeof header))
        return false;
    reply->resize(header.bodyLength);
    return socket.RecvAll(reply->data(), reply->size());
}

void RoundTrip(benchmark::State& state, Transport transport, Mode mode) {
    Connection* connection = Connect(transport, mode);
    if (connection == nullptr) {
        state.SkipWithError("no connection");
        return;
    }
    const Bytes body = RandomBody(static_cast<size_t>(state.range(0)));
    const ZcpHeader header = PlainHeader(body.size());
    Bytes request(sizeof header);
    std::memcpy(request.data(), &header, sizeof header);
    request.insert(request.end(), body.begin(), body.end());
    ZcpHeader replyHeader;
    Bytes reply;
    for (auto _ : state) {
        const bool answered = mode == Mode::Raw
                                  ? RawExchange(*connection->raw, request, &reply)
                                  : connection->transfer.RequestAndWait(
                                        header, body, &replyHeader, &reply, nullptr, kReplyWaitMs);
        if (!answered || reply.size() != body.size()) {
            state.SkipWithError("no reply");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0) * 2);
}

void BodySizes(benchmark::internal::Benchmark* benchmark) {
    for (int64_t size : kBodySizes)
        benchmark->Arg(size);
    benchmark->MinTime(kMinSeconds)->UseRealTime();
}

BENCHMARK_CAPTURE(RoundTrip, unix_transfer, Transport::Unix, Mode::Transfer)->Apply(BodySizes);
BENCHMARK_CAPTURE(RoundTrip, tcp_transfer, Transport::Tcp, Mode::Transfer)->Apply(BodySizes);
BENCHMARK_CAPTURE(RoundTrip, mem_transfer, Transport::Memory, Mode::Transfer)->Apply(BodySizes);
BENCHMARK_CAPTURE(RoundTrip, mem256k_transfer, Transport::MemoryLarge, Mode::Transfer)
    ->Apply(BodySizes);
BENCHMARK_CAPTURE(RoundTrip, unix_raw, Transport::Unix, Mode::Raw)->Apply(BodySizes);
BENCHMARK_CAPTURE(RoundTrip, tcp_raw, Transport::Tcp, Mode::Raw)->Apply(BodySizes);
BENCHMARK_CAPTURE(RoundTrip, mem_raw, Transport::Memory, Mode::Raw)->Apply(BodySizes);
BENCHMARK_CAPTURE(RoundTrip, mem256k_raw, Transport::MemoryLarge, Mode::Raw)->Apply(BodySizes);

void PrintRatios(const BestTimeReporter& reporter) {
    for (const char* mode : {"transfer", "raw"}) {
        for (Transport measured : {Transport::Memory, Transport::MemoryLarge}) {
            for (int64_t size : kBodySizes) {
                const std::string suffix = std::string("_") + mode + "/" + std::to_string(size);
                for (Transport baseline : {Transport::Unix, Transport::Tcp}) {
                    const auto ratio =
                        reporter.Ratio("RoundTrip/" + std::string(Name(measured)) + suffix,
                                       "RoundTrip/" + std::string(Name(baseline)) + suffix);
                    std::printf("ratio %-8s %-7s / %-4s, %5lld-byte body: ", mode, Name(measured),
                                Name(baseline), static_cast<long long>(size));
                    if (ratio) {
                        std::printf("%.2f\n", *ratio);
                    } else {
                        std::printf("not measured\n");
                    }
                }
            }
        }
    }
}

// The named objects of this run live under a namespace of their own, removed at the end.
void UseOwnNamespace() {
    Space() = "bench" + std::to_string(::getpid());
    ::setenv("TESSIL3_NAMESPACE", Space().c_str(), 1);
}

void RemoveNamespaceFiles(const std::string& space) {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/dev/shm", error)) {
        const std::string name = entry.path().filename().string();
        if (name.ends_with("." + space)) std::filesystem::remove(entry.path(), error);
    }
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    UseOwnNamespace();
    // Forked before this process has any thread of its own.
    const bool started = StartChild();
    comm::SetDefaultSystemName(kSystem);
    if (started) {
        BestTimeReporter reporter(BestTimeReporter::Clock::Real);
        benchmark::RunSpecifiedBenchmarks(&reporter);
        PrintRatios(reporter);
    } else {
        std::fprintf(stderr, "the echoing child did not start\n");
    }
    Connections().clear();
    EndChild();
    RemoveNamespaceFiles(Space());
    benchmark::Shutdown();
    return started ? 0 : 1;
}
