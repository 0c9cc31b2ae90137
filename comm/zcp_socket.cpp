/*
 * CZCPSocket owns an inner CTSocket, either a network socket or one made by the registered
 * shared-memory factory, and forwards most calls to it, answering false or 0 when there is none.
 * Stream frames are packed by PackZCPSendData and written whole under sendMutex_. Receiving reads
 * the 32-byte header first and lets ParseZCPRecvData judge it against limits_, then reads the rest
 * in growing steps and parses the whole frame again. Datagrams are encoded and decoded in one
 * buffer of at most kMaxDatagram bytes. peerCaps_ is shared by the send and receive paths and is
 * reset by Create.
 */
#include "comm/zcp_socket.h"

#include <sys/socket.h>

#include <cstring>
#include <utility>

#include "comm/growing_buffer.h"
#include "comm/inet_socket.h"
#include "platform/clock.h"

namespace comm {

namespace {

constexpr size_t kHeaderSize = sizeof(ZcpHeader);
// The first step of a body's buffer: most bodies fit, and a peer that announces a large body and
// sends nothing costs no more than this.
constexpr size_t kFirstBodyStep = 4096;

// Guards both registering and calling the factory, so a Create that runs beside
// SetSharedMemoryFactory sees either the old function or the new one, never a half-assigned one.
std::mutex factoryMutex;
// A function-local static is built on first use, so a registration made during another file's
// static initialization still finds it constructed.
CZCPSocket::SocketFactory& SharedMemoryFactory() {
    static CZCPSocket::SocketFactory factory;
    return factory;
}

std::unique_ptr<CTSocket> MakeInner(int kind) {
    if (kind == CZCPSocket::kKindNetwork) return std::make_unique<CINetSocket>();
    // Any kind other than the two constants gets no inner socket; a shared-memory kind gets none
    // until a factory is registered, so Create fails in both cases.
    if (kind != CZCPSocket::kKindSharedMemory) return nullptr;
    std::lock_guard lock(factoryMutex);
    return SharedMemoryFactory() ? SharedMemoryFactory()() : nullptr;
}

// Two connections opened close together should not hand out the same request numbers, so the
// counter starts from a scrambled tick.
uint32_t InitialSeq() {
    const uint32_t tick = platform::TickCount32();
    // Example: tick 0x12345678 gives (0x78 << 16) | 0x3456 = 0x783456; every start value fits in
    // 24 bits.
    return ((tick & 0xFF) << 16) | ((tick >> 8) & 0xFFFF);
}

}  // namespace

void CZCPSocket::SetSharedMemoryFactory(SocketFactory factory) {
    std::lock_guard lock(factoryMutex);
    SharedMemoryFactory() = std::move(factory);
}

CZCPSocket::CZCPSocket() : seq_(InitialSeq()) {}

CZCPSocket::CZCPSocket(std::unique_ptr<CTSocket> inner, int kind, const FrameLimits& limits)
    : inner_(std::move(inner)), kind_(kind), seq_(InitialSeq()), limits_(limits) {}

CZCPSocket::~CZCPSocket() { Close(); }

std::unique_ptr<CZCPSocket> CZCPSocket::Accept() {
    if (!inner_) return nullptr;
    std::unique_ptr<CTSocket> accepted = inner_->Accept();
    if (!accepted) return nullptr;
    // std::make_unique cannot reach the private constructor, hence the plain new.
    return std::unique_ptr<CZCPSocket>(new CZCPSocket(std::move(accepted), kind_, limits_));
}

bool CZCPSocket::Bind(uint16_t port, uint32_t address) {
    return inner_ && inner_->Bind(port, address);
}

bool CZCPSocket::BindW(uint16_t port, const std::string& address) {
    return inner_ && inner_->BindW(port, address);
}

bool CZCPSocket::Create(int kind, int type) {
    // Everything is torn down before the new socket is tried, so on failure the object has no
    // inner socket and kind 0; limits_ and memoryOption_ survive.
    Close();
    inner_.reset();
    kind_ = 0;
    peerCaps_.Reset();
    std::unique_ptr<CTSocket> inner = MakeInner(kind);
    if (!inner) return false;
    // The channel size kept by SetOption must reach the shared-memory socket before its own
    // Create.
    if (kind == kKindSharedMemory &&
        !inner->SetOption(kMemoryOption, &memoryOption_, sizeof(memoryOption_), 0)) {
        return false;
    }
    if (!inner->Create(type)) return false;
    inner_ = std::move(inner);
    kind_ = kind;
    return true;
}

bool CZCPSocket::Connect(uint32_t address, uint16_t port) {
    return inner_ && inner_->Connect(address, port);
}

bool CZCPSocket::ConnectW(const std::string& host, uint16_t port) {
    return inner_ && inner_->ConnectW(host, port);
}

int CZCPSocket::Close() {
    if (inner_) inner_->Close();
    // Always 1; inner_ is kept, so later calls still go to the closed socket.
    return 1;
}

void CZCPSocket::Shutdown() {
    if (!inner_) return;
    if (kind_ == kKindNetwork) {
        ::shutdown(inner_->GetHandle(), SHUT_RDWR);
    } else {
        // Every wait of a shared-memory socket also watches its close signal, so closing is
        // what wakes it.
        inner_->Close();
    }
}

bool CZCPSocket::Listen(int backlog) { return inner_ && inner_->Listen(backlog); }

bool CZCPSocket::GetPeerName(std::string* address, uint16_t* port) {
    return inner_ && inner_->GetPeerName(address, port);
}

bool CZCPSocket::GetPeerAddr(uint32_t* address, uint16_t* port) {
    return inner_ && inner_->GetPeerAddr(address, port);
}

bool CZCPSocket::GetSockName(std::string* address, uint16_t* port) {
    return inner_ && inner_->GetSockName(address, port);
}

bool CZCPSocket::GetSockAddr(uint32_t* address, uint16_t* port) {
    return inner_ && inner_->GetSockAddr(address, port);
}

bool CZCPSocket::GetOption(int option, void* value, uint32_t* length, int level) {
    // With an inner socket every option, kMemoryOption included, is the inner socket's; only
    // without one is the local copy used, and it needs at least 4 bytes of room.
    if (inner_) return inner_->GetOption(option, value, length, level);
    if (option != kMemoryOption || value == nullptr || length == nullptr ||
        *length < sizeof(memoryOption_)) {
        return false;
    }
    std::memcpy(value, &memoryOption_, sizeof(memoryOption_));
    *length = sizeof(memoryOption_);
    return true;
}

bool CZCPSocket::SetOption(int option, const void* value, uint32_t length, int level) {
    if (inner_) return inner_->SetOption(option, value, length, level);
    if (option != kMemoryOption || value == nullptr || length < sizeof(memoryOption_)) {
        return false;
    }
    std::memcpy(&memoryOption_, value, sizeof(memoryOption_));
    return true;
}

bool CZCPSocket::SetSendTimeout(int milliseconds) {
    return inner_ && inner_->SetSendTimeout(milliseconds);
}

bool CZCPSocket::SetRecvTimeout(int milliseconds) {
    return inner_ && inner_->SetRecvTimeout(milliseconds);
}

int CZCPSocket::GetSendTimeout() const { return inner_ ? inner_->GetSendTimeout() : 0; }

int CZCPSocket::GetRecvTimeout() const { return inner_ ? inner_->GetRecvTimeout() : 0; }

bool CZCPSocket::SendFrame(const ZcpHeader& header, const uint8_t* body) {
    if (!inner_ || (body == nullptr && header.bodyLength > 0)) return false;
    const Bytes frame = PackZCPSendData(peerCaps_, header, body);
    // An empty result means packing failed; nothing is written.
    if (frame.empty()) return false;
    // Only the write is locked: packing and compression run outside it, and peerCaps_ is atomic.
    std::lock_guard lock(sendMutex_);
    return inner_->SendAll(frame.data(), frame.size());
}

bool CZCPSocket::RecvFrame(ZcpHeader* header, Bytes* body) {
    if (!inner_) return false;
    // The header alone is read first: only once the parser has accepted it (magic, this
    // connection's limits) is its length trusted, and even then only as the end of the read.
    Bytes frame(kHeaderSize);
    if (!inner_->RecvAll(frame.data(), kHeaderSize)) return false;
    int parsed =
        ParseZCPRecvData(peerCaps_, frame.data(), frame.size(), header, body, nullptr, limits_);
    // 0 rejects the header; a positive count means the 32 bytes were already the whole frame.
    if (parsed >= 0) return parsed > 0;
    // Example: parsed -100 means 100 body bytes are missing, so the read ends at 132 bytes;
    // negating through int64_t avoids overflow on INT_MIN.
    const size_t missing = static_cast<size_t>(-static_cast<int64_t>(parsed));
    if (!RecvGrowing(&frame, kHeaderSize + missing)) return false;
    parsed =
        ParseZCPRecvData(peerCaps_, frame.data(), frame.size(), header, body, nullptr, limits_);
    // The full frame can still be refused, for instance when it fails to decode.
    return parsed > 0;
}

bool CZCPSocket::RecvGrowing(Bytes* frame, size_t total) {
    size_t filled = frame->size();
    while (filled < total) {
        // The buffer is enlarged only once every byte of it is filled, so its size follows what
        // has arrived; GrowTowards gets total and kFirstBodyStep to size each step.
        if (filled == frame->size()) GrowTowards(frame, total, kFirstBodyStep);
        const int received = inner_->Recv(frame->data() + filled, frame->size() - filled);
        // A closed connection, an error or a time-out leaves *frame partly filled and the stream
        // unusable.
        if (received <= 0) return false;
        filled += static_cast<size_t>(received);
    }
    return true;
}

bool CZCPSocket::SendDatagram(const ZcpHeader& header, const uint8_t* body, uint16_t port,
                              uint32_t address) {
    Bytes datagram;
    if (!inner_ || !EncodeDatagram(header, body, &datagram)) return false;
    const int sent = inner_->SendToAddr(datagram.data(), datagram.size(), port, address);
    // A datagram sent only in part counts as a failure.
    return sent == static_cast<int>(datagram.size());
}

bool CZCPSocket::SendDatagram(const ZcpHeader& header, const uint8_t* body, uint16_t port,
                              const std::string& host) {
    Bytes datagram;
    if (!inner_ || !EncodeDatagram(header, body, &datagram)) return false;
    const int sent = inner_->SendTo(datagram.data(), datagram.size(), port, host);
    return sent == static_cast<int>(datagram.size());
}

bool CZCPSocket::RecvDatagram(ZcpHeader* header, Bytes* body, std::string* address,
                              uint16_t* port) {
    if (!inner_) return false;
    uint8_t buffer[kMaxDatagram];
    const int received = inner_->RecvFrom(buffer, sizeof(buffer), address, port);
    // Nothing received, or an error, fails before decoding is tried.
    return received > 0 && DecodeDatagram(buffer, static_cast<size_t>(received), header, body);
}

bool CZCPSocket::RecvDatagram(ZcpHeader* header, Bytes* body, uint32_t* address, uint16_t* port) {
    if (!inner_) return false;
    uint8_t buffer[kMaxDatagram];
    const int received = inner_->RecvFromAddr(buffer, sizeof(buffer), address, port);
    return received > 0 && DecodeDatagram(buffer, static_cast<size_t>(received), header, body);
}

int CZCPSocket::SendRaw(const void* data, size_t count) {
    return inner_ ? inner_->Send(data, count) : 0;
}

int CZCPSocket::RecvRaw(void* buffer, size_t size) {
    return inner_ ? inner_->Recv(buffer, size) : 0;
}

bool CZCPSocket::Drain() {
    if (!inner_) return false;
    const int saved = inner_->GetRecvTimeout();
    // The saved receive timeout is put back after the loop, whatever Recv returned last.
    inner_->SetRecvTimeout(0);
    uint8_t chunk[kMaxDatagram];
    while (inner_->Recv(chunk, sizeof(chunk)) > 0) {
    }
    inner_->SetRecvTimeout(saved);
    // True whenever an inner socket exists, however much was discarded.
    return true;
}

uint32_t CZCPSocket::NextSeq() {
    uint32_t seq = seq_.fetch_add(1) + 1;
    // fetch_add returns the old value, so +1 is the new one; at the wrap, 0xFFFFFFFF + 1 = 0, and
    // the second fetch_add hands out 1 instead.
    if (seq == 0) seq = seq_.fetch_add(1) + 1;
    return seq;
}

}  // namespace comm
