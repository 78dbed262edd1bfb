/*
 * Builds the path of a key-tree walk by adding the name of each key entered and cutting it off on
 * leaving, and checks during such a walk that no key or value pointer is null.
 */
#include "Common/Registry/Visitor.h"

#include "Common/Misc/Assert.h"

#include <algorithm>

namespace registry {

void CPathVisitor::VisitKey(IKey* pKey)
{
    ASSERT_PRE_CONDITION("NonNullKey", pKey);
    if (pKey == nullptr)
        return;
    m_sCurrentPath += pKey->GetName();
    m_sCurrentPath += '\\';
}

void CPathVisitor::LeaveKey(IKey* pKey)
{
    ASSERT_PRE_CONDITION("NonNullKey", pKey);
    ASSERT_PRE_CONDITION("CurrentPath not empty", !m_sCurrentPath.empty());
    if (pKey == nullptr)
        return;
    // Leaving B with "A\B\" cuts 1 + 1 = 2 characters and leaves "A\"; std::min keeps the start
    // position from wrapping below zero.
    const size_t uCut = pKey->GetName().size() + 1;
    m_sCurrentPath.erase(m_sCurrentPath.size() - std::min(uCut, m_sCurrentPath.size()));
}

void CVerifyVisitor::VisitKey(IKey* pKey)
{
    ASSERT_PRE_CONDITION("NonNullKeyPtr", pKey);
    CPathVisitor::VisitKey(pKey);
}

void CVerifyVisitor::VisitValue(const CValue* pValue)
{
    ASSERT_PRE_CONDITION("NonNullValuePtr", pValue);
}

void CVerifyVisitor::LeaveKey(IKey* pKey)
{
    ASSERT_PRE_CONDITION("NonNullKeyPtr", pKey);
    CPathVisitor::LeaveKey(pKey);
}

} // namespace registry
