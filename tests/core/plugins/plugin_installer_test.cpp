// The plugin installer against the fake account service's catalog, with real
// plugin libraries built beside the tests and a plugin manager whose user
// folder is in the temp home.
#include "core/plugins/plugin_installer.h"

#include "core/midi/device_profile.h"
#include "core/midi/midi_paths.h"
#include "core/plugins/plugin_manager.h"
#include "core/util/atomic_file.h"
#include "fakes/fake_account_service.h"
#include "support/temp_env.h"

#include <QDir>
#include <QFile>
#include <gtest/gtest.h>

namespace qv {
namespace {

using nlohmann::json;
namespace pi = plugin_installer;
using test::FakeAccountService;

// The same message serves a digest that is missing and one that does not match, so an entry
// without a digest is refused just like a damaged download.
const QString INTEGRITY = QStringLiteral(
    "Integrity check failed - the downloaded file does not match the expected checksum. Installation aborted.");
const QString PROFILE_INTEGRITY =
    QStringLiteral("Integrity check failed - the downloaded profile does not match the expected checksum.");

// Gives each test its own running account service, a plugin manager that looks in "user" under the
// temp folder, and a profile folder beside it. The manager and the profile folder are set
// process-wide, so TearDown has to put both back.
class PluginInstallerTest : public test::TempEnvTest {
protected:
    void SetUp() override {
        TempEnvTest::SetUp();
        // The log starts empty. Plugins write lines such as "register:good" to this variable when
        // they are loaded, so a log that is still empty later proves that no plugin code ran.
        env.set("QUIVOLT_TEST_PLUGIN_LOG", "");
        ASSERT_TRUE(fake.start());
        const PluginFolders folders{path("user"), {}, {}};
        // The lambda copies the folders because the local variable is gone once SetUp returns,
        // while the manager keeps the function.
        set_plugin_manager(std::make_unique<PluginManager>([folders] { return folders; }));
        set_user_midi_profile_dir_override(path("profiles"));
    }
    void TearDown() override {
        // Both are reset before the base class tears down, so that neither outlives the temp
        // environment its paths point into.
        set_user_midi_profile_dir_override({});
        set_plugin_manager(nullptr);
        TempEnvTest::TearDown();
    }

    PluginManager &manager() { return get_plugin_manager(); }

    // Fetches the catalog anew on each call and passes in the versions the manager knows at that
    // moment, so the installed marks are current. A failed fetch is recorded as a test failure and
    // gives an empty list, which lets the caller carry on.
    std::vector<pi::RemotePlugin> listed(const QString &url = {}) {
        const auto r = pi::fetch_index(url.isEmpty() ? fake.catalog_url() : url, pi::installed_versions(manager()));
        EXPECT_TRUE(r.ok()) << r.error().toStdString();
        return r.ok() ? *r : std::vector<pi::RemotePlugin>{};
    }
    // Every call costs a request to the fake service, which matters to tests that count requests.
    // The result is a copy, so it keeps the installed mark it had when fetched. An unknown id
    // fails the test and gives a blank entry.
    pi::RemotePlugin entry(const std::string &id) {
        for (const auto &p : listed())
            if (p.manifest.id == id) return p;
        ADD_FAILURE() << "no catalog entry " << id;
        return {};
    }
    // Like entry(), but for the device list: one fetch per call, a copy returned, and a recorded
    // failure with a blank device when the id is not there.
    pi::RemoteDevice device(const QString &id) {
        const auto r = pi::fetch_device_index(fake.catalog_url());
        EXPECT_TRUE(r.ok()) << r.error().toStdString();
        for (const auto &d : r.ok() ? *r : std::vector<pi::RemoteDevice>{})
            if (d.id == id) return d;
        ADD_FAILURE() << "no device entry " << id.toStdString();
        return {};
    }
    // The pointer leads into installed_, which the next call replaces, so use it before calling
    // loaded() again. A result that is not null means the manager lists the plugin; whether its
    // code was loaded is told by the "loaded" field.
    const LoadedPluginInfo *loaded(const std::string &id) {
        installed_ = manager().installed_plugins();
        for (const auto &p : installed_)
            if (p.manifest.id == id) return &p;
        return nullptr;
    }
    // Plugin files and ".part" files left in the user folder.
    QStringList user_files() const { return QDir(path("user")).entryList(QDir::Files); }
    // QDir sorts by name unless told otherwise, so comparisons with a list don't depend on the
    // order of installation. A folder that does not exist yet gives an empty list.
    QStringList profile_files() const { return QDir(path("profiles")).entryList(QDir::Files); }
    void serve_catalog_with(const json &plugin_entries, const json &device_entries = json::array()) {
        fake.set_catalog({{"schema", 1}, {"plugins", plugin_entries}, {"devices", device_entries}});
    }
    QString good_digest() { return FakeAccountService::sha256_hex(good_bytes()); }
    static QByteArray good_bytes() { return FakeAccountService::read_file(FakeAccountService::built_test_plugin("good")); }
    static QString plugin_log() { return qEnvironmentVariable("QUIVOLT_TEST_PLUGIN_LOG"); }

