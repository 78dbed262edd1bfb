// XML text of records, written while a record checks its fields.
//
// Every writer puts out whole lines ending in a line feed, each begun by one TAB per level of
// indentation, and writes nothing when the stream is null. Values are written exactly as
// stored: text is not escaped, since the rendering is a diagnostic dump and not a document
// that anything parses back. The hexadecimal byte writer lives with the number texts.
#pragma once

#include "BSL/Time.h"
#include "BSL/UnpackedTime.h"
#include "Common/Misc/Assert.h"
#include "Common/Misc/NumberText.h"

#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>

inline void WriteXMLIndent(std::ostream& os, int iIndent)
{
    for (int i = 0; i < iIndent; ++i)
        os << '\t';
}

inline void WriteXMLStartTag(const char* szElement, std::ostream* pXml, int iIndent)
{
    if (!pXml)
        return;
    WriteXMLIndent(*pXml, iIndent);
    *pXml << '<' << szElement << ">\n";
}

inline void WriteXMLEndTag(const char* szElement, std::ostream* pXml, int iIndent)
{
    if (!pXml)
        return;
    WriteXMLIndent(*pXml, iIndent);
    *pXml << "</" << szElement << ">\n";
}

// A container item: the key travels as an attribute of the item's start tag.
inline void WriteXMLItemStartTag(const char* szElement, const char* szKeyAttribute, const std::string& sKey,
                                 std::ostream* pXml, int iIndent)
{
    if (!pXml)
        return;
    WriteXMLIndent(*pXml, iIndent);
    *pXml << '<' << szElement << ' ' << szKeyAttribute << "=\"" << sKey << "\" >\n";
}

inline void WriteXMLTextElement(const char* szElement, const std::string& sValue, std::ostream* pXml, int iIndent)
{
    if (!pXml)
        return;
    WriteXMLIndent(*pXml, iIndent);
    *pXml << '<' << szElement << '>' << sValue << "</" << szElement << ">\n";
}

inline void WriteXMLElement(const char* szElement, uint32_t u32Value, std::ostream* pXml, int iIndent)
{
    if (pXml)
        WriteXMLTextElement(szElement, ToDecimalString(u32Value), pXml, iIndent);
}

inline void WriteXMLElement(const char* szElement, uint8_t u8Value, std::ostream* pXml, int iIndent)
{
    if (pXml)
        WriteXMLTextElement(szElement, ToDecimalString(u8Value), pXml, iIndent);
}

// A time that cannot be broken down throws the time type's exception.
inline void WriteXMLElement(const char* szElement, const BSL::CTime& time, std::ostream* pXml, int iIndent)
{
    if (pXml)
        WriteXMLTextElement(szElement, time.Unpack(BSL::CUnpackedTime::ePrecisionMicroseconds).ToString(), pXml,
                            iIndent);
}

// Text up to its first NUL.
inline void WriteXMLElement(const char* szElement, const char* szText, std::ostream* pXml, int iIndent)
{
    if (pXml)
        WriteXMLTextElement(szElement, std::string(szText, std::strlen(szText)), pXml, iIndent);
}

inline void WriteXMLBinaryElement(const char* szElement, const uint8_t* pData, uint32_t u32Size,
                                  const char* szAttribute, uint32_t u32AttributeValue, std::ostream* pXml,
                                  int iIndent)
{
    ASSERT_PRE_CONDITION("Valid pData", pData);
    if (!pXml || !pData)
        return;
    WriteXMLIndent(*pXml, iIndent);
    *pXml << '<' << szElement << ' ' << szAttribute << "=\"" << ToDecimalString(u32AttributeValue) << "\" >0x";
    WriteBinaryAsHex(pData, u32Size, *pXml);
    *pXml << "</" << szElement << ">\n";
}

// Raw data without an attribute (the password digests).
inline void WriteXMLBinaryElement(const char* szElement, const uint8_t* pData, uint32_t u32Size, std::ostream* pXml,
                                  int iIndent)
{
    ASSERT_PRE_CONDITION("Valid pData", pData);
    if (!pXml || !pData)
        return;
    WriteXMLIndent(*pXml, iIndent);
    *pXml << '<' << szElement << ">0x";
    WriteBinaryAsHex(pData, u32Size, *pXml);
    *pXml << "</" << szElement << ">\n";
}

// The first line of a record's XML document.
inline void WriteXMLDeclaration(std::ostream& os)
{
    os << "<?xml version=\"1.0\" ?>\n";
}
