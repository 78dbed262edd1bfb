// Walks the sub-keys of a blob registry key in the field index order of its sub-keys blob, as
// they are at each step (see BlobIndexIterator.h). The key pointer is weak: the iterator is
// used only while a handle of the key is held.
//
// Threads: one thread at a time uses an iterator; each of its reads and steps holds the
// registry's image lock (other threads change other keys of the same image meanwhile), and a
// name is handed out as a copy. OpenSubKey waits for the sub-key as the key's OpenSubKey does,
// letting go of the image meanwhile: the walk's next step is taken from the name it stands on,
// as the sub-keys are after the wait.
#pragma once

#include "Common/Misc/MultiFieldBlob.h"
#include "Common/Registry/BlobIndexIterator.h"
#include "Common/Registry/Iterators.h"

namespace registry {

class CBlobSubKeyIterator : public CBlobIndexIterator<ISubKeyIteratorImpl>
{
public:
    CBlobSubKeyIterator(CBlobKey* pKey, const common::CMultiFieldBlob::index_iterator& position);
    CBlobSubKeyIterator(const CBlobSubKeyIterator& other);
    ~CBlobSubKeyIterator() override;

    std::string GetSubKeyName() const override;
    KeyHandle OpenSubKey() const override;
    void AssertInvariant() const override;

private:
    CBlobSubKeyIterator& operator=(const CBlobSubKeyIterator&) = delete;
};

} // namespace registry
