// The built launcher installed in Host.app/Contents/Applications in a
// temporary home, with no session bus, and helpers to read its stores.
#pragma once

#include "values/property_list.h"
#include "quorvel/build_settings.h"
#include "store/entry_key.h"
#include "tests/support/sandbox.h"

namespace quorvel::testing {

// Each test gets its own folder tree, and every path and environment value below is derived from
// it. SetUp builds the host bundle and copies the launcher into it; a test then starts that copy
// through launch(), waits for it, and compares the stores and receipts it left with what it
// expects.
class InstalledLauncher : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(receiptsFolder);
    // Only the parent folder is made, so a test can take the store file's absence as proof that
    // nothing was recorded.
    fs::create_directories(hostStore.parent_path());
    makeTargetBundle(host, "Host");
    fs::create_directories(host / "Contents/Applications");
    fs::copy(QUORVEL_LAUNCHER_BUNDLE, host / "Contents/Applications/QuorvelLauncher.app",
             fs::copy_options::recursive);
  }

  std::map<std::string, std::string> environment(
      const std::map<std::string, std::string>& extra = {}) const {
    std::map<std::string, std::string> overrides{
        {"HOME", (temp.path() / "home").string()},
        {"XDG_DATA_HOME", "<unset>"},
        {"QUORVEL_TEST_RECEIPTS", receiptsFolder.string()},
        // No session bus: the broadcast is skipped silently.
        {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"},
        {"XDG_RUNTIME_DIR", "<unset>"}};
    // Applied last, so an extra entry replaces a default of the same name.
    for (const auto& [key, value] : extra) overrides[key] = value;
    return environmentWith(overrides);
  }

  // Returns without waiting: the caller waits for the child or signals it first.
  std::unique_ptr<Child> launch(const std::vector<std::string>& urls) const {
    std::vector<std::string> argv{launcher.string()};
    argv.insert(argv.end(), urls.begin(), urls.end());
    return std::make_unique<Child>(argv, environment());
  }

  static std::optional<PropertyList> storeAt(const fs::path& path) {
    const auto bytes = readFile(path);
    if (!bytes) return std::nullopt;
    return PropertyList::parse(*bytes).value;
  }

  // The URL of the request record for the bundle at `target`.
  static std::optional<std::string> recordIn(const PropertyList& root, const fs::path& target) {
    const auto record = root.valueForKey(entryKey(target.string()));
    if (!record) return std::nullopt;
    return record->valueForKey("QuorvelURI")->stringValue();
  }

  static std::optional<std::string> recordFor(const fs::path& store, const fs::path& target) {
    const auto root = storeAt(store);
    // A missing store and a missing record both give nullopt, so a test that needs the store to
    // survive must check that separately.
    return root ? recordIn(*root, target) : std::nullopt;
  }

  // Declared first because members are initialised in declaration order and the paths below read
  // it.
  TempFolder temp;
  fs::path receiptsFolder = temp.path() / "receipts";
  fs::path host = temp.path() / "Host.app";
  fs::path launcher =
      host / "Contents/Applications/QuorvelLauncher.app/Contents/MacOS/quorvel-launcher";
  fs::path hostStore = temp.path() / "home/.local/share/Ostrawick/Quorvel CC/Common/launcher.plist";
  fs::path groupStore = temp.path() / "home/.local/share/group-containers" /
                        kApplicationGroupIdentifier / "launcher.plist";
};

}  // namespace quorvel::testing
