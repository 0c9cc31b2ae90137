// What the server's real-process tests against the substitute primary server share: a loopback
// address of the test process's own (the simulator listens there, and so does the server's agent
// listener), the simulator run inside the test process with the test's connection password, and
// the simulator's log for the test to read.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "comm/password_digest.h"
#include "platform/text.h"
#include "tests/support/process_runner.h"
#include "tools/primary-sim/primary_sim.h"

class PrimarySimFixture : public ::testing::Test {
protected:
    PrimarySimFixture(std::string password, uint32_t pageSize)
        : password_(std::move(password)), pageSize_(pageSize) {}

    std::unique_ptr<primary_sim::PrimarySim> StartSim(primary_sim::ObjectLists lists,
                                                      primary_sim::Fault fault = {}) {
        primary_sim::SimConfig config;
        config.listenAddress = address_;
        config.passwordDigest = comm::PasswordDigest(platform::Utf8ToUtf16(password_));
        config.pageSize = pageSize_;
        config.fault = fault;
        config.lists = std::move(lists);
        config.log = [this](const std::string& line) {
            std::lock_guard lock(simLogMutex_);
            simLog_ += line + "\n";
        };
        auto sim = std::make_unique<primary_sim::PrimarySim>(std::move(config));
        EXPECT_TRUE(sim->Start()) << SimLog();
        return sim;
    }

    std::string SimLog() const {
        std::lock_guard lock(simLogMutex_);
        return simLog_;
    }
    // How many lines of the simulator's log name what.
    size_t SimLogCount(const std::string& what) const {
        const std::string log = SimLog();
        size_t count = 0;
        for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1))
            ++count;
        return count;
    }
    // Lists the simulator sent through to their end phase, both kinds together.
    size_t ListsSent() const {
        return SimLogCount("end of groups sent") + SimLogCount("end of computers sent");
    }

    const std::string address_ = testing_support::PrivateLoopbackAddress();

private:
    const std::string password_;
    const uint32_t pageSize_;
    mutable std::mutex simLogMutex_;
    std::string simLog_;
};
