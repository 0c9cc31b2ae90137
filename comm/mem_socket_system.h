// CMemSocketSystem: hosts one named shared-memory socket system, in which any process on the
// machine can register sockets, bind, listen, connect and exchange data. It owns the system area,
// the request channel (channel 0) and three threads:
//   main thread     holds the alive mutex for the system's whole life (a process that acquires
//                   it knows the system is gone) and every 5 s reaps sockets whose owner is gone;
//   request thread  answers the requests arriving on channel 0;
//   data thread     delivers queued datagrams and stream data to their destination channels.
// One lock guards the socket table, a second the delivery queue. A second host of the same name,
// in any process, fails to start because it cannot take the alive mutex.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "comm/mem_protocol.h"
#include "comm/mem_socket_table.h"
#include "comm/zcp_frame.h"
#include "platform/named/named_objects.h"
#include "platform/sync.h"

namespace comm {

class CFileMapping;
class CMemTransport;

class CMemSocketSystem {
public:
    CMemSocketSystem();
    ~CMemSocketSystem();
    CMemSocketSystem(const CMemSocketSystem&) = delete;
    CMemSocketSystem& operator=(const CMemSocketSystem&) = delete;

    // Stops any system this object hosted, then hosts `name` (at most 31 characters). On success
    // the name also becomes the process's default system for new sockets.
    bool Start(const std::string& name, bool localNames);
    // Ends the threads, closes channel 0 (every client's next request fails) and forgets every
    // socket and queued delivery.
    void Stop();
    bool IsRunning() const;

    // The socket table as it is now (for diagnostics and tests).
    std::vector<mem::SocketInfo> Sockets() const;

private:
    class Worker;
    struct Delivery {
        uint32_t destination = 0;
        bool raw = false;      // stream bytes rather than a message
        mem::Message message;  // for datagrams: the 0x800008 event
        Bytes data;
        size_t offset = 0;  // stream bytes already written
    };

    bool NoOtherHost();
    bool CreateSharedObjects();
    bool StartThreads();

    void MainLoop(Worker& self);
    void Reap();
    void RequestLoop(Worker& self);
    void Handle(const mem::Message& request, Bytes& data);
    void Register(const mem::Message& request);
    void Bind(const mem::Message& request);
    void Listen(const mem::Message& request);
    void Connect(const mem::Message& request);
    void Accept(const mem::Message& request);
    void CloseSocket(const mem::Message& request);
    void StreamData(const mem::Message& request, Bytes& data);
    void Datagram(const mem::Message& request, Bytes& data);
    void DataLoop(Worker& self);
    // A new channel under the next free socket id, trying successive ids; null after 100 tries.
    std::shared_ptr<CMemTransport> CreateChannel(uint32_t size, uint32_t* id);
    bool Deliver(Delivery& delivery, bool* timedOut);

    // Writes an answer or event to a socket's channel, through the system's own endpoint when it
    // still holds one.
    bool Post(uint32_t socketId, std::shared_ptr<CMemTransport> endpoint,
              const mem::Message& message);
    // Drops the socket and its peers from the table and tells their channels they are closed.
    void Close(uint32_t socketId);
    void Enqueue(Delivery delivery);

    mem::SystemId system_;
    std::unique_ptr<platform::NamedMutex> alive_;  // owned by the main thread while it runs
    std::unique_ptr<CFileMapping> area_;
    std::unique_ptr<platform::NamedMutex> systemMutex_;
    std::unique_ptr<platform::NamedEvent> systemEvent_;
    std::unique_ptr<CMemTransport> requests_;  // channel 0, created by Start
    std::unique_ptr<Worker> main_;
    std::unique_ptr<Worker> requestThread_;
    std::unique_ptr<Worker> dataThread_;
    platform::Event mainReady_{platform::Event::Reset::Manual};
    std::atomic<bool> holdsAlive_{false};

    mutable std::mutex tableMutex_;
    std::unique_ptr<mem::SocketTable> table_;

    std::mutex queueMutex_;
    std::deque<Delivery> queue_;
    platform::Event queued_{platform::Event::Reset::Auto};
};

}  // namespace comm