    FakeAccountService fake;
    std::vector<LoadedPluginInfo> installed_;
};

// Ids come from a catalog and end up as file names, so no case may keep a path separator or a
// leading dot. "../x" becomes "x", inner spaces and slashes become underscores, and dots and
// underscores at the ends go while hyphens stay. When nothing is left, as with "...", the name is
// "plugin".
TEST(PluginInstallerNames, SafeFileNamesAndTheCatalogAddress) {
    const std::pair<const char *, const char *> cases[] = {
        {"good", "good"},   {"../x", "x"},        {"a b/c", "a_b_c"}, {"...", "plugin"},
        {"__x__", "x"},     {"-x-", "-x-"},       {"", "plugin"},     {"x.so", "x.so"},
        {"ünï", "n"},       {"..\\..\\evil", "evil"},
    };
    for (const auto &[id, safe] : cases) EXPECT_EQ(pi::_safe_filename(QString::fromUtf8(id)), safe) << id;
    // The safe name is applied before the folder is joined on, so an id of "../x" still lands
    // inside /plugins.
    EXPECT_EQ(pi::_installed_path("../x", "/plugins"), "/plugins/x" + pi::plugin_file_suffix());

    const QString index = "https://cdn.example.com/q/plugins/index.json";
    // Relative names replace the last part of the catalog address, so "../bin/good.so" climbs from
    // /q/plugins/ to /q/bin/. An absolute address comes back unchanged, even with the file scheme:
    // resolving does not judge the address, and the refusal comes when the download is tried.
    EXPECT_EQ(pi::resolve_file_url(index, "good.so"), "https://cdn.example.com/q/plugins/good.so");
    EXPECT_EQ(pi::resolve_file_url(index, "../bin/good.so"), "https://cdn.example.com/q/bin/good.so");
    EXPECT_EQ(pi::resolve_file_url(index, "https://other.example.com/g.so"), "https://other.example.com/g.so");
    EXPECT_EQ(pi::resolve_file_url(index, "file:///etc/passwd"), "file:///etc/passwd");
}

TEST_F(PluginInstallerTest, IndexAddressDefaultsAndIsStored) {
    // Another API address must not move the plugin catalog, so the default is expected although
    // this variable is set.
    env.set("QUIVOLT_API_URL", "http://127.0.0.1:1");
    EXPECT_EQ(pi::get_index_url(), pi::DEFAULT_INDEX_URL);
    // Spaces around the address are trimmed before it is stored. An address of spaces alone trims
    // to nothing and brings the default back.
    pi::set_index_url("  https://plugins.example.com/index.json ");
    EXPECT_EQ(pi::get_index_url(), "https://plugins.example.com/index.json");
    pi::set_index_url("   ");
    EXPECT_EQ(pi::get_index_url(), pi::DEFAULT_INDEX_URL);
}

// The main road: the catalog lists the readable entries, the good plugin is
// fetched, checked and put in place without running its code, then enabled
// (it was disabled) and loaded; the catalog then shows it installed. A second
// install over the running file says it takes effect after a restart.
TEST_F(PluginInstallerTest, TheGoodPluginInstallsIsEnabledAndLoads) {
    std::vector<std::string> ids;
    for (const auto &p : listed()) ids.push_back(p.manifest.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"good", "feature", "noreg", "impostor"}));  // "future" skipped
    const pi::RemotePlugin good = entry("good");
    EXPECT_EQ(good.file, "files/qvtest_good.so");
    EXPECT_EQ(good.sha256, good_digest());
    EXPECT_EQ(good.manifest.legal_notice, "Provided by an independent developer. Not affiliated with Quivolt.");
    EXPECT_FALSE(good.installed);
    EXPECT_TRUE(entry("noreg").sha256.isEmpty());

