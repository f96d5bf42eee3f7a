// Application bundles on Linux: Name.app/Contents/{Info.plist,MacOS/<exe>}.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/image_mount.h"
#include "values/property_list.h"

namespace quorvel::linux_platform {

// The bundle folder of an executable at <B>/Contents/MacOS/<file>; absent for
// any other location.
std::optional<std::string> bundleOfExecutable(const std::string& executable);

// The launcher's own bundle: the bundle of its executable, or else the folder
// that holds the executable.
std::string ownBundleOfExecutable(const std::string& executable);

// The calling process's executable, from /proc/self/exe; absent when it
// cannot be read.
std::optional<std::string> ownExecutable();

// Contents/MacOS/<CFBundleExecutable>, or Contents/MacOS/<name without its
// extension> when Info.plist does not name one.
std::string bundleExecutable(const std::string& bundle);
// The same, from settings already read.
std::string bundleExecutable(const std::string& bundle, const std::optional<PropertyList>& info);

// CFBundleDisplayName, else CFBundleName, else the folder name without its
// extension.
std::string bundleDisplayName(const std::string& bundle);
// The same, from settings already read.
std::string bundleDisplayName(const std::string& bundle, const std::optional<PropertyList>& info);

// The bundle's Contents/Info.plist; absent when it is missing, is not a
// dictionary, or cannot be read.
std::optional<PropertyList> bundleInfo(const std::string& bundle);

// What one read of a bundle's Contents/Info.plist found.
struct BundleInfoRead {
  // The settings; absent whenever `bundleInfo` gives none.
  std::optional<PropertyList> info;
  // Why the file could not be read, naming it and giving the system's words
  // for the error (and the reader's own, when they say more): a failed open
  // or read, a folder or FIFO in its place, a file too large to read whole.
  // Absent when it was read, or is missing: a missing file, or one that is
  // read but is no dictionary, is no failure and counts as no settings.
  std::optional<std::string> failure;
};

// `bundleInfo` and, when the file could not be read, why.
BundleInfoRead readBundleInfo(const std::string& bundle);

// A string setting of a bundle's Info.plist; absent when the settings, the
// key or a string value is missing.
std::optional<std::string> bundleSetting(const std::optional<PropertyList>& info,
                                         const char* key);

// The URL schemes the bundle claims: every string in the CFBundleURLSchemes
// arrays of its CFBundleURLTypes, in order, each once.
std::vector<std::string> bundleURLSchemes(const std::optional<PropertyList>& info);

// Why the file at `executable` cannot be started; absent when it can (a
// regular file this user may execute).
std::optional<PlatformError> whyNotStartable(const std::string& executable);

// The AppImage this process runs from, as its runtime announces it: $APPDIR
// (the mount, with its links followed and no trailing slash) and $APPIMAGE
// (the image file), both set to absolute paths. Absent otherwise. Whether
// this process really lies in the mount is for the caller to check: the
// variables pass on to whatever an image's program starts.
std::optional<ImageMount> imageMountFromEnvironment();

}  // namespace quorvel::linux_platform
