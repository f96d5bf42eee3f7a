/*
 * Checks how a URL's scheme is matched to a registered application, and how such registrations are
 * added, removed and listed. They live under scheme_register in the group store, each with a URL
 * path and a Sandbox flag. Lookups go through the delegate, while changes go through
 * SchemeRegistry on top of a RequestStore for the same group, so a test can write with one and
 * read with the other. Both sides have to agree on the case of schemes and on the resolved form of
 * paths.
 */
#include "tests/core/core_fixture.h"
#include "store/request_store.h"
#include "store/scheme_registry.h"

namespace quorvel::testing {
namespace {

// path and sandboxed are either both set or both empty, and both empty means that no registration
// may be found. A registration with only one valid half therefore cannot pass as a partial result.
struct LookupCase {
  const char* name;
  const char* url;
  std::string groupStore;  // empty: no file
  std::optional<std::string> path;
  std::optional<bool> sandboxed;
};

class LookupTest : public CoreTest, public ::testing::WithParamInterface<LookupCase> {};

TEST_P(LookupTest, FindsOnlyWholeWellTypedRegistrations) {
  if (!GetParam().groupStore.empty()) platform.setFile(kGroupStore, GetParam().groupStore);
  // A registry under Application Support is never consulted.
  platform.setFile(kHostStore, registryXML(registrationXML("x", "/Host.app", true)));
  const auto found = delegate.lookupSchemeRegistration(url(GetParam().url)).registration;
  // Wrapping the field in an optional lets an absent registration be compared like any other
  // result, without reading through an empty one.
  EXPECT_EQ(found ? std::optional(found->sandboxed) : std::nullopt, GetParam().sandboxed);
  EXPECT_EQ(found ? std::optional(found->application.path()) : std::nullopt, GetParam().path);
  EXPECT_TRUE(platform.lines().empty());
}

const std::string kGood = registrationXML("x", "/Apps/Target.app", true);

INSTANTIATE_TEST_SUITE_P(
    Registries, LookupTest,
    ::testing::Values(
        LookupCase{"NoGroupStore", "x://a", "", std::nullopt, std::nullopt},
        LookupCase{"NoRegistry", "x://a", plistXML("<dict/>"), std::nullopt, std::nullopt},
        LookupCase{"RegistryIsAnArray", "x://a",
                   plistXML("<dict><key>scheme_register</key><array/></dict>"), std::nullopt,
                   std::nullopt},
        LookupCase{"RegistryIsAString", "x://a",
                   plistXML("<dict><key>scheme_register</key><string>x</string></dict>"),
                   std::nullopt, std::nullopt},
        LookupCase{"OtherScheme", "y://a", registryXML(kGood), std::nullopt, std::nullopt},
        // Schemes are case-insensitive: without an entry as written, the
        // lower-case one counts, and only in that direction.
        LookupCase{"SchemeInCapitalsFindsTheLowerCaseEntry", "X://a", registryXML(kGood),
                   "/Apps/Target.app", true},
        LookupCase{"AnEntryAsWrittenComesFirst", "X://a",
                   registryXML(kGood + registrationXML("X", "/Apps/Upper.app", false)),
                   "/Apps/Upper.app", false},
        LookupCase{"AHalfValidEntryAsWrittenRegistersNothing", "X://a",
                   registryXML("<key>X</key><string>/Apps/Upper.app</string>" + kGood),
                   std::nullopt, std::nullopt},
        LookupCase{"ALowerCaseSchemeDoesNotFindACapitalEntry", "x://a",
                   registryXML(registrationXML("X", "/Apps/Upper.app", true)), std::nullopt,
                   std::nullopt},
        LookupCase{"Registered", "x://a", registryXML(kGood), "/Apps/Target.app", true},
        LookupCase{"RegisteredNotSandboxed", "x://a",
                   registryXML(registrationXML("x", "/Apps/Target.app", false)),
                   "/Apps/Target.app", false},
        LookupCase{"NoSchemeUsesEmptyKey", "//host/a",
                   registryXML(registrationXML("", "/Apps/Empty.app", false)), "/Apps/Empty.app",
                   false},
        LookupCase{"RegistrationIsABareString", "x://a",
                   registryXML("<key>x</key><string>/Apps/Target.app</string>"), std::nullopt,
                   std::nullopt},
        LookupCase{"NoSandboxKey", "x://a",
                   registryXML("<key>x</key><dict><key>URL</key><string>/A.app</string></dict>"),
                   std::nullopt, std::nullopt},
        LookupCase{"SandboxIsAString", "x://a",
                   registryXML("<key>x</key><dict><key>URL</key><string>/A.app</string>"
                               "<key>Sandbox</key><string>YES</string></dict>"),
                   std::nullopt, std::nullopt},
        LookupCase{"SandboxIsANumber", "x://a",
                   registryXML("<key>x</key><dict><key>URL</key><string>/A.app</string>"
                               "<key>Sandbox</key><integer>1</integer></dict>"),
                   std::nullopt, std::nullopt},
        LookupCase{"URLIsANumber", "x://a",
                   registryXML("<key>x</key><dict><key>URL</key><integer>7</integer>"
                               "<key>Sandbox</key><true/></dict>"),
                   std::nullopt, std::nullopt},
        LookupCase{"URLIsData", "x://a",
                   registryXML("<key>x</key><dict><key>URL</key><data>AAE=</data>"
                               "<key>Sandbox</key><true/></dict>"),
                   std::nullopt, std::nullopt},
        LookupCase{"ExtraKeysIgnored", "x://a",
                   registryXML("<key>x</key><dict><key>URL</key><string>/A.app</string>"
                               "<key>Note</key><string>hi</string><key>Sandbox</key><false/>"
                               "</dict>"),
                   "/A.app", false},
        LookupCase{"MalformedNeighbourDoesNotMatter", "x://a",
                   registryXML("<key>y</key><integer>3</integer>" + kGood), "/Apps/Target.app",
                   true}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST_F(CoreTest, AnUnreadableGroupStoreIsReportedByTheReadAlone) {
  platform.setFile(kGroupStore, "not a plist");
  EXPECT_FALSE(delegate.lookupSchemeRegistration(url("x://a")).registration);
  // One line comes from the failed read and none from the lookup, which simply finds no
  // registration.
  EXPECT_EQ(platform.lines().size(), 1u);
  // A list says why it is empty, so that a tool does not show "nothing".
  const RequestStore store(platform, kApplicationGroupIdentifier);
  const auto listed = SchemeRegistry(store).list();
  EXPECT_TRUE(listed.registrations.empty());
  ASSERT_TRUE(listed.unreadable);
  EXPECT_EQ(listed.unreadable->rfind(kGroupStore + ": ", 0), 0u);
}

// The registry that a host keeps, through the component it would use.
TEST_F(CoreTest, RegistrationsAddedAndRemovedAreListedAndFoundKeepingTheRest) {
  platform.setFile(kGroupStore, registryXML(registrationXML("keep", "/Apps/Kept.app", false)) );
  const RequestStore store(platform, kApplicationGroupIdentifier);
  const SchemeRegistry registry(store);
  // The path is given with a trailing slash, and both the list and the lookup below return it
  // without one.
  EXPECT_FALSE(registry.add("x", "/Apps/Target.app/", true).failure);
  EXPECT_FALSE(registry.add("y", "/Apps/Other.app", false).failure);
  const auto removal = registry.remove("y");
  EXPECT_FALSE(removal.change.failure);
  EXPECT_TRUE(removal.wasRegistered);
  // A second removal is reported through wasRegistered, as the first has already taken y out.
  EXPECT_FALSE(registry.remove("y").wasRegistered);
  const auto listed = registry.list().registrations;
  // keep was there before and x was added, while y came and went. The size is asserted first
  // because the next lines index into the list.
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].first, "keep");
  EXPECT_EQ(listed[1].first, "x");
  EXPECT_EQ(listed[1].second.application.path(), "/Apps/Target.app");
  EXPECT_TRUE(listed[1].second.sandboxed);
  // The launcher finds what was added, by the same rules.
  const auto found = delegate.lookupSchemeRegistration(url("x://a")).registration;
  ASSERT_TRUE(found);
  EXPECT_EQ(found->application.path(), "/Apps/Target.app");
  // A relative path is refused, and nothing was printed by the components.
  EXPECT_TRUE(registry.add("z", "Relative.app", false).failure);
  EXPECT_TRUE(platform.lines().empty());
}

// A running application's path never holds a link or a "." or ".."
// component, so a registered path is followed through them; a canonical one
// keeps its exact text.
TEST_F(CoreTest, ARegisteredPathIsFollowedThroughLinksAndDotsAndKeptAsWrittenWithout) {
  platform.setSymbolicLink("/link", "/real");
  // An e followed by the combining acute accent U+0301 in UTF-8. The path has to come back byte
  // for byte, so turning the pair into the single composed letter would fail.
  const std::string decomposed = "/Apps/Cafe\xcc\x81.app";
  const struct {
    std::string registered;
    std::string found;
  } cases[] = {
      {"/link/T.app", "/real/T.app"},
      {decomposed, decomposed},
      {"/Apps/../Apps/T.app", "/Apps/T.app"},
      {"/Apps//./T.app", "/Apps/T.app"},
  };
  for (const auto& c : cases) {
    // The path is written straight into the XML, past SchemeRegistry::add, so what is tested is
    // that the lookup and the list resolve it when they read.
    platform.setFile(kGroupStore, registryXML(registrationXML("x", c.registered, true)));
    const auto found = delegate.lookupSchemeRegistration(url("x://a")).registration;
    ASSERT_TRUE(found) << c.registered;
    EXPECT_EQ(found->application.path(), c.found) << c.registered;
    const RequestStore store(platform, kApplicationGroupIdentifier);
    // The list has to resolve paths as the lookup does, or the two would give different paths for
    // the same entry.
    const auto listed = SchemeRegistry(store).list().registrations;
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].second.application.path(), c.found) << c.registered;
  }
}

