/*
 * Implements a socket whose endpoint lives in a shared-memory socket system. Control steps
 * (register, bind, listen, connect, accept, close) travel as messages on the system's request
 * channel, and answers come back on the socket's own channel, except registration, whose result is
 * read from the system area. Stream data is written raw into the peer's channel and read raw from
 * the socket's own. Create must come before everything else; a stream socket must bind before
 * Listen, while ConnectW binds it itself if needed. Each operation copies what it needs under
 * mutex_, makes the blocking transport call without the lock, then rechecks id and state before
 * committing, so a concurrent Close always wins.
 */
#include "comm/mem_socket.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "comm/file_mapping.h"
#include "comm/mem_transport.h"
#include "comm/zcp_socket.h"
#include "platform/clock.h"
#include "platform/named/named_objects.h"
#include "platform/thread_id.h"

namespace comm {

using mem::Message;

namespace {

std::mutex defaultSystemMutex;
// A function-local static, so the slot exists on first use whatever the order of static
// initialisation; it is read and written only under defaultSystemMutex.
mem::SystemId& DefaultSystemSlot() {
    static mem::SystemId system;
    return system;
}

// The socket layer's negative "no time-out" is the transport's unlimited wait.
uint32_t WaitLimit(int milliseconds) {
    // For example, -1 becomes kInfinite, 0 stays a zero wait, and 250 becomes 250.
    return milliseconds < 0 ? CMemTransport::kInfinite : static_cast<uint32_t>(milliseconds);
}

// The system's objects a registration uses, opened only for its duration.
struct RegistrationObjects {
    std::unique_ptr<CFileMapping> area;
    std::unique_ptr<platform::NamedMutex> mutex;
    std::unique_ptr<platform::NamedEvent> done;

    // OpenOnly means a registration never creates the system's mutex or event: when no host runs,
    // the member stays null instead of becoming a new, unserved object.
    explicit RegistrationObjects(const mem::SystemId& system)
        : area(CFileMapping::Open(mem::BaseName(system, mem::kKindSystem, 0))),
          mutex(platform::NamedMutex::Open(mem::MutexName(system, mem::kKindSystem, 0),
                                           platform::NamedOpenMode::OpenOnly)),
          done(platform::NamedEvent::Open(mem::EventName(system, mem::kKindSystem, 0),
                                          platform::NamedOpenMode::OpenOnly,
                                          platform::NamedEvent::Reset::Auto, false)) {}

