/*
 * Works out a bundle's layout and settings from paths and its Info.plist. The path functions only
 * take strings apart, while the settings pass through one reader, which turns a missing or
 * unusable file into absent settings. Executable, display name and URL schemes are then derived
 * from those settings, with fallbacks where a value is absent. A caller that needs several of them
 * can read the settings once and pass them to the overloads that take them. A derived executable
 * path is not checked for existence until it is given to the startability check.
 */
#include "linux/bundles.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "linux/files.h"
#include "linux/linux_files.h"
#include "linux/system_error.h"
#include "values/property_list.h"
#include "values/url.h"

namespace quorvel::linux_platform {
namespace {

std::string withoutExtension(const std::string& name) {
  // Only the last extension goes: "Mail.app" gives "Mail", "a.b.app" gives "a.b". A leading dot is
  // part of the name, so ".app" stays whole rather than becoming empty.
  const std::size_t dot = name.rfind('.');
  return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

}  // namespace

// Goes by the path's text alone: "/opt/Mail.app/Contents/MacOS/mail" gives "/opt/Mail.app". The
// folder's own name is not checked, so it need not end in ".app".
std::optional<std::string> bundleOfExecutable(const std::string& executable) {
  const std::string macos = parentPathOf(executable);
  if (lastPathComponentOf(macos) != "MacOS") return std::nullopt;
  const std::string contents = parentPathOf(macos);
  if (lastPathComponentOf(contents) != "Contents") return std::nullopt;
  const std::string bundle = parentPathOf(contents);
  // An unchanged path means there is no folder above Contents to be the bundle.
  if (bundle == contents) return std::nullopt;
  return bundle;
}

std::string ownBundleOfExecutable(const std::string& executable) {
  return bundleOfExecutable(executable).value_or(parentPathOf(executable));
}

std::optional<std::string> ownExecutable() {
  std::string executable(4096, '\0');
  const ssize_t length = readlink("/proc/self/exe", executable.data(), executable.size());
  // readlink cuts a long path without an error and adds no NUL. A full buffer may therefore hold a
  // cut path and is refused, which leaves 4095 bytes as the longest accepted.
  if (length <= 0 || static_cast<std::size_t>(length) >= executable.size()) return std::nullopt;
  executable.resize(static_cast<std::size_t>(length));
  return executable;
}

std::optional<PropertyList> bundleInfo(const std::string& bundle) {
  return readBundleInfo(bundle).info;
}

BundleInfoRead readBundleInfo(const std::string& bundle) {
  // Any program may sit in a bundle; its settings file is read like the store,
  // so a FIFO or a folder in its place cannot stall the walk.
  const std::string path = bundle + "/Contents/Info.plist";
  const FileRead read = readWholeRegularFile(path);
  if (read.state == FileRead::State::Failed) {
    const std::string system = systemErrorText(read.error.code);
    const std::string& own = read.error.localizedDescription;
    // The reader's own text is added in brackets only when it says something the system's does
    // not.
    return {std::nullopt, path + " cannot be read: " + system +
                              (own.empty() || own == system ? "" : " (" + own + ")")};
  }
  if (read.state == FileRead::State::Missing) return {};
  auto parsed = PropertyList::parse(read.bytes);
  if (!parsed.value || !parsed.value->isDictionary()) return {};
  return {std::move(parsed.value), std::nullopt};
}

std::optional<std::string> bundleSetting(const std::optional<PropertyList>& info,
                                         const char* key) {
  if (!info) return std::nullopt;
  const auto value = info->valueForKey(key);
  if (!value) return std::nullopt;
  return value->stringValue();
}

std::string bundleExecutable(const std::string& bundle) {
  return bundleExecutable(bundle, bundleInfo(bundle));
}

std::string bundleExecutable(const std::string& bundle, const std::optional<PropertyList>& info) {
  auto named = bundleSetting(info, "CFBundleExecutable");
  // The executable lives in Contents/MacOS; a name that would lead out of
  // that folder is not an executable name.
  if (named && (named->empty() || named->find('/') != std::string::npos ||
                *named == "." || *named == "..")) {
    named.reset();
  }
  return bundle + "/Contents/MacOS/" + named.value_or(withoutExtension(lastPathComponentOf(bundle)));
}

std::string bundleDisplayName(const std::string& bundle) {
  return bundleDisplayName(bundle, bundleInfo(bundle));
}

std::string bundleDisplayName(const std::string& bundle, const std::optional<PropertyList>& info) {
  for (const char* key : {"CFBundleDisplayName", "CFBundleName"}) {
    auto name = bundleSetting(info, key);
    // An empty name falls through to the next key, and in the end to the folder name.
    if (name && !name->empty()) return *name;
  }
  return withoutExtension(lastPathComponentOf(bundle));
}

std::vector<std::string> bundleURLSchemes(const std::optional<PropertyList>& info) {
  std::vector<std::string> schemes;
  const auto types = info ? info->valueForKey("CFBundleURLTypes") : std::nullopt;
  if (!types) return schemes;
  for (const PropertyList& type : types->elements()) {
    const auto claimed = type.valueForKey("CFBundleURLSchemes");
    if (!claimed) continue;
    for (const PropertyList& scheme : claimed->elements()) {
      const auto text = scheme.stringValue();
      // The comparison is exact, so "Web" and "web" would both be kept. Entries that are not
      // strings are skipped.
      if (text && std::find(schemes.begin(), schemes.end(), *text) == schemes.end()) {
        schemes.push_back(*text);
      }
    }
  }
  return schemes;
}

std::optional<PlatformError> whyNotStartable(const std::string& executable) {
  struct stat info {};
  if (stat(executable.c_str(), &info) != 0) {
    // errno is read first, as braces evaluate left to right, so building the message cannot change
    // it.
    return PlatformError{errno, "there is no executable at " + executable};
  }
  // A folder can pass the X_OK test below, so the file type is tested first. stat succeeded and
  // left no error to report, hence the fixed EACCES.
  if (!S_ISREG(info.st_mode)) return PlatformError{EACCES, executable + " is not executable"};
  if (access(executable.c_str(), X_OK) != 0) {
    return PlatformError{errno, executable + " is not executable"};
  }
  return std::nullopt;
}

std::optional<ImageMount> imageMountFromEnvironment() {
  const char* folder = std::getenv("APPDIR");
  const char* image = std::getenv("APPIMAGE");
  if (folder == nullptr || image == nullptr || folder[0] != '/' || image[0] != '/') {
    return std::nullopt;
  }
  // Bundle paths are compared with their links followed; so is the mount.
  std::string resolved = LinuxFiles().resolvedPath(folder);
  while (resolved.size() > 1 && resolved.back() == '/') resolved.pop_back();
  // A mount at the root would make every absolute path seem to lie inside the image.
  if (resolved == "/") return std::nullopt;
  return ImageMount{std::move(resolved), image};
}

}  // namespace quorvel::linux_platform