    // Switching the id off before the plugin exists gives the is_enabled check below its meaning:
    // finish_install has to be what switches it on.
    manager().set_enabled("good", false);
    // download_plugin is the first half of an install and finish_install the second; they are
    // called apart here so the state between them can be checked. The local variable hides the
    // fixture's path(), hence this->path.
    const auto path = pi::download_plugin(good, fake.catalog_url(), this->path("user"));
    ASSERT_TRUE(path.ok()) << path.error().toStdString();
    // The file is named after the plugin id, not after the "files/qvtest_good.so" of the catalog.
    EXPECT_EQ(*path, this->path("user/good") + pi::plugin_file_suffix());
    EXPECT_EQ(test::read_all(*path), good_bytes());
    EXPECT_EQ(user_files(), QStringList{"good" + pi::plugin_file_suffix()});
    EXPECT_EQ(plugin_log(), "");  // the manifest was read without running the plugin

    EXPECT_EQ(pi::finish_install(good.manifest, *path), "Installed Good Plugin 1.2.3.");
    EXPECT_TRUE(manager().is_enabled("good"));
    const LoadedPluginInfo *info = loaded("good");
    ASSERT_NE(info, nullptr);
    EXPECT_TRUE(info->loaded) << info->error;
    EXPECT_TRUE(info->user_installed);
    EXPECT_TRUE(plugin_log().contains("register:good"));

    // Fetched again because the earlier copy was made before the install and still says it is not
    // installed.
    const pi::RemotePlugin again = entry("good");
    EXPECT_TRUE(again.installed);
    EXPECT_EQ(again.installed_version, "1.2.3");
    const auto reinstall = pi::install_remote(again, fake.catalog_url());
    ASSERT_TRUE(reinstall.ok()) << reinstall.error().toStdString();
    EXPECT_EQ(*reinstall, "Installed Good Plugin 1.2.3. Restart Quivolt to use this version.");
}

// Every refusal leaves neither a plugin file nor a ".part" file, and the
// unsafe addresses are refused before any request.
TEST_F(PluginInstallerTest, RefusalsLeaveNoPluginFileAndNoPart) {
    // Left as the catalog has it: its file is relative, so it resolves against the http catalog
    // address given in the table and is refused for that.
    pi::RemotePlugin plain_http = entry("good");
    pi::RemotePlugin file_scheme = entry("good");
    // The file exists and its digest is right, so the scheme is the only thing that can stop this
    // install.
    file_scheme.file = "file://" + FakeAccountService::built_test_plugin("good");
    pi::RemotePlugin ftp = entry("good");
    // The host is this computer, so the refusal must come from the scheme and not from the
    // address.
    ftp.file = "ftp://127.0.0.1/good.so";
    pi::RemotePlugin absolute_http = entry("good");
    absolute_http.file = "http://plugins.example.com/good.so";
    // The error column is compared as a beginning, which leaves the reason after "Download
    // failed:" open.
    const struct {
        const char *name;
        pi::RemotePlugin plugin;
        QString index;
        QString error;
    } cases[] = {
        {"missing digest", entry("noreg"), fake.catalog_url(), INTEGRITY},
        {"wrong digest", entry("feature"), fake.catalog_url(), INTEGRITY},
        {"wrong id", entry("impostor"), fake.catalog_url(),
         "The downloaded file is not a valid plugin for this entry."},
        {"http catalog on another host", plain_http, "http://plugins.example.com/index.json", "Download failed:\n"},
        {"file scheme", file_scheme, fake.catalog_url(), "Download failed:\n"},
        {"ftp scheme", ftp, fake.catalog_url(), "Download failed:\n"},
        {"plain http file from an https catalog", absolute_http, "https://plugins.example.com/index.json",
         "Download failed:\n"},
    };
    // Counted only after the table is built, because each entry() call in it has already fetched
    // the catalog.
    const size_t requests_before = fake.server().requests().size();
    for (const auto &c : cases) {
        const auto r = pi::install_remote(c.plugin, c.index);
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_TRUE(r.error().startsWith(c.error)) << c.name << ": " << r.error().toStdString();
        EXPECT_TRUE(user_files().isEmpty()) << c.name << ": " << user_files().join(", ").toStdString();
    }
    // The two digest cases and the wrong id each need the file before they can be judged, which
    // makes 3 requests. The other four add none.
    EXPECT_EQ(fake.server().requests().size(), requests_before + 3);  // only the three fetched from the fake
    EXPECT_FALSE(loaded("good"));
    EXPECT_EQ(plugin_log(), "");

    const auto refused = pi::fetch_index("http://plugins.example.com/index.json", {});
    ASSERT_FALSE(refused.ok());
    // The word "refusing" after the fixed first line separates a refusal by rule from a connection
    // that was tried and failed.
    EXPECT_TRUE(refused.error().startsWith("Could not reach the plugin database:\nrefusing")) << refused.error().toStdString();

    // A loopback catalog cannot send the installer off this computer: every
    // hop passes the same rule (0.0.0.0 would reach this machine, unchecked).
    fake.server().route("GET", "/plugins/moved.json", [](const test::HttpRequest &) {
        test::HttpResponse r = test::HttpResponse::text(302, {});
        r.headers.append({"Location", QByteArray("http://0.0.0.0:9/plugins/index.json?token=x")});
        return r;
    });
    const auto redirected = pi::fetch_index(fake.base_url() + "/plugins/moved.json", {});
    ASSERT_FALSE(redirected.ok());
    // The whole text is compared, so it also shows that the query "?token=x" is left out of the
    // address in the message.
    EXPECT_EQ(redirected.error(), "Could not reach the plugin database:\n"
                                  "redirected to an address that is not allowed: http://0.0.0.0:9/plugins/index.json");
}

