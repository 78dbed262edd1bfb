// What the two blob registry iterators share: a key walked in the field index order of one of
// its blobs (sub-keys or values), a step to the next field, and equality of positions on the
// same blob.
//
// A position is the name the walk stands on, not an index into the blob: other threads add and
// delete the walked key's sub-keys and values while a walk holds the key (a delete takes only
// the keys it deletes, and a walk's OpenSubKey lets go of the image while it waits). So each
// step goes to the first field whose name sorts after the one the walk stood on, as the fields
// are then: the walk sees every field that stays, never one past the end. A name handed out may
// name a field deleted since the step that reached it; reaching through it then fails as for
// any missing sub-key or value.
//
// The key pointer is weak: the iterator is used only while a handle of the key is held (which
// keeps the key object and its blobs).
//
// Threads: an iterator is used by one thread at a time, but the image it reads is shared with
// every key of the file, which other threads change meanwhile (a change anywhere can move the
// whole image). So every read of the image and every step holds the registry's image lock for
// its length; nothing read from the image is kept past it but copies.
#pragma once

#include "Common/Misc/MultiFieldBlob.h"

#include <string>

namespace registry {

class CBlobImageLock;
class CBlobKey;

template <class TImpl>
class CBlobIndexIterator : public TImpl
{
public:
    ~CBlobIndexIterator() override;

    void Next() override;
    bool IsEqual(const TImpl& other) const override;

protected:
    // position: the blob's begin() or end() (or any field of it), read under the image lock.
    CBlobIndexIterator(CBlobKey* pKey, const common::CMultiFieldBlob::index_iterator& position);
    CBlobIndexIterator(const CBlobIndexIterator& other);

    // The name of the field the walk stands on; not at the end.
    const std::string& CurrentName() const;

    // Holds the image lock of the key's registry (none for a key without one) for a scope.
    class CImageHeld
    {
    public:
        explicit CImageHeld(const CBlobKey* pKey);
        ~CImageHeld();

    private:
        CImageHeld(const CImageHeld&) = delete;
        CImageHeld& operator=(const CImageHeld&) = delete;

        CBlobImageLock* m_pLock;
    };

    CBlobKey* m_pKey;

private:
    CBlobIndexIterator& operator=(const CBlobIndexIterator&) = delete;

    common::CMultiFieldBlob* m_pBlob;
    bool m_bEnd;
    std::string m_sName;
};

} // namespace registry
