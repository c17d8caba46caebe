// The program's one settings tree and the calls that load and save a tree.
#pragma once

#include "settings/CXML.h"

#include <filesystem>

namespace XMLModule {

// The whole settings tree; set when the preferences are loaded, saved at the program's save points.
extern CXMLRef XMLRoot;

// A new tree holding what could be read from the file; never null (empty when nothing could be read).
CXMLRef XMLLoad(const std::filesystem::path& file);
bool XMLSave(const std::filesystem::path& file, const CXMLRef& tree);

} // namespace XMLModule
