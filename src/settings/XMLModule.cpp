/*
 * Loads a settings file into a fresh tree, leaving XMLRoot to the caller, and saves a tree,
 * throwing on a null one.
 */
#include "settings/XMLModule.h"

#include "base/Exceptions.h"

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
    if (!tree)
        throw NilObjectException();
    return tree->SaveToFile(file);
}

} // namespace XMLModule
