#include "tests/core/core_fixture.h"

namespace quorvel::testing {
namespace {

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
  std::optional<Url> registered = Url::fileURLWithPath("/stale");
  const auto sandboxed = delegate.lookupSchemeRegistration(url(GetParam().url), registered);
  EXPECT_EQ(sandboxed, GetParam().sandboxed);
  EXPECT_EQ(registered ? std::optional(registered->path()) : std::nullopt, GetParam().path);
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
        LookupCase{"SchemeCaseDiffers", "X://a", registryXML(kGood), std::nullopt, std::nullopt},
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
  std::optional<Url> registered;
  EXPECT_FALSE(delegate.lookupSchemeRegistration(url("x://a"), registered));
  EXPECT_FALSE(registered);
  EXPECT_EQ(platform.lines().size(), 1u);
}

}  // namespace
}  // namespace quorvel::testing
