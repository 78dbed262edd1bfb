// The client's shared registry file, "ClientRegistry.blob" in the client's folder, and the
// paths of the keys the client keeps in it.
//
// The file is opened once per process and shared by every component that holds a reference.
// It holds every user, ticket and setting of the client, so it is never given up because it
// could not be opened, read or written, or because another process held it too long: those
// errors reach the caller, and the next call tries again. Only a file whose image or key tree
// fails its checks is set aside under a name of its own (kept, never deleted), replaced by an
// empty registry, and reported in the activity log.
//
// Paths: every key of the client lies below "Client". The builders join their parts to a base
// path with single backslashes and check nothing; application ids are written in decimal.
#pragma once

#include "Common/Misc/ThreadSafeRefCountedPtr.h"
#include "Common/Registry/Registry.h"

#include <cstdint>
#include <string>

// A new reference to the process's client registry, made by the first call that finds none.
// Thread-safe. Throws the registry's errors (registry::CInUseException while another process
// holds the file past the wait) and those of GetInstallPath.
CThreadSafeRefCountedPtr<registry::IRegistry> GetClientRegistry();

// For the end of the process: writes a change the registry kept from a failed save (another
// program held the file, or refused it), and answers what is not saved, a line each (empty when
// everything is), also written to the activity log. Opens nothing: empty when no call opened
// the registry. Thread-safe.
std::string SaveClientRegistryForExit();

// base\_Users
std::string GetUsersKeyName(const std::string& sBaseKey);
// base\_Users\user
std::string GetUserKeyName(const std::string& sBaseKey, const std::string& sUserName);
// base\_Users\user\_Apps
std::string GetUserAppsKeyName(const std::string& sBaseKey, const std::string& sUserName);
// base\_Apps
std::string GetAppsKeyName(const std::string& sBaseKey);
// base\_Users\user\_Apps\id
std::string GetUserAppKeyName(const std::string& sBaseKey, const std::string& sUserName, uint32_t u32AppId);
// base\_Apps\id
std::string GetAppKeyName(const std::string& sBaseKey, uint32_t u32AppId);
