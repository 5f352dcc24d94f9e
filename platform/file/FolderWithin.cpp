/*
 * Walks each entry under folder and checks that the same relative path in model has the same kind,
 * with equal bytes for files and equal targets for links. The first difference, or any error while
 * walking, ends the walk with false.
 */
#include "platform/file/FolderWithin.h"

#include "platform/file/File.h"

#include <algorithm>
#include <filesystem>
#include <vector>

namespace fs = std::filesystem;

namespace {

bool SameBytes(const fs::path& a, const fs::path& b)
{
    CFile one, two;
    if (!one.OpenRegular(a.c_str(), false) || !two.OpenRegular(b.c_str(), false))
        return false;
    // Both files are read in equal 64 KiB chunks; once a chunk comes back shorter than the buffer
    // with the same count for both, both are taken as ended.
    std::vector<char> x(1 << 16), y(1 << 16);
    for (;;) {
        size_t read = 0, other = 0;
        if (!one.Read(x.data(), x.size(), &read) || !two.Read(y.data(), y.size(), &other) || read != other ||
            !std::equal(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(read), y.begin()))
            return false;
        if (read < x.size())
            return true;
    }
}

} // namespace

bool FolderWithin(const char* folder, const char* model)
{
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path there = fs::path(model) / it->path().lexically_relative(folder);
        std::error_code missing;
        const fs::file_type type = it->symlink_status(ec).type();
        // A path absent from model reports not_found through missing rather than throwing, so it
        // differs from the entry's type and gives false.
        if (ec || type != fs::symlink_status(there, missing).type())
            return false;
        if (type == fs::file_type::symlink) {
            std::error_code one, two;
            if (fs::read_symlink(it->path(), one) != fs::read_symlink(there, two) || one || two)
                return false;
        } else if (type == fs::file_type::regular) {
            if (!SameBytes(it->path(), there))
                return false;
        } else if (type != fs::file_type::directory) {
            return false;
        }
    }
    // An error from the iterator ends the loop, and the result is then false.
    return !ec;
}