// What a host adds is stored as the launcher will follow it: the scheme in
// lower case and the path with its links followed. Removing finds the entry
// as the launcher does.
TEST_F(CoreTest, AnAddedRegistrationIsStoredInLowerCaseThroughItsLinks) {
  platform.setSymbolicLink("/link", "/real");
  const RequestStore store(platform, kApplicationGroupIdentifier);
  const SchemeRegistry registry(store);
  EXPECT_FALSE(registry.add("QuorVel", "/link/T.app", true).failure);
  // Looks at the stored dictionary itself: a lookup resolves links too, so it could not tell which
  // form of the path was written.
  const auto root = storeAt(kGroupStore);
  ASSERT_TRUE(root);
  const auto entries = root->valueForKey("scheme_register");
  ASSERT_TRUE(entries);
  // Exactly one key: QuorVel was stored as quorvel and not a second time as written.
  EXPECT_EQ(entries->keys(), std::vector<std::string>{"quorvel"});
  EXPECT_EQ(entries->valueForKey("quorvel")->valueForKey("URL")->stringValue(), "/real/T.app");
  // A third spelling still finds the entry stored as quorvel. The lookup afterwards confirms that
  // it is really gone and not only reported as removed.
  EXPECT_TRUE(registry.remove("QUORVEL").wasRegistered);
  EXPECT_FALSE(delegate.lookupSchemeRegistration(url("quorvel://a")).registration);
}

}  // namespace
}  // namespace quorvel::testing
