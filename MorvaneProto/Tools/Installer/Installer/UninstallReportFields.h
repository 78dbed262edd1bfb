// The fields of the report that the client's "/uninstall" leaves for the uninstaller
// (SetupConstants::cszUninstallReportName). A line is its kind and its fields, each joined by
// "|", and is ended by CR LF. A field holds any text, a link's target with a "|" in it among
// them: "%", "|" and every character below 0x20 are written as "%" and two upper-case hex
// digits ("%25", "%7C", "%0D", "%0A"), so no field breaks its line or the next field, and each
// reads back as it was written. Both programs build these from this header alone.
#pragma once

#include <initializer_list>
#include <string>

namespace Zarn {
namespace UninstallReport {

inline std::string EscapeField(const std::string& sText)
{
    static const char s_acHex[] = "0123456789ABCDEF";
    std::string sField;
    sField.reserve(sText.size());
    for (char c : sText)
    {
        const unsigned char u = static_cast<unsigned char>(c);
        if (c == '%' || c == '|' || u < 0x20)
        {
            sField += '%';
            sField += s_acHex[u >> 4];
            sField += s_acHex[u & 0x0F];
        }
        else
        {
            sField += c;
        }
    }
    return sField;
}

// False when the field holds a "%" without two hex digits after it, or a character that a
// written field never holds ("|", CR, LF); sText is then left as it was.
inline bool UnescapeField(const std::string& sField, std::string& sText)
{
    const auto fnDigit = [](char c, unsigned& uDigit) {
        if (c >= '0' && c <= '9')
            uDigit = static_cast<unsigned>(c - '0');
        else if (c >= 'A' && c <= 'F')
            uDigit = static_cast<unsigned>(c - 'A' + 10);
        else if (c >= 'a' && c <= 'f')
            uDigit = static_cast<unsigned>(c - 'a' + 10);
        else
            return false;
        return true;
    };
    std::string sResult;
    sResult.reserve(sField.size());
    for (std::string::size_type u = 0; u < sField.size(); ++u)
    {
        const char c = sField[u];
        if (c == '|' || c == '\r' || c == '\n')
            return false;
        if (c != '%')
        {
            sResult += c;
            continue;
        }
        unsigned uHigh = 0;
        unsigned uLow = 0;
        if (sField.size() - u < 3)
            return false;
        if (!fnDigit(sField[u + 1], uHigh) || !fnDigit(sField[u + 2], uLow))
            return false;
        sResult += static_cast<char>((uHigh << 4) | uLow);
        u += 2;
    }
    sText.swap(sResult);
    return true;
}

// "kind|field|field" with each field escaped; without the line's CR LF. A field is never empty:
// an empty text is written as "(no text)". The client writes its report's lines with this and
// nothing else.
inline std::string Line(const char* szKind, std::initializer_list<std::string> fields)
{
    std::string sLine(szKind);
    for (const std::string& sField : fields)
        sLine += "|" + EscapeField(sField.empty() ? std::string("(no text)") : sField);
    return sLine;
}

} // namespace UninstallReport
} // namespace Zarn
