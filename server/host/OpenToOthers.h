#pragma once
// What a server finds at start that other local users could read: storage
// folders open to group or others. Each is one warning naming the path and
// the commands that close it; nothing is changed. (A registry file open
// beyond its administrators the server closes itself.)

#include "platform/win/WinTypes.h"

#include <map>
#include <string>
#include <vector>

// folders: storage folder of each virtual server, by port.
std::vector<std::string> OpenToOthers(const std::map<LONG, std::string>& folders);
