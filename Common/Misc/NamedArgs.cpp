/*
 * Turns a line of name=value pairs into map entries and answers lookups from them. Parse walks the
 * line with one pointer and hands each pair to Insert, which asks FindEntry whether the setting
 * exists and then adds, replaces or refuses it. Reads go through Lookup, which remembers its last
 * hit in a one-entry cache. Insert and Erase have to call ForgetCached before they remove an
 * entry, or the cache would keep an iterator to a destroyed node.
 */
#include "Common/Misc/NamedArgs.h"

#include "Common/Misc/Assert.h"

#include <cstring>

namespace common {

namespace {

bool IsBlank(char c)
{
    return c == ' ' || c == '\t';
}

bool IsNameCharacter(char c)
{
    return c != '\0' && c != '=' && !IsBlank(c) && c != '"' && c != '\'';
}

bool IsQuote(char c)
{
    return c == '"' || c == '\'';
}

} // namespace

// The cache iterator is initialised from the map, so the map must stay declared before it in the
// class.
CNamedArgs::CNamedArgs() : m_iterCachedEntry(m_NamedArgsMap.end()) {}

CNamedArgs::CNamedArgs(const char* szArgsLine) : m_iterCachedEntry(m_NamedArgsMap.end())
{
    ASSERT_PRE_CONDITION("non-null szArgsLine", szArgsLine);
    if (szArgsLine != nullptr)
        Parse(szArgsLine);
}

// Pairs are stored as they are read, so when a later one throws, the earlier ones stay in the map.
void CNamedArgs::Parse(const char* szArgsLine)
{
    if (szArgsLine == nullptr)
        return;
    const std::string sLine = szArgsLine;
    const char* p = szArgsLine;
    for (;;)
    {
        while (IsBlank(*p))
            ++p;
        if (*p == '\0')
            return;

        const char* pNameStart = p;
        while (IsNameCharacter(*p))
            ++p;
        if (p == pNameStart)
            throw CNamedArgsInsertException("Bad arg name in line: " + sLine);
        const std::string sName(pNameStart, p);

        while (IsBlank(*p))
            ++p;
        if (*p != '=')
            throw CNamedArgsInsertException("Missing key/value separator ('=') in line: " + sLine);
        // A run of '=' counts as one separator: a==b gives a the value "b".
        while (*p == '=')
            ++p;

        // Blanks after the separator are skipped too, so in "a= b=2" the value of a is "b=2".
        while (IsBlank(*p))
            ++p;
        if (*p == '\0')
            throw CNamedArgsInsertException("Missing value for '" + sName + "' in args line: " + sLine);

        std::string sValue;
        if (IsQuote(*p))
        {
            // Either kind of quote closes either kind.
            const char* pValueStart = ++p;
            while (*p != '\0' && !IsQuote(*p))
                ++p;
            if (*p == '\0')
                throw CNamedArgsInsertException("Missing end-quote in args line: " + sLine);
            sValue.assign(pValueStart, p);
            // Steps over the closing quote, which would otherwise be taken for a bad name on the
            // next round.
            ++p;
        }
        else
        {
            const char* pValueStart = p;
            // Only a blank or the end stops an unquoted value, so a=b=c stores "b=c".
            while (*p != '\0' && !IsBlank(*p))
                ++p;
            sValue.assign(pValueStart, p);
        }
        Insert(sName, sValue);
    }
}

void CNamedArgs::Insert(const std::string& sName, const std::string& sValue)
{
    ASSERT_PRE_CONDITION("non-empty sName", sName.length());
    if (sName.empty())
        return;

    TNamedArgsMap::iterator iterFound = FindEntry(sName);
    if (iterFound != m_NamedArgsMap.end())
    {
        // After a=1, a second a=2 throws, while !a=2 replaces it and is stored under "!a". A later
        // a=3 then throws as well, because FindEntry reaches "!a" through the alias.
        if (sName[0] != '!')
            throw CNamedArgsInsertException("Failed to insert " + sName + "=" + sValue +
                                            " - already defined to: " + iterFound->second);
        ForgetCached(sName);
        // The old entry may have the other spelling as its key, so it is erased rather than
        // assigned to.
        m_NamedArgsMap.erase(iterFound);
        DEBUG_ASSERT(! IsDefined(sName));
    }
    if (!m_NamedArgsMap.emplace(sName, sValue).second)
        throw CNamedArgsInsertException("Failed to store named arg " + sName + "=" + sValue);
    ASSERT_POST_CONDITION("done insert", m_NamedArgsMap[sName] == sValue);
}

void CNamedArgs::InsertAll(const CNamedArgs& other)
{
    for (const auto& entry : other.m_NamedArgsMap)
        Insert(entry.first, entry.second);
}

void CNamedArgs::Erase(const std::string& sName)
{
    if (sName.empty())
        return;
    TNamedArgsMap::iterator iterFound = FindEntry(sName);
    if (iterFound != m_NamedArgsMap.end())
    {
        ForgetCached(sName);
        m_NamedArgsMap.erase(iterFound);
    }
    ASSERT_POST_CONDITION("done erase", ! IsDefined(sName));
}

bool CNamedArgs::IsDefined(const std::string& sName) const
{
    ASSERT_PRE_CONDITION("non-empty sName", sName.length());
    if (sName.empty())
        return false;
    return Lookup(sName) != m_NamedArgsMap.end();
}

const std::string& CNamedArgs::Get(const std::string& sName) const
{
    // An empty name skips Lookup, where its alias "!" could match an entry of that name.
    const TNamedArgsMap::const_iterator iter = sName.empty() ? m_NamedArgsMap.end() : Lookup(sName);
    if (iter == m_NamedArgsMap.end())
        throw CNamedArgsUndefinedNameException("Tried to read undefined arg name: " + sName);
    return iter->second;
}

// Turns "a" into "!a" and "!a" into "a", removing just one leading "!".
std::string CNamedArgs::GetAliasName(const std::string& sName) const
{
    ASSERT_PRE_CONDITION("non-empty sName", sName.length());
    if (!sName.empty() && sName[0] == '!')
        return sName.substr(1);
    return "!" + sName;
}

uint32_t CNamedArgs::GetCount() const
{
    return static_cast<uint32_t>(m_NamedArgsMap.size());
}

CNamedArgs::TNamedArgsMap::const_iterator CNamedArgs::Lookup(const std::string& sName) const
{
    const std::string sAlias = GetAliasName(sName);
    {
        std::lock_guard<std::mutex> lock(m_CacheMutex);
        // An empty cached name means that nothing is cached.
        if (!m_sCachedName.empty() && (m_sCachedName == sName || m_sCachedName == sAlias))
            return m_iterCachedEntry;
    }
    TNamedArgsMap::const_iterator iterPos = m_NamedArgsMap.find(sName);
    if (iterPos == m_NamedArgsMap.end())
        iterPos = m_NamedArgsMap.find(sAlias);
    ASSERT_POST_CONDITION("Valid iterator", iterPos == m_NamedArgsMap.end() || ( iterPos->first == sName || iterPos->first == GetAliasName(sName) ));
    // Misses are not cached, so adding an entry never has to reset the cache.
    if (iterPos != m_NamedArgsMap.end())
    {
        std::lock_guard<std::mutex> lock(m_CacheMutex);
        m_sCachedName = sName;
        m_iterCachedEntry = iterPos;
    }
    return iterPos;
}

CNamedArgs::TNamedArgsMap::iterator CNamedArgs::FindEntry(const std::string& sName)
{
    TNamedArgsMap::iterator iter = m_NamedArgsMap.find(sName);
    if (iter == m_NamedArgsMap.end())
        iter = m_NamedArgsMap.find(GetAliasName(sName));
    return iter;
}

void CNamedArgs::ForgetCached(const std::string& sName)
{
    std::lock_guard<std::mutex> lock(m_CacheMutex);
    if (!m_sCachedName.empty() && (m_sCachedName == sName || m_sCachedName == GetAliasName(sName)))
    {
        m_sCachedName.clear();
        m_iterCachedEntry = m_NamedArgsMap.end();
    }
}

} // namespace common
