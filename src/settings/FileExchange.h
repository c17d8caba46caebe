// The one-step exchange of two files that a save in place ends with.
#pragma once

#include <filesystem>
#include <functional>

namespace FileExchange {

using Function = std::function<int(const std::filesystem::path& first, const std::filesystem::path& second)>;

// Trades the two files' contents in one step (renameat2 with RENAME_EXCHANGE). Where the file system
// cannot exchange, renames first over second instead, which still leaves second's name always holding a
// whole file. 0 on success; otherwise an errno value, and neither file has changed.
int ExchangeFiles(const std::filesystem::path& first, const std::filesystem::path& second);

// The exchange that CXML::SaveToFile calls: ExchangeFiles unless replaced. Tests replace it to make the
// exchange fail; an empty function restores ExchangeFiles. Returns the function in use before.
Function SetExchangeFunction(Function function);
int Exchange(const std::filesystem::path& first, const std::filesystem::path& second);

// Renames first to second, never over an existing file (EEXIST then): 0, or an errno value. Tests
// replace it the same way as the exchange.
Function SetRenameFunction(Function function);
int Rename(const std::filesystem::path& first, const std::filesystem::path& second);

} // namespace FileExchange
