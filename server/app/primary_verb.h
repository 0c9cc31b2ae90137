// The "-primary" verb of RivaltServer3: shows or sets the primary server's address and the
// connection password, through the configuration store, while the server is not running. It is
// how an operator points a new standby server at its primary server before any console exists.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

bool IsPrimaryVerb(const std::string& argument);

// arguments: "-primary", then nothing (show), or an address optionally followed by "-password"
// (read the password as one line from input; without echo on a terminal). Returns the process
// exit status: 0 done, 1 refused or failed, with the reason on errors.
int RunPrimaryVerb(const std::vector<std::string>& arguments, std::istream& input,
                   std::ostream& output, std::ostream& errors);
