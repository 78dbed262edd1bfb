// What every record class shares: its nested validation exception, the checks of one field, the
// walks of containers, key sets and data maps, and the typed reads behind the getters.
//
// A record's fields are named by 4-byte little-endian ids (user names in two account
// containers). Checks walk the fields in the blob's index order and stop at the first fault by
// throwing; with a stream they write the XML lines of what they have checked so far.
//
// Sizes are compared with the field header before a byte is copied, and text is taken only
// from fields that end in their NUL, so no check or getter reads past a field.
#pragma once

#include "BSL/Time.h"
#include "Common/Misc/Assert.h"
#include "Common/Misc/MultiFieldBlob.h"
#include "Common/Misc/NumberText.h"
#include "Common/Misc/XMLHelperFunctions.h"

#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <type_traits>

// The nested exception of a record class. Messages are kept to 255 characters.
#define ZARN_RECORD_VALIDATE_FIELDS_EXCEPTION                                                      \
    struct CValidateFieldsException : public common::CMultiFieldBlob::CBlobException               \
    {                                                                                               \
        explicit CValidateFieldsException(const std::string& sMessage)                              \
            : common::CMultiFieldBlob::CBlobException(sMessage.substr(0, 255))                      \
        {                                                                                           \
        }                                                                                           \
    };