// An entry without "file" is fetched beside the catalog under the safe name of
// its id, and a digest in capitals matches.
TEST_F(PluginInstallerTest, AnEntryWithoutFileIsFetchedByItsSafeNameAndCapitalsMatch) {
    fake.put_file("good" + pi::plugin_file_suffix(), good_bytes());
    // The entry says 2.0.0 while the library served is the one that reports 1.2.3 in the test
    // above. The install succeeds and its message says "Good 2.0.0", so the name and version shown
    // are those of the catalog entry.
    serve_catalog_with(json::array({{{"id", "good"}, {"name", "Good"}, {"version", "2.0.0"},
                                     {"sha256", good_digest().toUpper().toStdString()}}}));
    const pi::RemotePlugin good = entry("good");
    // The name is filled in while the catalog is read, so the later steps see an ordinary relative
    // file.
    EXPECT_EQ(good.file, "good" + pi::plugin_file_suffix());
    const auto r = pi::install_remote(good, fake.catalog_url());
    ASSERT_TRUE(r.ok()) << r.error().toStdString();
    EXPECT_EQ(*r, "Installed Good 2.0.0.");
    EXPECT_EQ(fake.server().requests_to("/plugins/good" + pi::plugin_file_suffix()).size(), 1u);
}

// Valid JSON of the wrong shape is an empty catalog, not an error; only a body that does not parse
// fails. Bad entries are dropped one by one: of the four in "bad entries skipped" just "b" is
// left. In "per-platform files" the entry "w" has a file for Windows alone, so on Linux only "p"
// is listed.
TEST_F(PluginInstallerTest, CatalogShapes) {
    const struct {
        const char *name;
        QByteArray body;
        int listed;
        bool error;
    } cases[] = {
        {"a list", R"([{"id": "good"}])", 0, false},
        {"no plugins", R"({"schema": 1, "devices": []})", 0, false},
        {"plugins not a list", R"({"plugins": {"id": "good"}})", 0, false},
        {"bad entries skipped",
         R"({"plugins": ["x", {"name": "no id"}, {"id": "a", "api_version": "abc"}, {"id": "b"}]})", 1, false},
        {"per-platform files",
         R"({"plugins": [{"id": "p", "file": {"linux": "p.so", "macos": "p.dylib", "windows": "p.dll"},
                          "sha256": {"linux": "aa", "windows": "bb"}},
                         {"id": "w", "file": {"windows": "w.dll"}}]})",
         1, false},
        {"not JSON", "<html>", 0, true},
    };
    for (const auto &c : cases) {
        fake.set_catalog_bytes(c.body);
        const auto r = pi::fetch_index(fake.catalog_url(), {});
        EXPECT_EQ(!r.ok(), c.error) << c.name;
        if (r.ok()) { EXPECT_EQ(static_cast<int>(r->size()), c.listed) << c.name; }
        else EXPECT_TRUE(r.error().startsWith("Could not reach the plugin database:\n")) << c.name;
    }
    fake.set_catalog_bytes(R"({"plugins": [{"id": "p", "file": {"linux": "p.so", "windows": "p.dll"},
                                            "sha256": {"linux": "aa", "windows": "bb"}}]})");
    // The maps for file and digest are both looked up by platform, so the entry carries plain
    // strings. The two have to agree, since the digest of another platform's file would fail the
    // integrity check.
    const auto per_platform = pi::fetch_index(fake.catalog_url(), {});
    ASSERT_TRUE(per_platform.ok() && per_platform->size() == 1);
    if (pi::platform_key() == "linux") {
        EXPECT_EQ(per_platform->front().file, "p.so");
        EXPECT_EQ(per_platform->front().sha256, "aa");
    }
    const auto missing = pi::fetch_index(fake.base_url() + "/plugins/nothing.json", {});
    ASSERT_FALSE(missing.ok());
    // An HTTP error status is reported as the reason on the second line, in the same frame as a
    // body that cannot be parsed.
    EXPECT_EQ(missing.error(), "Could not reach the plugin database:\nHTTP 404");
}

