// CASCMDisposal (stage 3200): the console's command set. Each request from a console connection
// is handled on a pool worker of the console queue: it reads or changes the connection
// parameters, the console login password and the active-polling settings, or reads the link
// state, the computer directory and the agents' connection list, and sends its reply itself.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <unordered_map>

#include "comm/zcp_frame.h"
#include "server/link/mardok_transfer.h"
#include "server/runtime/component.h"

class CAgentAndGroupData;
class CAgentCheck;
class CConfigData;
class CCycleThread;

class CASCMDisposal : public CComponent {
public:
    // Error codes of replies.
    static constexpr uint32_t kErrorNoSuchCommand = 0xF001;
    static constexpr uint32_t kErrorMalformed = 0xF002;
    static constexpr uint32_t kErrorNotApplied = 0xF004;

    static constexpr size_t kStatusRecordSize = 576;
    static constexpr size_t kConfigFixedSize = 528;

    using SendFn = std::function<void(uint32_t transferId, const comm::ZcpHeader& header,
                                      const comm::Bytes& body)>;
    struct Services {
        CConfigData* config = nullptr;
        CAgentAndGroupData* directory = nullptr;
        CAgentCheck* agents = nullptr;
        CCycleThread* polling = nullptr;
        std::function<CMardokTransfer::LinkState()> linkState;
        // Closes the primary-server link and connects again at once.
        std::function<void()> reconnect;
        std::function<void(int channel, std::string_view text)> trace;  // empty: none
        SendFn send;  // empty: comm::TransferSendReply
    };

    explicit CASCMDisposal(Services services);

    bool Startup() override;
    void Shutdown() override {}

    // One request of a console (a pool worker); unknown codes are refused.
    void Dispatch(uint32_t transferId, const comm::ZcpHeader& request, const comm::Bytes& body);
    // CThreadPool callback for a comm::EncodeReceivedFrame item; the context is the CASCMDisposal.
    static void PoolWork(std::string_view bytes, void* context);

private:
    // A handler fills the reply (header and body) and returns 0, or the location of the failure;
    // a set error in the reply header goes out as it is.
    using Handler = uint32_t (CASCMDisposal::*)(const comm::ZcpHeader& request,
                                                const comm::Bytes& body, comm::ZcpHeader* reply,
                                                comm::Bytes* replyBody);
    struct Command {
        const char* name;
        Handler handler;
    };

    uint32_t GetVersion(const comm::ZcpHeader&, const comm::Bytes&, comm::ZcpHeader*, comm::Bytes*);
    uint32_t GetStatus(const comm::ZcpHeader&, const comm::Bytes&, comm::ZcpHeader*, comm::Bytes*);
    uint32_t Login(const comm::ZcpHeader&, const comm::Bytes&, comm::ZcpHeader*, comm::Bytes*);
    uint32_t SetLoginPwd(const comm::ZcpHeader&, const comm::Bytes&, comm::ZcpHeader*,
                         comm::Bytes*);
    uint32_t GetConfig(const comm::ZcpHeader&, const comm::Bytes&, comm::ZcpHeader*, comm::Bytes*);
    uint32_t SetConfig(const comm::ZcpHeader&, const comm::Bytes&, comm::ZcpHeader*, comm::Bytes*);
    uint32_t GetIpConnect(const comm::ZcpHeader&, const comm::Bytes&, comm::ZcpHeader*,
                          comm::Bytes*);
    uint32_t GetAgentGroup(const comm::ZcpHeader&, const comm::Bytes&, comm::ZcpHeader*,
                           comm::Bytes*);
    uint32_t GetAgentInfo(const comm::ZcpHeader&, const comm::Bytes&, comm::ZcpHeader*,
                          comm::Bytes*);
    uint32_t GetUDPNotify(const comm::ZcpHeader&, const comm::Bytes&, comm::ZcpHeader*,
                          comm::Bytes*);
    uint32_t SetUDPNotify(const comm::ZcpHeader&, const comm::Bytes&, comm::ZcpHeader*,
                          comm::Bytes*);

    void Trace(std::string_view text) const;

    Services services_;
    std::unordered_map<uint16_t, Command> commands_;
};
