// The host's side in a desktop session of its own: the library runs in the
// test's process, against real launchers, quorvelctl and the example hosts.
#pragma once

#include "quorvel/host.h"
#include "tests/e2e/desktop_session.h"

namespace quorvel::testing {

class HostSide : public DesktopSession {
 protected:
  // The library runs in this process: it gets the session's folders and bus.
  void useSessionHere() const {
    for (const char* name : {"HOME", "XDG_DATA_HOME", "DBUS_SESSION_BUS_ADDRESS"}) {
      setenv(name, environment().at(name).c_str(), 1);
    }
  }

  fs::path bundle(const std::string& name) const { return temp.path() / "Apps" / (name + ".app"); }

  // A test target bundle `name`, registered through quorvelctl for `scheme`;
  // it records its starts in receiptsFolder().
  fs::path registeredTarget(const std::string& scheme, const std::string& name, bool sandboxed) {
    fs::create_directories(receiptsFolder());
    makeTargetBundle(bundle(name), name);
    std::vector<std::string> add{"scheme", "add", scheme, bundle(name).string()};
    if (sandboxed) add.emplace_back("--sandboxed");
    const Finished added = ctl(add);
    EXPECT_EQ(added.status, 0) << added.output;
    return bundle(name);
  }

  fs::path receiptsFolder() const { return temp.path() / "receipts"; }

 public:
  std::map<std::string, std::string> environmentForChildren() const { return environment(); }
};

struct Collected {
  std::vector<std::string> urls;
};

// Adds the `count` URLs of a take or a broadcast to the Collected at `into`.
inline void collect(const char* const* urls, size_t count, void* into) {
  auto& collected = static_cast<Collected*>(into)->urls;
  collected.insert(collected.end(), urls, urls + count);
}

// A store's text holding one record, under `key`, of `urls` (the last of
// them its single URL).
inline std::string recordOf(const std::string& key, const std::vector<std::string>& urls) {
  std::string list;
  for (const std::string& url : urls) list += "<string>" + url + "</string>";
  return "<plist version=\"1.0\"><dict><key>" + key + "</key><dict><key>QuorvelURI</key>" +
         "<string>" + urls.back() + "</string><key>QuorvelURIs</key><array>" + list +
         "</array></dict></dict></plist>";
}

}  // namespace quorvel::testing
