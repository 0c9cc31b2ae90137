// The other process of the shared-memory transport tests. One role per run, chosen by the first
// argument; each prints one line when it is ready (or why it is not) and ends by itself after
// the given number of seconds at the latest, so a failed test never leaves it behind for long.
//
//   host   SYSTEM SECONDS               hosts the system; "started" or "refused"
//   echo   SYSTEM PORT SECONDS          listens and echoes every request as its reply
//   client SYSTEM PORT SECONDS          connects and sits there; "connected"
//   source SYSTEM PORT BYTES BUFFER     connects with that channel buffer, sends BYTES pattern
//                                       bytes (see PatternByte), closes; "sent"
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "comm/mem_socket.h"
#include "comm/mem_socket_system.h"
#include "comm/zcp_socket.h"
#include "comm/zcp_transfer.h"
#include "tests/comm/mem_test_support.h"

namespace {

using comm::CZCPSocket;

void Say(const char* line) {
    std::printf("%s\n", line);
    std::fflush(stdout);
}

int Host(const std::string& system, unsigned seconds) {
    comm::CMemSocketSystem host;
    if (!host.Start(system, false)) {
        Say("refused");
        return 3;
    }
    Say("started");
    ::sleep(seconds);
    host.Stop();
    return 0;
}

std::unique_ptr<CZCPSocket> Listener(uint16_t port) {
    auto listener = std::make_unique<CZCPSocket>();
    if (!listener->Create(CZCPSocket::kKindSharedMemory, comm::kSocketStream) ||
        !listener->Bind(port, 0) || !listener->Listen(5))
        return nullptr;
    return listener;
}

int Echo(uint16_t port) {
    std::unique_ptr<CZCPSocket> listener = Listener(port);
    if (!listener) {
        Say("no listener");
        return 2;
    }
    Say("listening");
    std::list<comm::CZCPTransfer> transfers;
    while (std::unique_ptr<CZCPSocket> accepted = listener->Accept()) {
        comm::CZCPTransfer& transfer = transfers.emplace_back();
        transfer.SetRecvCallback([](comm::CZCPTransfer& self,
                                    std::unique_ptr<comm::ZcpHeader>& header, comm::Bytes& body,
                                    int) {
            if (header->IsRequest()) self.SendReply(*header, body);
            return 0;
        });
        transfer.Attach(std::move(accepted));
    }
    return 0;
}

std::unique_ptr<comm::CMemSocket> Connected(uint16_t port, uint32_t buffer) {
    auto socket = std::make_unique<comm::CMemSocket>();
    if (!socket->SetOption(comm::CMemSocket::kBufferOption, &buffer, sizeof buffer, 0) ||
        !socket->Create(comm::kSocketStream) || !socket->ConnectW("", port))
        return nullptr;
    return socket;
}

int Client(uint16_t port) {
    std::unique_ptr<comm::CMemSocket> socket = Connected(port, 0);
    if (!socket) {
        Say("not connected");
        return 2;
    }
    Say("connected");
    ::pause();
    return 0;
}

int Source(uint16_t port, size_t bytes, uint32_t buffer) {
    std::unique_ptr<comm::CMemSocket> socket = Connected(port, buffer);
    if (!socket) {
        Say("not connected");
        return 2;
    }
    std::vector<uint8_t> chunk(50000);
    for (size_t offset = 0; offset < bytes;) {
        const size_t count = std::min(chunk.size(), bytes - offset);
        for (size_t i = 0; i < count; ++i)
            chunk[i] = mem_test::PatternByte(offset + i);
        if (!socket->SendAll(chunk.data(), count)) {
            Say("send failed");
            return 4;
        }
        offset += count;
    }
    socket->Close();
    Say("sent");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() < 3) return 64;
    const std::string& role = args[0];
    comm::EnableSharedMemorySockets();
    comm::SetDefaultSystemName(args[1]);
    const auto number = [&](size_t index) {
        return std::strtoull(args.at(index).c_str(), nullptr, 10);
    };
    if (role == "host") {
        ::alarm(static_cast<unsigned>(number(2)) + 10);
        return Host(args[1], static_cast<unsigned>(number(2)));
    }
    if (args.size() < 4) return 64;
    const auto port = static_cast<uint16_t>(number(2));
    if (role == "source" && args.size() >= 5) {
        ::alarm(60);
        return Source(port, number(3), static_cast<uint32_t>(number(4)));
    }
    // Ends these two however they are blocked.
    ::alarm(static_cast<unsigned>(number(3)));
    if (role == "echo") return Echo(port);
    if (role == "client") return Client(port);
    return 64;
}
