// Manifest reading and the host side of the plugin context.
#include "core/plugins/plugin_context.h"
#include "core/plugins/plugin_manifest.h"
#include "support/temp_env.h"

#include <QSettings>
#include <gtest/gtest.h>

namespace qv {
namespace {

// The id is the one key a table must have. A name that is missing is filled with the id, so both
// read "kv", and the other fields get values a caller can use without checking whether the key was
// there.
TEST(PluginManifestTest, TableWithOnlyIdTakesDefaults) {
    const auto m = manifest_from_table(ojson{{"id", "kv"}});
    ASSERT_TRUE(m);
    EXPECT_EQ(m->id, "kv");
    EXPECT_EQ(m->name, "kv");
    EXPECT_EQ(m->version, "0.0.0");
    EXPECT_EQ(m->api_version, 1);
    EXPECT_TRUE(m->requires_.empty());
    EXPECT_FALSE(m->dev_only);
    for (const std::string *text :
         {&m->description, &m->author, &m->homepage, &m->legal_notice, &m->category})
        EXPECT_TRUE(text->empty());
}

// Values of the wrong JSON kind are converted, not refused: the number 42 becomes the text "42",
// the text "2" becomes the integer 2, 1 becomes true, and the 7 inside the list becomes "7".
TEST(PluginManifestTest, FieldsAreConvertedToTheirKinds) {
    const auto m = manifest_from_table(ojson::parse(R"({
        "id": 42, "name": "", "version": 3, "api_version": "2", "dev_only": 1,
        "requires": ["requests", 7], "category": "device", "legal_notice": "Terms"})"));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->id, "42");
    EXPECT_EQ(m->name, "42");  // empty name falls back to the id
    EXPECT_EQ(m->version, "3");
    EXPECT_EQ(m->api_version, 2);
    EXPECT_TRUE(m->dev_only);
    EXPECT_EQ(m->requires_, (std::vector<std::string>{"requests", "7"}));
    EXPECT_EQ(m->category, "device");
    EXPECT_EQ(m->legal_notice, "Terms");
}

// A table without a usable id counts as "not a manifest" and gives no error text. An empty error
// next to a failed result is how a caller tells this case from a manifest that has an id but a bad
// field, as in the api_version test below.
TEST(PluginManifestTest, TablesThatAreNotManifests) {
    const char *cases[] = {R"({"name": "no id"})", R"({"id": ""})", R"({"id": null})",
                           R"(["id", "kv"])", R"("kv")"};
    for (const char *text : cases) {
        QString error;
        EXPECT_FALSE(manifest_from_table(ojson::parse(text), &error)) << text;
        EXPECT_TRUE(error.isEmpty()) << text;
    }
}

// Each case is raw JSON text, so the inner quotes make "2.0" a string. The text "2" is accepted
// above, but "2.0" and 1.5 are not rounded and true is not read as 1. The error must name the
// field.
TEST(PluginManifestTest, ApiVersionThatIsNotAWholeNumberIsRejected) {
    for (const char *v : {R"("abc")", R"("2.0")", "1.5", "true", "[2]"}) {
        QString error;
        const auto table = ojson::parse(std::string(R"({"id": "x", "api_version": )") + v + "}");
        EXPECT_FALSE(manifest_from_table(table, &error)) << v;
        EXPECT_TRUE(error.contains("api_version")) << v;
    }
}

// The two inputs differ in whether "requires" is given, and both must yield the same ten keys,
// with dev_only dropped.
TEST(PluginManifestTest, MapFormHasFixedKeysAndNoDevOnly) {
    for (const char *text : {R"({"id": "kv", "dev_only": true})",
                             R"({"id": "kv", "requires": [], "dev_only": true})"}) {
        const auto m = manifest_from_table(ojson::parse(text));
        ASSERT_TRUE(m);
        const ojson d = manifest_to_dict(*m);
        // Keys are compared as a sequence, so their order is part of the check. A map that sorted
        // its keys would fail here, since "api_version" would come before "id".
        std::vector<std::string> keys;
        for (auto it = d.begin(); it != d.end(); ++it) keys.push_back(it.key());
        EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "version", "api_version",
                                                  "description", "author", "homepage",
                                                  "legal_notice", "requires", "category"}));
        EXPECT_EQ(d["requires"], ojson::array());
        EXPECT_EQ(d["api_version"], 1);
    }
}

// Overrides download_song alone, so whatever else the tests call on it is the behaviour of the
// base class.
class OnlyDownloads : public DownloadSource {
public:
    DownloadResult download_song(const SongInfo &song, const std::string &,
                                 const DownloadOptions &, const Hooks &) override {
        return {song.title, {}};
    }
};