TEST_F(PluginInstallerTest, DeviceCatalogMarksKnownProfilesInstalled) {
    auto catalog = fake.catalog();
    // Three entries are added to the two the fake already serves. The string and the object
    // without an id are skipped, which leaves 3.
    catalog["devices"].push_back({{"id", "headrush"}, {"file", "devices/headrush.json"}});
    catalog["devices"].push_back("not an object");
    catalog["devices"].push_back({{"name", "no id"}});
    fake.set_catalog(catalog);
    const auto r = pi::fetch_device_index(fake.catalog_url());
    ASSERT_TRUE(r.ok()) << r.error().toStdString();
    ASSERT_EQ(r->size(), 3u);
    EXPECT_EQ((*r)[0].id, "acme-mixer");
    EXPECT_EQ((*r)[0].requires_plugin, "good");
    EXPECT_EQ((*r)[0].notes, "Scenes and snapshots");
    EXPECT_FALSE((*r)[0].installed);
    EXPECT_EQ((*r)[1].requires_plugin, "");  // null
    // Without a name in the catalog the id is shown.
    EXPECT_EQ((*r)[2].name, "headrush");
    // Nothing was installed in this test, so the mark comes from a profile the program already
    // knows and not from a file in the profile folder.
    EXPECT_TRUE((*r)[2].installed);

    const auto refused = pi::fetch_device_index("http://plugins.example.com/index.json");
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(refused.error().startsWith("Could not reach the device catalog:\n"));
}

// Device profiles: the bytes as fetched under the profile's own id; the
// companion plugin installed when the catalog has it and it is missing.
TEST_F(PluginInstallerTest, DeviceProfilesInstallWithTheirCompanion) {
    // This device names no companion, so the good plugin must still be absent afterwards.
    const auto pedal = pi::install_device(device("acme-pedal"), fake.catalog_url());
    ASSERT_TRUE(pedal.ok()) << pedal.error().toStdString();
    EXPECT_EQ(*pedal, "Installed Acme Pedal.");
    // Compared byte for byte with the served text, indentation included: the profile is stored as
    // it came and not written out again from the parsed JSON.
    EXPECT_EQ(test::read_all(path("profiles/acme-pedal.json")),
              QByteArray::fromStdString(FakeAccountService::device_profile("acme-pedal", "Acme Pedal").dump(2)));
    EXPECT_FALSE(loaded("good"));
    EXPECT_TRUE(device("acme-pedal").installed);

    // This one requires "good", which the catalog offers and the manager does not have yet. A
    // companion that installs without trouble adds nothing to the message, so loaded() is what
    // proves it came along.
    const auto mixer = pi::install_device(device("acme-mixer"), fake.catalog_url());
    ASSERT_TRUE(mixer.ok()) << mixer.error().toStdString();
    EXPECT_EQ(*mixer, "Installed Acme Mixer.");
    const LoadedPluginInfo *good = loaded("good");
    ASSERT_NE(good, nullptr);
    EXPECT_TRUE(good->loaded);
    EXPECT_EQ(profile_files(), (QStringList{"acme-mixer.json", "acme-pedal.json"}));
}

