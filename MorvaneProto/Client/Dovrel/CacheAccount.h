// What the cache manager needs of the account facade: the logged-on user, where the client's
// keys lie, the cache root, one setting and a way to ask the server which version of an
// application is current. The account facade implements it.
#pragma once

// Before the class: the system's GetUserName macro then renames it the same way everywhere.
#include <windows.h>

#include <cstdint>
#include <functional>
#include <string>

namespace Zarn {

class ICacheAccount
{
public:
    virtual ~ICacheAccount() {}
    // Empty when nobody is logged on.
    virtual std::string GetUserName() const = 0;
    // The key under which the client's keys lie ("Client").
    virtual std::string GetRootRegKey() const = 0;
    // The cache root folder.
    virtual std::string GetRootDirPath() const = 0;
    // The user's "AcceptDefaultCacheSize"; true when the value is absent.
    virtual bool GetAcceptDefaultCacheSize() const = 0;

    // Asks the server for the current version id of an application. Made on the caller's
    // thread and called on another: it holds everything it uses, so that a call given up may
    // outlive the account. Throws when the server cannot be reached or no longer offers the
    // application.
    typedef std::function<uint32_t(uint32_t uAppId)> TCurrentVersionQuery;
    virtual TCurrentVersionQuery GetCurrentVersionQuery() const = 0;
};

} // namespace Zarn