class Target : public ExportTarget {
public:
    explicit Target(std::string id) : id_(std::move(id)) {}
    std::string id() const override { return id_; }

private:
    std::string id_;
};

// The name is set by hand because the fallback from name to id belongs to manifest_from_table,
// which is not used here.
PluginManifest manifest_with_id(const std::string &id) {
    PluginManifest m;
    m.id = id;
    m.name = id;
    return m;
}

TEST(PluginContextTest, SourceWithOnlyDownloadSongTakesThePluginIdAndDefaults) {
    PluginContext ctx(manifest_with_id("kv"));
    auto named = std::make_shared<OnlyDownloads>();
    // Set before registration: the context fills in the plugin id for a source whose id is empty
    // and keeps one that is already there.
    named->id = "direct2";
    ctx.add_download_source(std::make_shared<OnlyDownloads>());
    ctx.add_download_source(named);
    ASSERT_EQ(ctx.download_sources().size(), 2u);
    DownloadSource &src = *ctx.download_sources()[0];
    EXPECT_EQ(src.id, "kv");
    EXPECT_EQ(ctx.download_sources()[1]->id, "direct2");

    EXPECT_EQ(src.is_configured(), (std::pair<bool, std::string>{true, ""}));
    EXPECT_FALSE(src.supports_library);
    const LibraryResult lib = src.fetch_library();
    EXPECT_FALSE(lib.ok());
    // The text starts with the id given at registration, so this also shows that the default
    // method reads the source's current id.
    EXPECT_EQ(lib.error, "kv does not support a browsable library");
    EXPECT_EQ(src.create_picker(), nullptr);
    EXPECT_EQ(src.get_verification_coordinator(), nullptr);
}

TEST(PluginContextTest, RegistrationsKeepOrderAndDefaults) {
    PluginContext ctx(manifest_with_id("kv"));
    EXPECT_EQ(ctx.skey("accounts"), "plugin.kv.accounts");
    // With nothing registered the list is empty. Below, two features still give a single "feature"
    // entry, and "settings" comes before "rig" although the settings page is added last.
    EXPECT_TRUE(ctx.provides().empty());

    ctx.add_rig_panel("Board", {});
    ctx.add_feature("pedals");
    ctx.add_feature("qlc", "Lighting", "QLC+ cues");
    ctx.add_export_target(std::make_shared<Target>(""));
    ctx.add_export_target(std::make_shared<Target>("st4"));
    ctx.add_device_integration("headrush", {"pedal", "scene"});
    ctx.add_settings_page("Accounts", {});

    ASSERT_EQ(ctx.features().size(), 2u);
    EXPECT_EQ(ctx.features()[0].name, "pedals");
    EXPECT_EQ(ctx.features()[1].name, "Lighting");
    EXPECT_EQ(ctx.features()[1].description, "QLC+ cues");
    ASSERT_EQ(ctx.export_targets().size(), 2u);
    EXPECT_EQ(ctx.export_targets()[1]->id(), "st4");
    ASSERT_EQ(ctx.device_integrations().size(), 1u);
    const DeviceIntegration &d = ctx.device_integrations()[0];
    EXPECT_EQ(d.plugin_id, "kv");
    // No lock argument was passed, so true is the default.
    EXPECT_TRUE(d.lock_profile);
    EXPECT_EQ(d.marker_types, (std::vector<std::string>{"pedal", "scene"}));
    // Fixed order of kinds, whatever the registration order.
    EXPECT_EQ(ctx.provides(), (std::vector<std::string>{"feature", "settings", "rig"}));
}

class PluginSettingsTest : public test::TempEnvTest {};

// Writes through the context and reads back through a separate QSettings, then removes the same
// way. The literal key shows that the store adds no prefix of its own to what skey returns.
TEST_F(PluginSettingsTest, SettingsStoreIsTheSharedOne) {
    PluginContext ctx(manifest_with_id("kv"));
    auto settings = ctx.get_qsettings();
    ASSERT_TRUE(settings);
    const std::string key = ctx.skey("accounts");
    EXPECT_FALSE(settings->value(key));
    ASSERT_TRUE(settings->set_value(key, "a@b.c"));
    EXPECT_EQ(QSettings().value("plugin.kv.accounts").toString(), "a@b.c");
    EXPECT_EQ(settings->value(key), "a@b.c");
    ASSERT_TRUE(settings->remove(key));
    EXPECT_FALSE(QSettings().contains("plugin.kv.accounts"));
}

} // namespace
} // namespace qv
