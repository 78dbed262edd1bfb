// A map of named string arguments, read from lines of name=value pairs.
//
// Names are case-sensitive and kept exactly as written. A name and the same name with "!" in
// front (its alias) denote one setting: every lookup tries the name, then its alias. Giving a
// setting twice is an error unless the later one is written with the leading "!", which then
// replaces the earlier one.
//
// Thread safety: lookups (IsDefined, Get) may run on several threads at once; the one-entry
// lookup cache they share is guarded. Changes (Parse, Insert, InsertAll, Erase) must not run
// alongside any other call. A reference returned by Get stays valid until its entry is erased.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>

namespace common {

class CNamedArgsException : public std::runtime_error
{
public:
    explicit CNamedArgsException(const std::string& sMessage) : std::runtime_error(sMessage) {}
};

// A syntax error in a line, or a refused insertion.
class CNamedArgsInsertException : public CNamedArgsException
{
public:
    explicit CNamedArgsInsertException(const std::string& sMessage) : CNamedArgsException(sMessage) {}
};

class CNamedArgsUndefinedNameException : public CNamedArgsException
{
public:
    explicit CNamedArgsUndefinedNameException(const std::string& sMessage) : CNamedArgsException(sMessage) {}
};

class CNamedArgs
{
public:
    CNamedArgs();
    explicit CNamedArgs(const char* szArgsLine);

    // Adds every pair of the line in the order written; throws CNamedArgsInsertException.
    void Parse(const char* szArgsLine);
    void Insert(const std::string& sName, const std::string& sValue);
    // Inserts every pair of the other map in ascending order of name.
    void InsertAll(const CNamedArgs& other);
    void Erase(const std::string& sName);

    bool IsDefined(const std::string& sName) const;
    // Throws CNamedArgsUndefinedNameException for a name that is not defined.
    const std::string& Get(const std::string& sName) const;
    std::string GetAliasName(const std::string& sName) const;
    uint32_t GetCount() const;

private:
    CNamedArgs(const CNamedArgs&) = delete;
    CNamedArgs& operator=(const CNamedArgs&) = delete;

    typedef std::map<std::string, std::string> TNamedArgsMap;

    // The entry of the name or its alias, through the cache; end() when neither is defined.
    TNamedArgsMap::const_iterator Lookup(const std::string& sName) const;
    // The entry of the name or its alias, ignoring the cache.
    TNamedArgsMap::iterator FindEntry(const std::string& sName);
    // Forgets the cached entry when it belongs to the name or its alias.
    void ForgetCached(const std::string& sName);

    TNamedArgsMap m_NamedArgsMap;
    // The one-entry lookup cache: the name last looked up and its entry.
    mutable std::mutex m_CacheMutex;
    mutable std::string m_sCachedName;
    mutable TNamedArgsMap::const_iterator m_iterCachedEntry;
};

} // namespace common