TEST_F(PluginInstallerTest, CompanionNotesAndADisabledCompanionStaysDisabled) {
    const QByteArray profile = QByteArray::fromStdString(FakeAccountService::device_profile("real-id", "Real").dump());
    fake.put_file("devices/real.json", profile);
    // Builds the entry by hand so that the companion is the only thing that varies. The digest is
    // computed from the served bytes, so the profile itself installs every time. Each call writes
    // the same real-id.json again, which shows that an existing profile may be replaced.
    const auto with_companion = [&](const char *companion) {
        pi::RemoteDevice d;
        d.id = "catalog-id";
        d.file = "devices/real.json";
        d.sha256 = FakeAccountService::sha256_hex(profile);
        d.requires_plugin = companion;
        return pi::install_device(d, fake.catalog_url());
    };
    // A companion the catalog does not offer is passed over without a note, unlike a failed lookup
    // or a failed install.
    const auto absent = with_companion("not-in-catalog");
    ASSERT_TRUE(absent.ok()) << absent.error().toStdString();
    EXPECT_EQ(*absent, "Installed Real.");
    EXPECT_EQ(profile_files(), QStringList{"real-id.json"});  // named after the id inside

    // A catalog that cannot be read for the companion is said, not taken as
    // "no companion needed".
    pi::RemoteDevice unreadable;
    unreadable.id = "catalog-id";
    // The leading slash makes the path start at the host's root. The catalog address used below
    // lies in /plugins/gone/, and a relative name would be looked for there and fail, so the
    // companion lookup would never be reached.
    unreadable.file = "/plugins/devices/real.json";
    unreadable.sha256 = FakeAccountService::sha256_hex(profile);
    unreadable.requires_plugin = "good";
    const auto lookup_failed = pi::install_device(unreadable, fake.base_url() + "/plugins/gone/index.json");
    ASSERT_TRUE(lookup_failed.ok()) << lookup_failed.error().toStdString();
    // The profile stays installed and the lookup error follows as a note. The line break inside
    // that error has become a space, so the note fits on one line.
    EXPECT_EQ(*lookup_failed,
              "Installed Real.\n(Companion plugin lookup failed: Could not reach the plugin database: HTTP 404)");
    EXPECT_FALSE(loaded("good"));

    // The catalog's digest for "feature" is wrong, so the companion is refused, yet the device
    // install still counts as a success.
    const auto failing = with_companion("feature");
    ASSERT_TRUE(failing.ok());
    EXPECT_EQ(*failing, "Installed Real.\n(Companion plugin 'feature' failed to install: " + INTEGRITY + ")");

    // Installing switches the plugin on, so it is switched off after that, and reload makes the
    // manager take up the new state. Because the companion is already installed, install_device
    // must leave it alone; running the install again would enable it.
    ASSERT_TRUE(pi::install_remote(entry("good"), fake.catalog_url()).ok());
    manager().set_enabled("good", false);
    manager().reload();
    const auto installed = with_companion("good");
    ASSERT_TRUE(installed.ok());
    EXPECT_EQ(*installed, "Installed Real.");
    EXPECT_FALSE(manager().is_enabled("good"));
}

TEST_F(PluginInstallerTest, DeviceProfileRefusals) {
    // The last argument, false, makes a profile without controls. It is valid JSON with an id, so
    // it reaches the check for controls.
    const QByteArray empty = QByteArray::fromStdString(FakeAccountService::device_profile("empty", "Empty", false).dump());
    const QByteArray good = QByteArray::fromStdString(FakeAccountService::device_profile("ok", "Ok").dump());
    fake.put_file("devices/empty.json", empty);
    fake.put_file("devices/ok.json", good);
    fake.put_file("devices/list.json", "[1, 2]");
    fake.put_file("devices/noid.json", R"({"name": "no id", "controls": []})");
    // The digest is taken from the bytes passed in, not from the file served. Passing "other" for
    // ok.json therefore gives a wrong digest, while the cases meant to fail later repeat the
    // served text exactly so that they get past the digest check.
    const auto make = [](const char *file, const QByteArray &bytes, bool digest = true) {
        pi::RemoteDevice d;
        d.id = "x";
        d.file = file;
        if (digest) d.sha256 = FakeAccountService::sha256_hex(bytes);
        return d;
    };
    const struct {
        const char *name;
        pi::RemoteDevice device;
        QString error;
    } cases[] = {
        {"no controls", make("devices/empty.json", empty), "Profile has no controls - refusing to install."},
        {"wrong digest", make("devices/ok.json", "other"), PROFILE_INTEGRITY},
        {"no digest", make("devices/ok.json", good, false), PROFILE_INTEGRITY},
        {"not an object", make("devices/list.json", "[1, 2]"), "Not a valid device profile:\n"},
        {"no id", make("devices/noid.json", R"({"name": "no id", "controls": []})"), "Not a valid device profile:\n"},
        {"missing file", make("devices/none.json", ""), "Download failed:\nHTTP 404"},
    };
    for (const auto &c : cases) {
        const auto r = pi::install_device(c.device, fake.catalog_url());
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_TRUE(r.error().startsWith(c.error)) << c.name << ": " << r.error().toStdString();
        // Checked after every case, so a file left behind is blamed on the case that left it.
        EXPECT_TRUE(profile_files().isEmpty()) << c.name;
    }

    // A profile that cannot be written is a failure, and leaves no ".part".
    FileOps failing = file_ops();
    // Starts from the current operations and replaces rename alone, so the failure strikes when
    // the finished file should take its final name. By then a temporary file may exist, which is
    // why the folder is checked again below.
    failing.rename = [](const QString &, const QString &, QString *error) {
        *error = "disk full";
        return false;
    };
    ScopedFileOps scoped(failing);
    const auto unwritable = pi::install_device(make("devices/ok.json", good), fake.catalog_url());
    ASSERT_FALSE(unwritable.ok());
    EXPECT_EQ(unwritable.error(), "Could not write profile file:\ndisk full");
    EXPECT_TRUE(profile_files().isEmpty());
}

