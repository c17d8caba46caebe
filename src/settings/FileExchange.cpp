/*
 * Moves settings files into place through two replaceable operations, an exchange and a rename
 * that refuses to overwrite. Each call first consults its own static slot; a filled slot takes
 * over entirely, an empty one leads to the renameat2 code with its fallback for systems lacking
 * the flag.
 */
#include "settings/FileExchange.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>

namespace FileExchange {

namespace {
Function& current()
{
    static Function function;
    return function;
}

Function& currentRename()
{
    static Function function;
    return function;
}
} // namespace

int ExchangeFiles(const std::filesystem::path& first, const std::filesystem::path& second)
{
    if (::renameat2(AT_FDCWD, first.c_str(), AT_FDCWD, second.c_str(), RENAME_EXCHANGE) == 0)
        return 0;
    const int error = errno;
    // Only these three codes mean the flag is unsupported. Others, such as ENOENT when second is
    // missing, go back to the caller without trying the overwriting rename.
    if (error != EINVAL && error != ENOSYS && error != EOPNOTSUPP)
        return error;
    // After this fallback first no longer exists, whereas an exchange leaves second's old contents
    // there.
    if (::rename(first.c_str(), second.c_str()) == 0)
        return 0;
    return errno;
}

Function SetExchangeFunction(Function function)
{
    Function previous = std::move(current());
    // The moved-from slot has an unspecified value until this assignment.
    current() = std::move(function);
    return previous;
}

int Exchange(const std::filesystem::path& first, const std::filesystem::path& second)
{
    return current() ? current()(first, second) : ExchangeFiles(first, second);
}

Function SetRenameFunction(Function function)
{
    Function previous = std::move(currentRename());
    currentRename() = std::move(function);
    return previous;
}

int Rename(const std::filesystem::path& first, const std::filesystem::path& second)
{
    if (currentRename())
        return currentRename()(first, second);
    if (::renameat2(AT_FDCWD, first.c_str(), AT_FDCWD, second.c_str(), RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
        return errno;
    // A file system without the no-replace rename: look first (a narrow race, on our own folder).
    struct stat st{};
    // lstat does not follow links, so even a dangling symbolic link at second yields EEXIST.
    if (::lstat(second.c_str(), &st) == 0)
        return EEXIST;
    return ::rename(first.c_str(), second.c_str()) == 0 ? 0 : errno;
}

} // namespace FileExchange