    // The area must be large enough and pass IsSystemArea before GetRegistration may read it.
    bool Usable() const {
        return area && area->UserSize() >= mem::kSystemAreaUsed &&
               mem::IsSystemArea(area->UserArea()) && mutex && done;
    }
};

}  // namespace

void SetDefaultSystemName(const std::string& name, bool localNames) {
    std::lock_guard lock(defaultSystemMutex);
    // Only later registrations see the new name; a registered socket keeps the system_ it joined.
    DefaultSystemSlot() = {name, localNames};
}

mem::SystemId DefaultSystem() {
    std::lock_guard lock(defaultSystemMutex);
    return DefaultSystemSlot();
}

void EnableSharedMemorySockets() {
    // Each socket the factory builds starts closed and registers only on Create.
    CZCPSocket::SetSharedMemoryFactory([] { return std::make_unique<CMemSocket>(); });
}

// Closing here tells the system the id is gone and wakes any thread still blocked on the channels.
CMemSocket::~CMemSocket() { Close(); }

// Returns copies of the shared pointers, so a caller keeps its channels alive even after a
// concurrent Close empties channels_.
CMemSocket::Channels CMemSocket::CurrentChannels() const {
    std::lock_guard lock(mutex_);
    return channels_;
}

// Stores the transport's status and passes the flag through, so failure paths can return in one
// statement.
bool CMemSocket::Record(const CMemTransport* transport, bool succeeded) {
    status_ = transport->Status();
    return succeeded;
}

// The caller holds mutex_.
Message CMemSocket::Request(uint32_t code) const {
    // Fills the socket's identity; bind, connect and datagram callers then overwrite address and
    // port with their target.
    Message request;
    request.command = code;
    request.socketId = id_;
    request.token = token_;
    request.address = address_;
    request.port = port_;
    request.threadId = platform::CurrentThreadId();
    return request;
}

int CMemSocket::State() const {
    std::lock_guard lock(mutex_);
    return state_;
}

bool CMemSocket::Create(int type) {
    // Dropping any earlier registration first means a re-Create never leaks an id in the system.
    Close();
    if (type != kSocketStream && type != kSocketDatagram) return false;
    return Register(type);
}

bool CMemSocket::Register(int type) {
    // A snapshot: a later SetDefaultSystemName does not move this registration.
    const mem::SystemId system = DefaultSystem();
    uint32_t status = mem::kStatusOk;
    std::shared_ptr<CMemTransport> requests = CMemTransport::Open(system, 0, &status);
    status_ = status;
    if (!requests) return false;
    RegistrationObjects objects(system);
    if (!objects.Usable()) {
        status_ = mem::kStatusClosed;
        return false;
    }
    Message request;
    request.command = mem::kRegister;
    // Registration reuses the message fields: address carries the process id, port the socket
    // type, and the tick count serves as a token that the answer must echo.
    request.address = static_cast<uint32_t>(::getpid());
    request.port = static_cast<uint32_t>(type);
    request.token = platform::TickCount32();
    request.threadId = platform::CurrentThreadId();
    {
        std::lock_guard lock(mutex_);
        // The buffer size option is only consulted here, so it must be set before Create.
        request.bufferSize = bufferOption_;
    }
    // Holding the system mutex makes this the only registration in flight, so the result in the
    // system area is ours; the event is reset first in case a result nobody waited for set it.
    if (!requests->Await(*objects.mutex, mem::kAnswerTimeoutMs))
        return Record(requests.get(), false);
    objects.done->ResetEvent();
    const bool answered = requests->WriteMessage(request, nullptr, mem::kAnswerTimeoutMs) &&
                          requests->Await(*objects.done, mem::kAnswerTimeoutMs);
    // The area is read while the system mutex is still held, before another registration can
    // overwrite it.
    const mem::Registration result =
        answered ? mem::GetRegistration(objects.area->UserArea()) : mem::Registration{};
    // Released on every path after the wait, so a failed registration never blocks later ones.
    objects.mutex->Release();
    if (!answered) return Record(requests.get(), false);
    // An id of 0 means the system refused; a token or process id that differs means the area holds
    // another registration's result.
    if (result.socketId == 0 || result.token != request.token ||
        result.processId != request.address) {
        status_ = mem::kStatusCannotCreate;
        return false;
    }
    std::shared_ptr<CMemTransport> own = CMemTransport::Open(system, result.socketId, &status);
    status_ = status;
    std::lock_guard lock(mutex_);
    system_ = system;
    type_ = type;
    id_ = result.socketId;
    token_ = request.token;
    channels_ = {requests, own, nullptr};
    // Without its channel the socket is still registered, and Close tells the system so.
    state_ = own ? kStateRegistered : kStateClosed;
    // With an own channel missing, state is closed but id_ is set, so the next Close still sends
    // kClose.
    return own != nullptr;
}

bool CMemSocket::Exchange(const Message& request, uint32_t answer, Message* reply) {
    const Channels channels = CurrentChannels();
    if (!channels.requests || !channels.own) {
        status_ = mem::kStatusClosed;
        return false;
    }
    if (!channels.requests->WriteMessage(request, nullptr, mem::kAnswerTimeoutMs))
        return Record(channels.requests.get(), false);
    Bytes unused;
    if (!channels.own->ReadMessage(reply, &unused, mem::kAnswerTimeoutMs))
        return Record(channels.own.get(), false);
    status_ = mem::kStatusOk;
    // A reply with the error answer or another socket's id returns false although status_ reads
    // Ok.
    return reply->command == answer && reply->socketId == request.socketId;
}

bool CMemSocket::BindW(uint16_t port, const std::string& address) {
    const std::optional<uint32_t> parsed = mem::ParseAddress(address);
    // Unparsable text fails without contacting the system.
    return parsed && BindTo(*parsed, port);
}

bool CMemSocket::BindTo(uint32_t address, uint16_t port) {
    Message request;
    {
        std::lock_guard lock(mutex_);
        // A socket binds at most once, and only while registered.
        if (state_ != kStateRegistered || bound_) return false;
        request = Request(mem::kBind);
    }
    request.address = address;
    request.port = port;
    Message reply;
    if (!Exchange(request, mem::Answer(mem::kBind), &reply)) return false;
    std::lock_guard lock(mutex_);
    // Catches a Close, or a Close followed by a new Create, that happened while the exchange ran.
    if (id_ != request.socketId || state_ != kStateRegistered) return false;  // closed meanwhile
    bound_ = true;
    // The socket's name is taken from the answer, not from the request.
    address_ = reply.address;
    port_ = reply.Port();
    // A stream socket stays registered, ready for Listen or ConnectW.
    if (type_ == kSocketDatagram) state_ = kStateBoundDatagram;
    return true;
}

// The backlog is ignored.
bool CMemSocket::Listen(int /*backlog*/) {
    Message request;
    {
        std::lock_guard lock(mutex_);
        if (state_ != kStateRegistered || !bound_ || type_ != kSocketStream) return false;
        request = Request(mem::kListen);
    }
    Message reply;
    if (Exchange(request, mem::Answer(mem::kListen), &reply)) {
        std::lock_guard lock(mutex_);
        if (id_ != request.socketId) return false;
        state_ = kStateListening;
        return true;
    }
    // Any failed exchange, including a refusal by the system, closes the socket.
    Close();
    return false;
}

bool CMemSocket::ConnectW(const std::string& host, uint16_t port) {
    const std::optional<uint32_t> address = mem::ParseAddress(host);
    bool needsBind = false;
    {
        std::lock_guard lock(mutex_);
        if (!address || state_ != kStateRegistered || type_ != kSocketStream) return false;
        needsBind = !bound_;
    }
    // An unbound stream socket first binds to address 0, port 0.
    if (needsBind && !BindTo(0, 0)) return false;
    Message request;
    mem::SystemId system;
    {
        std::lock_guard lock(mutex_);
        // Rechecked because BindTo released the lock.
        if (state_ != kStateRegistered) return false;
        // Leaving the registered state makes a concurrent BindTo, Listen or ConnectW fail at once.
        state_ = kStateConnecting;
        request = Request(mem::kConnect);
        system = system_;
    }
    request.address = *address;
    request.port = port;
    Message reply;
    std::shared_ptr<CMemTransport> peer;
    if (Exchange(request, mem::Answer(mem::kConnect), &reply)) {
        uint32_t status = mem::kStatusOk;
        // The answer names the peer socket, whose channel this side writes to.
        peer = CMemTransport::Open(system, reply.peerId, &status);
        status_ = status;
    }
    if (peer) {
        std::lock_guard lock(mutex_);
        if (id_ == request.socketId && state_ == kStateConnecting) {
            peerId_ = reply.peerId;
            peerAddress_ = reply.address;
            peerPort_ = reply.Port();
            channels_.peer = std::move(peer);
            state_ = kStateConnected;
            return true;
        }
    }
    // Every failure path closes the socket, including a lost race with Close.
    Close();
    return false;
}

std::unique_ptr<CTSocket> CMemSocket::Accept() {
    Channels channels;
    {
        std::lock_guard lock(mutex_);
        if (state_ != kStateListening) return nullptr;
        channels = channels_;
    }
    for (;;) {
        Message event;
        Bytes unused;
        // Returns null only when the own channel fails, which is what Close on this listener
        // causes.
        if (!channels.own->ReadMessage(&event, &unused, CMemTransport::kInfinite)) {
            Record(channels.own.get(), false);
            return nullptr;
        }
        // Any other message on the listener's channel is consumed and dropped.
        if (event.command != mem::Answer(mem::kAccept)) continue;
        auto accepted = std::make_unique<CMemSocket>();
        if (accepted->AdoptAccepted(*this, event)) return accepted;
        // The connecting side gave up before the accept completed: wait for the next one.
    }
}

bool CMemSocket::AdoptAccepted(const CMemSocket& listener, const Message& event) {
    Channels channels;
    {
        std::lock_guard lock(listener.mutex_);
        system_ = listener.system_;
        address_ = listener.address_;
        port_ = listener.port_;
        // Shared: an endpoint serves any number of threads, and channel 0 fails for all of
        // them alike.
        channels.requests = listener.channels_.requests;
    }
    uint32_t status = mem::kStatusOk;
    // The peer's channel is opened only when the own channel opened, and status_ reports the last
    // open.
    channels.own = CMemTransport::Open(system_, event.socketId, &status);
    if (channels.own) channels.peer = CMemTransport::Open(system_, event.peerId, &status);
    status_ = status;
    Message request;
    {
        std::lock_guard lock(mutex_);
        type_ = kSocketStream;
        id_ = event.socketId;
        token_ = event.token;
        peerId_ = event.peerId;
        peerAddress_ = event.address;
        peerPort_ = event.Port();
        bufferOption_ = event.bufferSize;
        channels_ = channels;
        state_ = kStateRegistered;
        request = Request(mem::kAccept);
        // The system checks this peer id against its record before it marks the socket connected.
        request.peerId = peerId_;
    }
    // The connecting side was answered before this event was posted, so the connection is
    // complete; the system only needs to hear that its owner has taken it.
    if (channels.peer && channels.requests &&
        channels.requests->WriteMessage(request, nullptr, mem::kAnswerTimeoutMs)) {
        std::lock_guard lock(mutex_);
        state_ = kStateConnected;
        return true;
    }
    if (channels.requests) status_ = channels.requests->Status();
    // id_ is already set, so Close tells the system to drop the half-accepted socket.
    Close();
    return false;
}

void CMemSocket::Close() {
    Channels channels;
    Message request;
    bool registered = false;
    {
        std::lock_guard lock(mutex_);
        // A socket that never registered has nothing to tell the system.
        registered = id_ != 0;
        // Built before the fields are cleared, so it carries the old id and token.
        request = Request(mem::kClose);
        channels = std::move(channels_);
        channels_ = {};
        system_ = {};
        type_ = 0;
        state_ = kStateClosed;
        id_ = 0;
        token_ = 0;
        bound_ = false;
        address_ = 0;
        port_ = 0;
        peerId_ = 0;
        peerAddress_ = 0;
        peerPort_ = 0;
    }
    // Wakes whoever waits on either channel, in this process or the peer's, as a stream socket's
    // shutdown does; the peer still reads what was written before.
    if (channels.own) channels.own->Close();
    if (channels.peer) channels.peer->Close();
    // Sent after the local channels are closed; a second Close finds id_ 0 and sends nothing.
    if (registered && channels.requests)
        channels.requests->WriteMessage(request, nullptr, mem::kAnswerTimeoutMs);
}

bool CMemSocket::GetPeerName(std::string* address, uint16_t* port) {
    std::lock_guard lock(mutex_);
    if (state_ != kStateConnected) return false;
    if (address != nullptr) *address = mem::FormatAddress(peerAddress_);
    if (port != nullptr) *port = peerPort_;
    return true;
}

bool CMemSocket::GetSockName(std::string* address, uint16_t* port) {
    std::lock_guard lock(mutex_);
    // Works in any open state; before a bind the address and port are 0.
    if (state_ == kStateClosed) return false;
    if (address != nullptr) *address = mem::FormatAddress(address_);
    if (port != nullptr) *port = port_;
    return true;
}

int CMemSocket::GetHandle() const {
    std::lock_guard lock(mutex_);
    // A closed socket reports -1, matching the usual invalid-handle value.
    return id_ != 0 ? static_cast<int>(id_) : -1;
}

bool CMemSocket::GetOption(int option, void* value, uint32_t* length, int /*level*/) {
    // The caller's buffer must hold at least 4 bytes; on success *length is set to 4, so a buffer
    // of 8 reports 4.
    if (option != kBufferOption || value == nullptr || length == nullptr ||
        *length < sizeof(uint32_t))
        return false;
    std::lock_guard lock(mutex_);
    std::memcpy(value, &bufferOption_, sizeof bufferOption_);
    *length = sizeof bufferOption_;
    return true;
}

bool CMemSocket::SetOption(int option, const void* value, uint32_t length, int /*level*/) {
    if (option != kBufferOption || value == nullptr || length < sizeof(uint32_t)) return false;
    std::lock_guard lock(mutex_);
    // Only the first 4 bytes are read; the value applies to the next Create, and an accepted
    // socket takes its size from the accept event instead.
    std::memcpy(&bufferOption_, value, sizeof bufferOption_);
    return true;
}

int CMemSocket::Send(const void* data, size_t count) {
    std::shared_ptr<CMemTransport> peer;
    uint32_t limit = 0;
    {
        std::lock_guard lock(mutex_);
        if (state_ != kStateConnected) return -1;
        peer = channels_.peer;
        // A negative send time-out waits without limit.
        limit = WaitLimit(sendTimeoutMs_);
    }
    // WriteRaw's result is returned as it stands.
    const int sent = peer->WriteRaw(data, count, limit);
    status_ = peer->Status();
    return sent;
}

int CMemSocket::Recv(void* buffer, size_t size) {
    std::shared_ptr<CMemTransport> own;
    uint32_t limit = 0;
    {
        std::lock_guard lock(mutex_);
        if (state_ != kStateConnected) return -1;
        own = channels_.own;
        limit = WaitLimit(recvTimeoutMs_);
    }
    // Reads from the own channel, where the peer's writes land directly.
    const int received = own->ReadRaw(buffer, size, limit);
    status_ = own->Status();
    return received;
}

int CMemSocket::SendTo(const void* data, size_t count, uint16_t port, const std::string& host) {
    const std::optional<uint32_t> address = mem::ParseAddress(host);
    // Oversized or unparsable input returns 0 before the state is even checked.
    if (count > mem::kMaxDatagramSize || !address) return 0;
    Message request;
    std::shared_ptr<CMemTransport> requests;
    {
        std::lock_guard lock(mutex_);
        if (state_ != kStateBoundDatagram) return 0;
        request = Request(mem::kDatagram);
        requests = channels_.requests;
    }
    request.address = *address;
    request.port = port;
    request.length = static_cast<uint32_t>(count);
    const bool sent =
        requests->WriteMessage(request, static_cast<const uint8_t*>(data), mem::kAnswerTimeoutMs);
    status_ = requests->Status();
    // Success reports the whole count, since a datagram is never split.
    return sent ? static_cast<int>(count) : 0;
}

int CMemSocket::RecvFrom(void* buffer, size_t size, std::string* address, uint16_t* port) {
    std::shared_ptr<CMemTransport> own;
    uint32_t limit = 0;
    {
        std::lock_guard lock(mutex_);
        if (state_ != kStateBoundDatagram) return 0;
        own = channels_.own;
        limit = WaitLimit(recvTimeoutMs_);
    }
    Message event;
    Bytes data;
    const bool read = own->ReadMessage(&event, &data, limit);
    status_ = own->Status();
    // A non-datagram message is consumed and lost, and the call returns 0.
    if (!read || event.command != mem::Answer(mem::kDatagram)) return 0;
    // A datagram larger than the buffer is cut: with size 100 and 300 bytes received, 100 are
    // copied and 200 are dropped.
    const size_t copied = std::min(size, data.size());
    if (copied > 0) std::memcpy(buffer, data.data(), copied);
    if (address != nullptr) *address = mem::FormatAddress(event.address);
    if (port != nullptr) *port = event.Port();
    return static_cast<int>(copied);
}

}  // namespace comm
