/*
 * Reads registry values as optional results: nullopt stands for a key or value that cannot be
 * opened or read, or data of another type, so callers can tell absence from an empty string or a
 * zero.
 */
#include "console/core/RegistryValue.h"

#include "platform/registry/RegistryValueData.h"

std::optional<std::string> ReadRegistryString(HKEY key, const char* valueName)
{
    const std::optional<RegistryValueData> value = ReadRegistryValue(key, valueName);
    if (!value || (value->type != REG_SZ && value->type != REG_EXPAND_SZ))
        return std::nullopt;
    // The bytes are cut at their first NUL, so a stored terminator, and anything after it, never
    // reaches the text.
    std::string text = value->bytes;
    if (auto nul = text.find('\0'); nul != std::string::npos)
        text.resize(nul);
    return text;
}

std::optional<std::string> ReadRegistryString(HKEY root, const char* keyPath, const char* valueName)
{
    HKEY key = nullptr;
    if (RegOpenKeyExA(root, keyPath, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return std::nullopt;
    auto text = ReadRegistryString(key, valueName);
    RegCloseKey(key);
    return text;
}

std::optional<DWORD> ReadRegistryDword(HKEY key, const char* valueName)
{
    DWORD type = 0;
    DWORD value = 0;
    DWORD size = sizeof value;
    // Only REG_DWORD data of exactly four bytes counts; any other type or size gives nullopt.
    if (RegQueryValueExA(key, valueName, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) != ERROR_SUCCESS
        || type != REG_DWORD || size != sizeof value)
        return std::nullopt;
    return value;
}
