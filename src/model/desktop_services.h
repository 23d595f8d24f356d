// model: small process services that start-up and the payload's command line need.
#pragma once

#include <string>

namespace model {

// True when the process has a console window.
bool hasConsole();
// The account profile as the client's "--auth-profile=" may carry it: a-z, 0-9, '-' and '_' kept,
// A-Z lower-cased, everything else dropped.
std::string sanitizeAuthProfile(const std::string& name);

}  // namespace model
