// Names that the launcher shares with the host application.
#pragma once

#include <cstddef>

namespace quorvel {

#ifndef QUORVEL_APPLICATION_GROUP
#define QUORVEL_APPLICATION_GROUP "group.com.ostrawick.quorvel"
#endif

// The application group whose container holds the sandboxed store; the host
// application uses the same group. A build setting.
inline constexpr const char* kApplicationGroupIdentifier = QUORVEL_APPLICATION_GROUP;

inline constexpr const char* kStoreFileName = "launcher.plist";
inline constexpr const char* kSchemeRegistryKey = "scheme_register";
inline constexpr const char* kRequestURLKey = "QuorvelURI";
inline constexpr const char* kRequestURLsKey = "QuorvelURIs";
// Beside the store, the copies of stores that could not be read.
inline constexpr const char* kUnreadableCopyMarker = ".unreadable-";
inline constexpr std::size_t kUnreadableCopiesKept = 3;
inline constexpr const char* kOpenURLNotification = "OpenQuorvelURINotification";

}  // namespace quorvel