TEST_F(PluginInstallerTest, InstallFromFileAndUninstall) {
    // A missing path and a file that is no plugin are told apart, each with its own message.
    EXPECT_EQ(pi::install_from_file(path("nothing.so")).error(), "File not found.");
    EXPECT_EQ(pi::install_from_file(write_file("junk.so", "not a library")).error(),
              "That file is not a valid Quivolt plugin (no PLUGIN manifest).");

    // The feature plugin has a wrong digest in the catalog but installs from disk, since a local
    // file has no catalog entry to be compared with. Its name and version come from its own
    // manifest, where 0.0.0 is also the default for a version that is not given.
    const auto installed = pi::install_from_file(FakeAccountService::built_test_plugin("feature"));
    ASSERT_TRUE(installed.ok()) << installed.error().toStdString();
    EXPECT_EQ(*installed, "Installed Lighting 0.0.0.");
    // The copy in the user folder takes its name from the plugin id, and uninstall later relies on
    // that name.
    EXPECT_EQ(user_files(), QStringList{"feature" + pi::plugin_file_suffix()});
    ASSERT_NE(loaded("feature"), nullptr);
    EXPECT_TRUE(loaded("feature")->loaded);

    // Disabled, then removed: the disabled entry stays.
    manager().set_enabled("feature", false);
    const auto removed = pi::uninstall("feature");
    ASSERT_TRUE(removed.ok()) << removed.error().toStdString();
    EXPECT_EQ(*removed, "Plugin removed.");
    EXPECT_TRUE(user_files().isEmpty());
    // The manager no longer lists the plugin although the test did not call reload, so uninstall
    // has brought the manager up to date itself.
    EXPECT_EQ(loaded("feature"), nullptr);
    EXPECT_FALSE(manager().is_enabled("feature"));
    // A second uninstall finds no file and returns an error instead of repeating the success
    // message.
    EXPECT_EQ(pi::uninstall("feature").error(), "Plugin is not installed in the user plugins folder.");

    // A user-folder file under another name is not removed here.
    QDir().mkpath(path("user"));
    // QFile::copy does not create folders, so the user folder has to exist first. The copy is
    // called "lights" but still carries the id "feature" inside.
    ASSERT_TRUE(QFile::copy(FakeAccountService::built_test_plugin("feature"), path("user/lights") + pi::plugin_file_suffix()));
    // The file was put there without the installer, so the manager has to scan its folders again
    // before it can list the plugin.
    manager().reload();
    ASSERT_NE(loaded("feature"), nullptr);
    // The plugin is listed under this id, but uninstall looks for the file name made from the id,
    // "feature" plus the suffix. With only "lights" there it reports the plugin as not installed
    // and leaves the file where it is.
    EXPECT_EQ(pi::uninstall("feature").error(), "Plugin is not installed in the user plugins folder.");
    EXPECT_EQ(user_files(), QStringList{"lights" + pi::plugin_file_suffix()});
}

} // namespace
} // namespace qv
