// What the two blob registry iterators share: a key walked in the field index order of one of
// its blobs (sub-keys or values), a step to the next index entry, and equality of positions on
// the same blob. TImpl is the iterator interface the walk implements.
//
// The key pointer is weak: the iterator is used only while a handle of the key is held and the
// key's entries are not changed.
//
// Threads: an iterator is used by one thread at a time, but the image it reads is shared with
// every key of the file, which other threads change meanwhile (a change anywhere can move the
// whole image). So every read of the image and every step (names, values, Next, IsEqual) holds
// the registry's image lock for its length; nothing read from the image is kept past it but
// copies.
#pragma once

#include "Common/Misc/MultiFieldBlob.h"

#include <windows.h>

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

    // Holds the image lock of the key's registry (none for a key without one) for a scope.
    class CImageHeld
    {
    public:
        explicit CImageHeld(const CBlobKey* pKey);
        ~CImageHeld();

    private:
        CImageHeld(const CImageHeld&) = delete;
        CImageHeld& operator=(const CImageHeld&) = delete;

        CRITICAL_SECTION* m_pLock;
    };

    CBlobKey* m_pKey;
    common::CMultiFieldBlob::index_iterator m_Position;

private:
    CBlobIndexIterator& operator=(const CBlobIndexIterator&) = delete;
};

} // namespace registry
