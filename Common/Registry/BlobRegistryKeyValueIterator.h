// Walks the values of a blob registry key in the field index order of its values blob, and
// gives each as a CValue or as one line of text. The key pointer is weak, as for the sub-key
// iterator.
//
// Threads: one thread at a time uses an iterator; each of its reads and steps holds the
// registry's image lock (other threads change other keys of the same image meanwhile), and a
// name or value is handed out as a copy made under that hold.
#pragma once

#include "Common/Misc/MultiFieldBlob.h"
#include "Common/Registry/BlobIndexIterator.h"
#include "Common/Registry/Iterators.h"

namespace registry {

class CBlobValueIterator : public CBlobIndexIterator<IValueIteratorImpl>
{
public:
    CBlobValueIterator(CBlobKey* pKey, const common::CMultiFieldBlob::index_iterator& position);
    CBlobValueIterator(const CBlobValueIterator& other);
    ~CBlobValueIterator() override;

    std::string GetValueName() const override;
    CValue GetValue() const override;
    void ToString(std::string& sOut) const override;
    void AssertInvariant() const override;

private:
    CBlobValueIterator& operator=(const CBlobValueIterator&) = delete;
};

} // namespace registry
