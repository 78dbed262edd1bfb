// Walks over a key tree (IKey::Accept): VisitKey, the key's values, its sub-keys in turn,
// then LeaveKey.
#pragma once

#include "Common/Registry/Key.h"

#include <string>

namespace registry {

class CValue;

class IVisitor
{
public:
    virtual ~IVisitor() {}
    virtual void VisitKey(IKey* pKey) {}
    virtual void VisitValue(const CValue* pValue) = 0;
    virtual void LeaveKey(IKey* pKey) {}
    virtual void AssertInvariant() const {}
};

// Keeps the path from the walked key down to the current one, each name followed by "\".
class CPathVisitor : public IVisitor
{
public:
    void VisitKey(IKey* pKey) override;
    void LeaveKey(IKey* pKey) override;
    const std::string& GetCurrentPath() const { return m_sCurrentPath; }

private:
    std::string m_sCurrentPath;
};

// Opens every key and reads every value of a tree: one that cannot be read throws out of
// Accept.
class CVerifyVisitor : public CPathVisitor
{
public:
    explicit CVerifyVisitor(const KeyHandle& rcpKey) : m_rcpKey(rcpKey) {}
    void VisitKey(IKey* pKey) override;
    void VisitValue(const CValue* pValue) override;
    void LeaveKey(IKey* pKey) override;

private:
    KeyHandle m_rcpKey;
};

} // namespace registry
