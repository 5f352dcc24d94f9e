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

// The same for the value of the key subKey under root; nothing also when the
// key is missing.
std::optional<RegistryValueData> ReadRegistryValue(HKEY root, const char* subKey, const char* valueName);

// Puts a value back as it was read: written (the key made when missing), or
// removed when it was absent.
LONG WriteRegistryValue(HKEY root, const char* subKey, const char* valueName,
                        const std::optional<RegistryValueData>& value);
