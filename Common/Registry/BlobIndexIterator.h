// What the two blob registry iterators share: a key walked in the field index order of one of
// its blobs (sub-keys or values), a step to the next index entry, and equality of positions on
// the same blob. TImpl is the iterator interface the walk implements.
//
// The key pointer is weak: the iterator is used only while a handle of the key is held and the
// key's entries are not changed.
#pragma once

#include "Common/Misc/MultiFieldBlob.h"

namespace registry {

class CBlobKey;

template <class TImpl>
class CBlobIndexIterator : public TImpl
{
public:
    ~CBlobIndexIterator() override;

    void Next() override;
    bool IsEqual(const TImpl& other) const override;

protected:
    CBlobIndexIterator(CBlobKey* pKey, const common::CMultiFieldBlob::index_iterator& position);
    CBlobIndexIterator(const CBlobIndexIterator& other);

    CBlobKey* m_pKey;
    common::CMultiFieldBlob::index_iterator m_Position;

private:
    CBlobIndexIterator& operator=(const CBlobIndexIterator&) = delete;
};

} // namespace registry
