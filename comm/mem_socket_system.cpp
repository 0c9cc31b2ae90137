#include "comm/mem_socket_system.h"

#include <functional>
#include <set>

#include "comm/file_mapping.h"
#include "comm/mem_socket.h"
#include "comm/mem_transport.h"
#include "platform/clock.h"
#include "server/runtime/thread.h"

namespace comm {

using mem::Message;
using mem::SocketInfo;
using mem::SocketTable;
using platform::NamedMutex;
using platform::NamedOpenMode;

namespace {

constexpr uint32_t kReapIntervalMs = 5000;
constexpr uint32_t kDataIntervalMs = 3000;
constexpr uint32_t kRequestWaitMs = 1000;
constexpr uint32_t kMainStartMs = 60000;
constexpr uint32_t kReopenPauseMs = 100;
constexpr int kChannelAttempts = 100;
// Answers go to sockets that are waiting for them; a socket that does not read its channel must
// not hold up everybody else's requests for long.
constexpr uint32_t kPostTimeoutMs = 1000;
// One slow receiver only delays its own datagrams until the next pass.
constexpr uint32_t kDeliveryTimeoutMs = 100;
// A wait finds a dead holder's mutex abandoned by its deadline at the latest; the rest is for a
// host that is just letting go of it while it stops.
constexpr uint32_t kHostProbeMs = 500;

Message Reply(uint32_t command, const SocketInfo& socket) {
    Message message;
    message.command = command;
    message.socketId = socket.id;
    message.peerId = socket.peerId;
    message.token = socket.token;
    message.address = socket.address;
    message.port = socket.port;
    message.bufferSize = socket.bufferSize;
    message.threadId = socket.threadId;
    return message;
}

}  // namespace

class CMemSocketSystem::Worker final : public CThread {
public:
    using Body = std::function<void(Worker&)>;
    explicit Worker(Body body) : body_(std::move(body)) {}
    ~Worker() override { Stop(); }

