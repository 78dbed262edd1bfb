/*
 * Gives keys default deletes that swallow registry errors, and a depth-first visit in which
 * VisitKey and LeaveKey bracket a key's values and sub-keys.
 */
#include "Common/Registry/Key.h"

#include "Common/Registry/RegistryExceptions.h"
#include "Common/Registry/Visitor.h"

namespace registry {

void IKey::DeleteSubKeyNoThrow(const std::string& sSubKeyName)
{
    // Only registry::CException is swallowed; anything else, such as std::bad_alloc, still reaches
    // the caller.
    try
    {
        DeleteSubKey(sSubKeyName);
    }
    catch (const CException&)
    {
    }
}

void IKey::DeleteSubKeyTreeNoThrow(const std::string& sSubKeyName)
{
    try
    {
        DeleteSubKeyTree(sSubKeyName);
    }
    catch (const CException&)
    {
    }
}

void IKey::Accept(IVisitor& visitor)
{
    visitor.VisitKey(this);
    for (CValueIterator it = ValuesBegin(); it != ValuesEnd(); ++it)
    {
        const CValue value = it.GetValue();
        value.Accept(visitor);
    }
    for (CSubKeyIterator it = SubKeysBegin(); it != SubKeysEnd(); ++it)
    {
        KeyHandle subKey = it.OpenSubKey();
        subKey->Accept(visitor);
    }
    // Skipped when anything above throws.
    visitor.LeaveKey(this);
}

} // namespace registry
