#include "settings/XMLModule.h"

namespace XMLModule {

CXMLRef XMLRoot;

CXMLRef XMLLoad(const std::filesystem::path& file)
{
    CXMLRef tree = CXML::Create();
    tree->loadFromFile(file, nullptr);
    return tree;
}

bool XMLSave(const std::filesystem::path& file, const CXMLRef& tree)
{
    return tree->SaveToFile(file);
}

} // namespace XMLModule
