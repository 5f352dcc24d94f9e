#pragma once
// One registry value read whole, whatever its length and type.

#include "platform/registry/Registry.h"

#include <optional>
#include <string>

struct RegistryValueData {
    DWORD type = REG_NONE;
    std::string bytes; // exactly as RegQueryValueExA gives them
};

// The value under key; nothing when it is missing or cannot be read.
std::optional<RegistryValueData> ReadRegistryValue(HKEY key, const char* valueName);
