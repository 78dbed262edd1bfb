// Walks the values of a blob registry key in the field index order of its values blob, and
// gives each as a CValue or as one line of text. The key pointer is weak, as for the sub-key
// iterator.
#pragma once

#include "Common/Misc/MultiFieldBlob.h"
#include "Common/Registry/Iterators.h"

namespace registry {

class CBlobKey;

class CBlobValueIterator : public IValueIteratorImpl
{
public:
    CBlobValueIterator(CBlobKey* pKey, const common::CMultiFieldBlob::index_iterator& position);
    CBlobValueIterator(const CBlobValueIterator& other);
    ~CBlobValueIterator() override;

    void Next() override;
    bool IsEqual(const IValueIteratorImpl& other) const override;
    std::string GetValueName() const override;
    CValue GetValue() const override;
    void ToString(std::string& sOut) const override;
    void AssertInvariant() const override;

    // The text of a value: "String: ...", "Number: 0x........" or "Binary: 0x..." in hex.
    static std::string Dump(const CValue& value);

private:
    CBlobValueIterator& operator=(const CBlobValueIterator&) = delete;

    CBlobKey* m_pKey;
    common::CMultiFieldBlob::index_iterator m_Position;
};

} // namespace registry