    // True when the thread is asked to stop within the time-out.
    bool StopRequested(uint32_t waitMs) { return WaitForStop(waitMs); }

protected:
    int Run() override {
        body_(*this);
        return 0;
    }

private:
    Body body_;
};

CMemSocketSystem::CMemSocketSystem() = default;

CMemSocketSystem::~CMemSocketSystem() { Stop(); }

bool CMemSocketSystem::Start(const std::string& name, bool localNames) {
    Stop();
    if (name.size() > mem::kMaxSystemNameLength) return false;
    system_ = {name, localNames};
    if (!NoOtherHost() || !CreateSharedObjects() || !StartThreads()) {
        Stop();
        return false;
    }
    SetDefaultSystemName(name, localNames);
    return true;
}

// A running host holds the alive mutex. Finding that out before anything else keeps a refused
// start from disturbing the running system's objects, and keeps the refusal quick.
bool CMemSocketSystem::NoOtherHost() {
    alive_ = NamedMutex::Open(mem::MutexName(system_, mem::kKindAliveMutex, 0),
                              NamedOpenMode::CreateOrOpen);
    if (!alive_ || alive_->Wait(kHostProbeMs).index != 0) return false;
    alive_->Release();
    return true;
}

bool CMemSocketSystem::CreateSharedObjects() {
    area_ = CFileMapping::Create(mem::BaseName(system_, mem::kKindSystem, 0), mem::kSystemAreaSize,
                                 0, true);
    if (!area_ || area_->UserSize() < mem::kSystemAreaUsed) return false;
    mem::InitSystemArea(area_->UserArea());
    systemMutex_ =
        NamedMutex::Open(mem::MutexName(system_, mem::kKindSystem, 0), NamedOpenMode::CreateOrOpen);
    systemEvent_ = platform::NamedEvent::Open(mem::EventName(system_, mem::kKindSystem, 0),
                                              NamedOpenMode::CreateOrOpen,
                                              platform::NamedEvent::Reset::Auto, false);
    uint32_t status = 0;
    requests_ = CMemTransport::Create(system_, 0, mem::kRequestRingSize, true, &status);
    return systemMutex_ && systemEvent_ && requests_;
}

// Registrations wait for the system mutex, so none can start before all three threads run.
bool CMemSocketSystem::StartThreads() {
    if (systemMutex_->Wait(mem::kAnswerTimeoutMs).index != 0) return false;
    {
        std::lock_guard lock(tableMutex_);
        table_ = std::make_unique<SocketTable>(platform::TickCount32());
    }
    mainReady_.ResetEvent();
    main_ = std::make_unique<Worker>([this](Worker& self) { MainLoop(self); });
    bool started = main_->Start() && mainReady_.Wait(kMainStartMs) && holdsAlive_;
    if (started) {
        requestThread_ = std::make_unique<Worker>([this](Worker& self) { RequestLoop(self); });
        dataThread_ = std::make_unique<Worker>([this](Worker& self) { DataLoop(self); });
        started = requestThread_->Start() && dataThread_->Start();
    }
    systemMutex_->Release();
    return started;
}

void CMemSocketSystem::Stop() {
    if (requests_) requests_->Close();  // wakes the request thread; clients' requests now fail
    requestThread_.reset();
    dataThread_.reset();
    main_.reset();  // last: it lets go of the alive mutex
    {
        std::lock_guard lock(tableMutex_);
        table_.reset();
    }
    {
        std::lock_guard lock(queueMutex_);
        queue_.clear();
    }
    requests_.reset();
    systemEvent_.reset();
    systemMutex_.reset();
    area_.reset();
    alive_.reset();
    holdsAlive_ = false;
}

bool CMemSocketSystem::IsRunning() const { return main_ && main_->IsAlive() && holdsAlive_; }

std::vector<SocketInfo> CMemSocketSystem::Sockets() const {
    std::lock_guard lock(tableMutex_);
    return table_ ? table_->Snapshot() : std::vector<SocketInfo>{};
}

void CMemSocketSystem::MainLoop(Worker& self) {
    holdsAlive_ = alive_->Wait(mem::kAnswerTimeoutMs).index == 0;
    mainReady_.Set();
    if (!holdsAlive_) return;
    while (!self.StopRequested(kReapIntervalMs))
        Reap();
    alive_->Release();
}

// A socket is gone when its channel's objects no longer exist (its owner has closed them or has
// died) or when its owner process has ended: peers keep a connected socket's channel open while
// they write to it, so only the owner's end tells about those.
void CMemSocketSystem::Reap() {
    std::vector<uint32_t> dead;
    {
        std::lock_guard lock(tableMutex_);
        for (uint32_t id : table_->Ids()) {
            const SocketTable::Row* row = table_->Find(id);
            if ((row->owner && row->owner->Exited()) || !CMemTransport::Exists(system_, id))
                dead.push_back(id);
        }
    }
    for (uint32_t id : dead)
        Close(id);
}

void CMemSocketSystem::Close(uint32_t socketId) {
    std::vector<SocketTable::Row> removed;
    {
        std::lock_guard lock(tableMutex_);
        removed = table_->RemoveWithPeers(socketId);
    }
    for (const SocketTable::Row& row : removed)
        CMemTransport::SignalClose(system_, row.info.id);
}

void CMemSocketSystem::RequestLoop(Worker& self) {
    std::unique_ptr<CMemTransport> channel;
    while (!self.StopRequested(0)) {
        uint32_t status = mem::kStatusOk;
        if (!channel) channel = CMemTransport::Open(system_, 0, &status);
        Message request;
        Bytes data;
        if (channel && channel->ReadMessage(&request, &data, kRequestWaitMs)) {
            Handle(request, data);
        } else if (!channel || channel->Status() != mem::kStatusTimeout) {
            // A forged message closes this endpoint; a fresh one carries on with the next.
            channel.reset();
            self.StopRequested(kReopenPauseMs);
        }
    }
}

void CMemSocketSystem::Handle(const Message& request, Bytes& data) {
    switch (request.command) {
        case mem::kRegister:
            return Register(request);
        case mem::kBind:
            return Bind(request);
        case mem::kListen:
            return Listen(request);
        case mem::kConnect:
            return Connect(request);
        case mem::kAccept:
            return Accept(request);
        case mem::kClose:
            return CloseSocket(request);
        case mem::kStreamData:
            return StreamData(request, data);
        case mem::kDatagram:
            return Datagram(request, data);
        default:
            return;  // not a request (or from a newer peer): nothing to answer
    }
}

std::shared_ptr<CMemTransport> CMemSocketSystem::CreateChannel(uint32_t size, uint32_t* id) {
    for (int attempt = 0; attempt < kChannelAttempts; ++attempt) {
        {
            std::lock_guard lock(tableMutex_);
            *id = table_->NextId();
        }
        uint32_t status = 0;
        // An id whose channel still exists (held by a process of an earlier system) is skipped.
        if (auto channel = CMemTransport::Create(system_, *id, size, false, &status))
            return channel;
    }
    *id = 0;
    return nullptr;
}

void CMemSocketSystem::Register(const Message& request) {
    uint32_t id = 0;
    const uint32_t type = request.port;
    if (type == kSocketStream || type == kSocketDatagram) {
        const uint32_t size = mem::ClampBufferSize(request.bufferSize);
        if (std::shared_ptr<CMemTransport> channel = CreateChannel(size, &id)) {
            SocketInfo info;
            info.id = id;
            info.type = type;
            info.token = request.token;
            info.processId = request.address;
            info.threadId = request.threadId;
            info.bufferSize = size;
            auto owner = std::make_shared<mem::OwnerProcess>(static_cast<pid_t>(request.address));
            std::lock_guard lock(tableMutex_);
            table_->Add({info, std::move(channel), std::move(owner)});
        }
    }
    mem::PutRegistration(area_->UserArea(), {id, request.token, request.address});
    systemEvent_->Set();
}

bool CMemSocketSystem::Post(uint32_t socketId, std::shared_ptr<CMemTransport> endpoint,
                            const Message& message) {
    uint32_t status = 0;
    if (!endpoint) endpoint = CMemTransport::Open(system_, socketId, &status);
    return endpoint && endpoint->WriteMessage(message, nullptr, kPostTimeoutMs);
}

void CMemSocketSystem::Bind(const Message& request) {
    SocketInfo socket;
    bool bound = false;
    std::shared_ptr<CMemTransport> endpoint;
    {
        std::lock_guard lock(tableMutex_);
        SocketTable::Row* row = table_->Find(request.socketId, request.token);
        // Unknown senders get no answer: their socket id may name another process's channel.
        if (row == nullptr) return;
        bound = !row->info.bound && table_->Bind(*row, request.address, request.Port());
        socket = row->info;
        // From its first bind on, the socket's channel lives exactly as long as its owner keeps
        // it open, which is how the main thread notices when the owner goes away.
        endpoint = std::move(row->systemEnd);
    }
    Post(socket.id, endpoint,
         Reply(bound ? mem::Answer(mem::kBind) : mem::ErrorAnswer(mem::kBind), socket));
}

void CMemSocketSystem::Listen(const Message& request) {
    SocketInfo socket;
    bool listening = false;
    {
        std::lock_guard lock(tableMutex_);
        SocketTable::Row* row = table_->Find(request.socketId, request.token);
        if (row == nullptr) return;
        SocketInfo& info = row->info;
        listening = info.type == kSocketStream && info.bound &&
                    info.state == mem::kStateRegistered && info.peerId == 0;
        if (listening) info.state = mem::kStateListening;
        socket = info;
    }
    Post(socket.id, nullptr,
         Reply(listening ? mem::Answer(mem::kListen) : mem::ErrorAnswer(mem::kListen), socket));
}

// The connecting socket is answered before the listener hears of the connection: the accepting
// side may send at once, and its bytes must land behind that answer in the connecting socket's
// ring. Until the accept, the server side's channel holds what the connecting side sends, as a
// stream socket's queue does.
void CMemSocketSystem::Connect(const Message& request) {
    SocketInfo client;
    SocketInfo listener;
    std::shared_ptr<mem::OwnerProcess> listenerOwner;
    {
        std::lock_guard lock(tableMutex_);
        SocketTable::Row* row = table_->Find(request.socketId, request.token);
        if (row == nullptr) return;
        client = row->info;
        const bool idle = client.type == kSocketStream && client.bound &&
                          client.state == mem::kStateRegistered && client.peerId == 0;
        const SocketTable::Row* found =
            idle ? table_->FindListener(request.address, request.Port()) : nullptr;
        if (found != nullptr) {
            listener = found->info;
            listenerOwner = found->owner;
        }
    }
    SocketInfo server;
    std::shared_ptr<CMemTransport> channel;
    if (listener.id != 0) channel = CreateChannel(client.bufferSize, &server.id);
    if (!channel) {
        Post(client.id, nullptr, Reply(mem::ErrorAnswer(mem::kConnect), client));
        return;
    }
    // The listener's process accepts, so it owns the new socket.
    server.type = kSocketStream;
    server.token = platform::TickCount32();
    server.processId = listener.processId;
    server.threadId = listener.threadId;
    server.address = listener.address;
    server.port = listener.port;
    server.peerId = client.id;
    server.peerAddress = client.address;
    server.peerPort = client.port;
    server.bufferSize = client.bufferSize;
    server.listenerId = listener.id;
    {
        std::lock_guard lock(tableMutex_);
        SocketTable::Row* row = table_->Find(client.id, client.token);
        if (row == nullptr) return;  // closed meanwhile; the new channel goes with `channel`
        row->info.state = mem::kStateConnected;
        row->info.peerId = server.id;
        row->info.peerAddress = server.address;
        row->info.peerPort = server.port;
        client = row->info;
        table_->Add({server, channel, listenerOwner});
    }
    // The event tells the accepting side the new socket and who is connecting.
    Message event = Reply(mem::Answer(mem::kAccept), server);
    event.address = client.address;
    event.port = client.port;
    if (!Post(client.id, nullptr, Reply(mem::Answer(mem::kConnect), client)) ||
        !Post(listener.id, nullptr, event))
        Close(server.id);
}

void CMemSocketSystem::Accept(const Message& request) {
    std::shared_ptr<CMemTransport> endpoint;  // let go of after the lock
    std::lock_guard lock(tableMutex_);
    SocketTable::Row* row = table_->Find(request.socketId, request.token);
    if (row == nullptr || row->info.state != mem::kStateRegistered ||
        row->info.peerId != request.peerId)
        return;
    row->info.state = mem::kStateConnected;
    row->info.threadId = request.threadId;
    row->info.listenerId = 0;
    // From now on the channel lives as long as the accepting process keeps it open.
    endpoint = std::move(row->systemEnd);
}

void CMemSocketSystem::CloseSocket(const Message& request) {
    {
        std::lock_guard lock(tableMutex_);
        if (table_->Find(request.socketId, request.token) == nullptr) return;
    }
    Close(request.socketId);
}

void CMemSocketSystem::StreamData(const Message& request, Bytes& data) {
    Delivery delivery;
    {
        std::lock_guard lock(tableMutex_);
        const SocketTable::Row* row = table_->Find(request.socketId, request.token);
        if (row == nullptr || row->info.state != mem::kStateConnected ||
            row->info.peerId != request.peerId)
            return;
        delivery.destination = row->info.peerId;
    }
    delivery.raw = true;
    delivery.data = std::move(data);
    Enqueue(std::move(delivery));
}

void CMemSocketSystem::Datagram(const Message& request, Bytes& data) {
    if (data.size() > mem::kMaxDatagramSize) return;
    Delivery delivery;
    {
        std::lock_guard lock(tableMutex_);
        const SocketTable::Row* sender = table_->Find(request.socketId, request.token);
        if (sender == nullptr || sender->info.state != mem::kStateBoundDatagram) return;
        const SocketTable::Row* receiver =
            table_->FindDatagramReceiver(request.address, request.Port());
        if (receiver == nullptr) return;  // like UDP: nobody there, nothing delivered
        delivery.destination = receiver->info.id;
        delivery.message.command = mem::Answer(mem::kDatagram);
        delivery.message.socketId = receiver->info.id;
        delivery.message.peerId = sender->info.id;
        delivery.message.address = sender->info.address;
        delivery.message.port = sender->info.port;
        delivery.message.length = static_cast<uint32_t>(data.size());
    }
    delivery.data = std::move(data);
    Enqueue(std::move(delivery));
}

void CMemSocketSystem::Enqueue(Delivery delivery) {
    {
        std::lock_guard lock(queueMutex_);
        queue_.push_back(std::move(delivery));
    }
    queued_.Set();
}

void CMemSocketSystem::DataLoop(Worker& self) {
    for (;;) {
        if (platform::WaitAny({&self.StopEvent(), &queued_}, kDataIntervalMs) == 0) return;
        std::deque<Delivery> pending;
        {
            std::lock_guard lock(queueMutex_);
            pending.swap(queue_);
        }
        std::set<uint32_t> skipped;
        std::deque<Delivery> kept;
        for (Delivery& delivery : pending) {
            bool timedOut = false;
            if (!skipped.contains(delivery.destination) && Deliver(delivery, &timedOut)) continue;
            if (timedOut) skipped.insert(delivery.destination);
            kept.push_back(std::move(delivery));
        }
        // What is left goes back before anything queued meanwhile, keeping each destination's
        // order.
        std::lock_guard lock(queueMutex_);
        queue_.insert(queue_.begin(), std::make_move_iterator(kept.begin()),
                      std::make_move_iterator(kept.end()));
    }
}

// True when the delivery is finished: written whole, or dropped because its destination no
// longer exists or failed. A time-out keeps it (and what it has left to write) for later.
bool CMemSocketSystem::Deliver(Delivery& delivery, bool* timedOut) {
    uint32_t status = 0;
    const auto channel = CMemTransport::Open(system_, delivery.destination, &status);
    if (!channel) return true;
    if (!delivery.raw) {
        if (channel->WriteMessage(delivery.message, delivery.data.data(), kDeliveryTimeoutMs))
            return true;
        *timedOut = channel->Status() == mem::kStatusTimeout;
        return !*timedOut;
    }
    while (delivery.offset < delivery.data.size()) {
        const int written =
            channel->WriteRaw(delivery.data.data() + delivery.offset,
                              delivery.data.size() - delivery.offset, kDeliveryTimeoutMs);
        if (written <= 0) {
            *timedOut = written == 0;
            return !*timedOut;
        }
        delivery.offset += static_cast<size_t>(written);
    }
    return true;
}

}  // namespace comm
