// primary-sim: a substitute primary server for running and testing standby servers. See
// tools/README.md for its options, the lists file and the commands it reads from stdin.
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "comm/password_digest.h"
#include "tools/common/command_line.h"
#include "tools/primary-sim/primary_sim.h"

namespace {

// sim is passed to PrimarySim as it is. ParseOptions turns password and listsFile into sim fields.
// computers and groups are kept for the regenerate command.
struct Options {
    primary_sim::SimConfig sim;
    std::string password;
    std::string listsFile;
    uint32_t computers = 100;
    uint32_t groups = 5;
};

constexpr const char* kUsage =
    "usage: primary-sim [--listen ADDR] [--port N] [--password TEXT] [--refuse-version]\n"
    "                   [--refuse-login] [--computers N] [--groups M] [--lists FILE]\n"
    "                   [--page-size N] [--fault "
    "abort-phase|trailing-bytes|malformed-login|silent|endless-pages]\n";

using tool_common::ParseNumber;
using tool_common::PrintLine;

// Applies the option at args[*i], consuming its value; false on an unknown or bad option.
bool ApplyOption(const std::vector<std::string>& args, size_t* i, Options* o) {
    // The two flags take no value. Every other option needs the next argument, and a missing one
    // fails before the name is even compared.
    const std::string& name = args[*i];
    // The value of the assignment, true, is the result.
    if (name == "--refuse-version") return o->sim.refuseVersion = true;
    if (name == "--refuse-login") return o->sim.refuseLogin = true;
    if (*i + 1 >= args.size()) return false;
    const std::string& value = args[++*i];
    // The comma operator stores the value and yields true.
    if (name == "--listen") return o->sim.listenAddress = value, true;
    if (name == "--port") return ParseNumber<uint16_t>(value, 0, &o->sim.port);
    if (name == "--password") return o->password = value, true;
    if (name == "--computers") return ParseNumber<uint32_t>(value, 0, &o->computers);
    if (name == "--groups") return ParseNumber<uint32_t>(value, 0, &o->groups);
    if (name == "--lists") return o->listsFile = value, true;
    // A page size of zero is refused here, so each page can hold at least one record.
    if (name == "--page-size") return ParseNumber<uint32_t>(value, 1, &o->sim.pageSize);
    if (name == "--fault") return primary_sim::ParseFault(value, &o->sim.fault);
    return false;
}

bool ParseOptions(int argc, char** argv, Options* o) {
    const auto apply = [o](const std::vector<std::string>& args, size_t* i) {
        return ApplyOption(args, i, o);
    };
    if (!tool_common::ParseArguments("primary-sim", kUsage, argc, argv, apply)) return false;
    // The digest is made after every option has been read, so --password may appear anywhere;
    // without it the empty password is digested.
    o->sim.passwordDigest = comm::PasswordDigest(primary_sim::Utf8ToUtf16(o->password));
    o->sim.log = PrintLine;
    // With no lists file, generation 1 lists are built from --computers and --groups, which
    // default to 100 and 5.
    if (o->listsFile.empty()) {
        o->sim.lists = primary_sim::GenerateLists(o->computers, o->groups, 1);
        return true;
    }
    std::string error;
    if (!primary_sim::LoadListsCsv(o->listsFile, &o->sim.lists, &error)) {
        std::cerr << "primary-sim: " << error << "\n";
        return false;
    }
    // The loaded counts replace the option values, so a later regenerate builds lists of the same
    // size as the file.
    o->computers = static_cast<uint32_t>(o->sim.lists.computers.size());
    o->groups = static_cast<uint32_t>(o->sim.lists.groups.size());
    return true;
}

// Runs commands until "quit" or the end of input; true when asked to quit.
bool RunCommands(primary_sim::PrimarySim& sim, const Options& o) {
    std::string line;
    // Blank lines are ignored. Any other unknown line gets a hint naming the commands, and reading
    // goes on.
    while (std::getline(std::cin, line)) {
        if (line == "quit") return true;
        if (line == "notify-login")
            sim.NotifyLoginDataChanged();
        else if (line == "notify-objects")
            sim.NotifyObjectDataChanged();
        else if (line == "regenerate")
            sim.Regenerate(o.computers, o.groups);
        else if (line == "guid")
            sim.RenewGuids();
        else if (!line.empty())
            PrintLine("unknown command \"" + line +
                      "\" (notify-login, notify-objects, regenerate, guid, quit)");
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    // Exit status 2 means bad options or a bad lists file; 1 means the listening socket could not
    // be set up.
    if (!ParseOptions(argc, argv, &options)) return 2;
    primary_sim::PrimarySim sim(options.sim);
    if (!sim.Start()) return 1;
    // RunCommands returns false only at the end of input, and that happens at once when stdin is
    // closed.
    if (!RunCommands(sim, options)) {
        // Without a command input (started with stdin closed) it serves until a signal ends it.
        PrintLine("stdin closed; serving until interrupted");
        for (;;)
            pause();
    }
    // Only the quit command reaches this point. Stop joins the accept thread and drops every
    // connection.
    sim.Stop();
    return 0;
}