namespace Zarn {
namespace recordfields {

typedef common::CMultiFieldBlob::index_iterator TFieldIter;

inline bool AtEnd(common::CMultiFieldBlob& blob, const TFieldIter& it)
{
    return it == blob.end();
}

template <class TException>
void RequireSize(const TFieldIter& it, uint32_t uSize, const char* szMessage)
{
    if (it.GetSizeOfFieldData() != uSize)
        throw TException(szMessage);
}

// The value of a field whose size was checked; zero when it does not have the value's size.
template <class TValue>
TValue ValueAt(const TFieldIter& it)
{
    uint32_t uSize = 0;
    const uint8_t* p = it.GetFieldData(&uSize);
    TValue value = TValue();
    if (p && uSize == sizeof(TValue))
        std::memcpy(&value, p, sizeof(TValue));
    return value;
}

inline BSL::CTime TimeAt(const TFieldIter& it)
{
    return BSL::CTime(static_cast<int64_t>(ValueAt<uint64_t>(it)));
}

// The blob refuses empty or unterminated text; the record refuses text without characters.
template <class TException>
const char* RequireText(const TFieldIter& it, const char* szEmptyMessage)
{
    const char* szText = it.m_pBlob->GetFieldDataAsCString(it);
    if (*szText == 0)
        throw TException(szEmptyMessage);
    return szText;
}

// Getters rely on the check made when the record was opened; a field that is absent or of
// another size is a programming fault, reported, and read as zero rather than past its end.
template <class TValue>
TValue GetFixedField(common::CMultiFieldBlob& blob, uint32_t uFieldId, const char* szAssertion)
{
    uint32_t uSizeOfFieldData = 0;
    const uint8_t* pFieldData = blob.GetFieldData(uFieldId, &uSizeOfFieldData);
    if (!pFieldData || uSizeOfFieldData != sizeof(TValue))
    {
        common::CAssertDispatcher::GetInstance().DebugAssert(szAssertion, TAVON_ASSERT_FILE, __LINE__);
        return TValue();
    }
    TValue value;
    std::memcpy(&value, pFieldData, sizeof(TValue));
    return value;
}

inline uint32_t GetU32Field(common::CMultiFieldBlob& blob, uint32_t uFieldId)
{
    return GetFixedField<uint32_t>(blob, uFieldId, "uSizeOfFieldData == sizeof( ReturnValue )");
}

inline bool GetFlagField(common::CMultiFieldBlob& blob, uint32_t uFieldId)
{
    return GetFixedField<uint8_t>(blob, uFieldId, "uSizeOfFieldData == sizeof( u8 )") != 0;
}

inline BSL::CTime GetTimeField(common::CMultiFieldBlob& blob, uint32_t uFieldId)
{
    return BSL::CTime(static_cast<int64_t>(GetFixedField<uint64_t>(blob, uFieldId, "uSizeOfFieldData == sizeof( rawTime )")));
}

// A child of the schema's class on the field under the iterator. A child object already open
// there is checked in place (a field takes one view at a time); otherwise a temporary view
// is opened, checked and closed. Classes whose field constructor does not check are checked
// after opening.
template <class TChild>
void ValidateChild(const TFieldIter& it, std::ostream* pXml, int iIndent, const char* szRegisteredAssertion)
{
    if (common::CMultiFieldBlob* pRegistered = it.FindRegisteredChildBlob())
    {
        TChild* pChild = dynamic_cast<TChild*>(pRegistered);
        ASSERT_PRE_CONDITION(szRegisteredAssertion, pChild);
        if (pChild)
            pChild->ValidateFields(pXml, iIndent);
        return;
    }
    if constexpr (std::is_constructible<TChild, const TFieldIter&, std::ostream*, int>::value)
    {
        TChild child(it, pXml, iIndent);
    }
    else
    {
        TChild child(it);
        child.ValidateFields(pXml, iIndent);
    }
}

// The empty test comes before any field is looked at.
template <class TException>
void CheckNotEmpty(common::CMultiFieldBlob& blob, const char* szEmptyMessage)
{
    blob.Invariant();
    if (szEmptyMessage && blob.GetNumFields() == 0)
        throw TException(szEmptyMessage);
}

// A key set: the ids are the information, every field is empty. A null empty message means
// the set may be empty.
template <class TException>
void ValidateKeySet(common::CMultiFieldBlob& blob, const char* szEmptyMessage, const char* szBadFieldMessage,
                    const char* szElement, std::ostream* pXml, int iIndent)
{
    CheckNotEmpty<TException>(blob, szEmptyMessage);
    for (TFieldIter it = blob.begin(); !AtEnd(blob, it); ++it)
    {
        const uint32_t uKey = it.GetNumericFieldName();
        if (it.GetSizeOfFieldData() != 0)
            throw TException(szBadFieldMessage);
        WriteXMLElement(szElement, uKey, pXml, iIndent);
    }
}

// A data map: every field holds at least one byte.
template <class TException>
void ValidateDataMap(common::CMultiFieldBlob& blob, const char* szEmptyMessage, const char* szBadFieldMessage,
                     const char* szElement, const char* szKeyAttribute, std::ostream* pXml, int iIndent)
{
    CheckNotEmpty<TException>(blob, szEmptyMessage);
    for (TFieldIter it = blob.begin(); !AtEnd(blob, it); ++it)
    {
        const uint32_t uKey = it.GetNumericFieldName();
        uint32_t uSize = 0;
        const uint8_t* pData = it.GetFieldData(&uSize);
        if (uSize == 0)
            throw TException(szBadFieldMessage);
        WriteXMLBinaryElement(szElement, pData, uSize, szKeyAttribute, uKey, pXml, iIndent);
    }
}

// A container: every field is a child record of one class, keyed by a numeric id or by a
// user name. Items sit at the container's level, their fields one level deeper.
template <class TChild, class TException>
void ValidateContainer(common::CMultiFieldBlob& blob, const char* szEmptyMessage, bool bKeyedByName,
                       const char* szItemElement, const char* szKeyAttribute, const char* szRegisteredAssertion,
                       std::ostream* pXml, int iIndent)
{
    CheckNotEmpty<TException>(blob, szEmptyMessage);
    for (TFieldIter it = blob.begin(); !AtEnd(blob, it); ++it)
    {
        const std::string sKey = bKeyedByName ? it.GetStringFieldName() : ToDecimalString(it.GetNumericFieldName());
        WriteXMLItemStartTag(szItemElement, szKeyAttribute, sKey, pXml, iIndent);
        ValidateChild<TChild>(it, pXml, iIndent + 1, szRegisteredAssertion);
        WriteXMLEndTag(szItemElement, pXml, iIndent);
    }
}

} // namespace recordfields
} // namespace Zarn
