#pragma once
// What a server finds at start that other local users could read: storage
// folders open to group or others, and a registry file open beyond its
// administrators (see StateRoot.h). Each is one warning naming the path and
// the command that closes it; nothing is changed.

#include "platform/win/WinTypes.h"

#include <map>
#include <string>
#include <vector>

// folders: storage folder of each virtual server, by port.
std::vector<std::string> OpenToOthers(const std::map<LONG, std::string>& folders, const std::string& registryFile);
