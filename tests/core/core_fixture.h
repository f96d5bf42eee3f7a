// A launcher installed as Host.app/Contents/Applications/QuorvelLauncher.app
// on an in-memory platform, with both store folders present.
#pragma once

#include <gtest/gtest.h>

#include "app/app_delegate.h"
#include "quorvel/build_settings.h"
#include "platform/memory/in_memory_platform.h"
#include "store/entry_key.h"

namespace quorvel::testing {

inline constexpr const char* kHost = "/V/Host.app";
inline constexpr const char* kSupport = "/home/u/.local/share";
inline constexpr const char* kCommon = "/home/u/.local/share/Ostrawick/Quorvel CC/Common";
// Written out in full, so it must stay equal to kCommon followed by /launcher.plist. SetUp creates
// the folder but not this file.
inline constexpr const char* kHostStore =
    "/home/u/.local/share/Ostrawick/Quorvel CC/Common/launcher.plist";
inline const std::string kGroup =
    std::string("/home/u/.local/share/group-containers/") + kApplicationGroupIdentifier;
// Built from kGroup and so kept below it. Test parameters made during static initialization use
// it, which works because this inline variable is defined above them.
inline const std::string kGroupStore = kGroup + "/launcher.plist";

// Dereferences the parse result unchecked, so pass only text that parses as a URL.
inline Url url(const char* text) { return *Url::parse(text); }

// An XML property list with `body` as its root.
inline std::string plistXML(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">" + body +
         "</plist>\n";
}

// A group store whose registry maps `scheme` to `registration` (XML).
inline std::string registryXML(const std::string& entries) {
  return plistXML("<dict><key>scheme_register</key><dict>" + entries + "</dict></dict>");
}

// The texts go in without XML escaping, so a path or scheme with an ampersand or a less-than sign
// would give a malformed store. Join several results to register several schemes.
inline std::string registrationXML(const std::string& scheme, const std::string& path,
                                   bool sandboxed) {
  return "<key>" + scheme + "</key><dict><key>URL</key><string>" + path +
         "</string><key>Sandbox</key>" + (sandboxed ? "<true/>" : "<false/>") + "</dict>";
}

inline RunningApplication runningAt(int pid, const std::string& bundle,
                                    std::optional<std::string> name = "App") {
  return RunningApplication{pid, Url::fileURLWithPath(bundle), std::move(name)};
}

class CoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform.setMainBundle(std::string(kHost) + "/Contents/Applications/QuorvelLauncher.app");
    platform.setApplicationSupportDirectory(kSupport);
    platform.addDirectory(kCommon);
    platform.setGroupContainer(kApplicationGroupIdentifier, kGroup);
    platform.addDirectory(kGroup);
    // Installed last, when the folders are in place; TearDown withdraws the pointer while the
    // member it points to still exists.
    installPlatform(&platform);
  }
  void TearDown() override { installPlatform(nullptr); }

  // The root dictionary stored at `path`, or absent.
  std::optional<PropertyList> storeAt(const std::string& path) const {
    // Absent covers both a missing file and bytes that do not parse, so a test that must tell them
    // apart looks at platform.file itself.
    const auto bytes = platform.file(path);
    if (!bytes) return std::nullopt;
    return PropertyList::parse(*bytes).value;
  }

  // The URL of the request record for `application` in the store at `path`.
  std::optional<std::string> recordURL(const std::string& path,
                                       const std::string& application) const {
    const auto root = storeAt(path);
    if (!root) return std::nullopt;
    const auto record = root->valueForKey(entryKey(application));
    if (!record) return std::nullopt;
    const auto value = record->valueForKey("QuorvelURI");
    return value ? value->stringValue() : std::nullopt;
  }

  // Declared before the delegate, so it is built first and destroyed last.
  InMemoryPlatform platform;
  AppDelegate delegate;
};

}  // namespace quorvel::testing
