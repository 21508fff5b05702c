// The mirror worker and the settings side of the mirror: progress thinning,
// job fractions and stage texts, the settings export without secrets, the
// keys a restore never touches, and whole actions through the worker.
#include "core/cloud/cloud_mirror_worker.h"
#include "mirror_fixture.h"

#include <QSignalSpy>
#include <gtest/gtest.h>

using namespace qv;
using namespace qv::cloud;
using namespace qv::test;

// The time is passed in as an argument, so no waiting is needed. The steps share one worker and
// depend on their order. The 0.2 s count from the last report that passed, not from a dropped one:
// 1.21 passes because it is 0.21 after 1.00, although 1.19 was only just dropped. A completion
// passes at once, here 0.01 s after the previous report.
TEST(CloudMirrorRunner, ProgressIsThinnedButCompletionsPass) {
    CloudMirrorWorker w("list");
    struct Step {
        qint64 done, total;
        double now;
        bool passes;
    };
    const Step steps[] = {
        {1, 10, 1.00, true},   // the first report
        {2, 10, 1.10, false},  // within 0.2 s
        {3, 10, 1.19, false},
        {4, 10, 1.21, true},
        {10, 10, 1.22, true},  // completion
        {5, 10, 1.30, false},
        {6, 10, 1.45, true},
    };
    for (const Step &s : steps) EXPECT_EQ(w.pass_progress(s.done, s.total, s.now), s.passes) << s.now;
}

TEST(CloudMirrorRunner, FractionsAndStageTexts) {
    // The stages share one bar. Hashing fills it up to 0.05, so 50 of 100 gives 0.025; uploads and
    // downloads start at 0.05 and end at 0.95; the commit reaches 1. A total of zero stays at the
    // start of the stage, and 200 of 100 is held at its end. An unknown stage uses its plain
    // ratio, 1 / 4 = 0.25.
    const std::tuple<QString, double, double, double> fractions[] = {
        {"scan", 1, 1, 0.05},    {"hash", 50, 100, 0.025},  {"upload", 0, 100, 0.05}, {"download", 100, 100, 0.95},
        {"commit", 1, 1, 1.0},   {"other", 1, 4, 0.25},     {"upload", 5, 0, 0.05},   {"hash", 200, 100, 0.05},
    };
    for (const auto &[stage, d, t, want] : fractions) EXPECT_NEAR(job_fraction(stage, d, t), want, 1e-9) << stage;
    // The percentage comes from the raw byte counts and not from the rounded sizes: 1536 of 3072
    // is 50% although the text reads 2 KB of 3 KB. A total of zero reads as 100%, which avoids a
    // division by zero, and an unknown stage shows its own name.
    const std::tuple<QString, double, double, QString> texts[] = {
        {"scan", 0, 1, "Scanning your library…"},
        {"hash", 512, 1572864, "Checking files… 512 B of 1.5 MB"},
        {"upload", 1536, 3072, "Uploading 2 KB of 3 KB (50%)"},
        {"download", 1, 3, "Downloading 1 B of 3 B (33%)"},
        {"download", 0, 0, "Downloading 0 B of 0 B (100%)"},
        {"commit", 0, 1, "Finalising…"},
        {"mystery", 0, 1, "mystery"},
    };
    for (const auto &[stage, d, t, want] : texts) EXPECT_EQ(stage_text(stage, d, t), want);
}

class CloudMirrorSettingsTest : public TempEnvTest {};

// Export and restore filter differently. The export drops secrets but keeps project_root, so the
// copy still tells where the library lay; the restore then refuses that key, because the path
// belongs to the machine the copy came from.
TEST_F(CloudMirrorSettingsTest, ExportLeavesSecretsAndRestoreKeepsMachineKeys) {
    QSettings s;
    s.setValue("theme", "dark");
    s.setValue("openrouter_key", "sk-1");
    s.setValue("kv_accounts", "a,b");
    // The mixed case checks that secret names are recognised regardless of their spelling in
    // capitals.
    s.setValue("ApiToken", "t");
    s.setValue("project_root", "/here/proj");
    const auto exported = nlohmann::json::parse(settings_export_bytes(s).toStdString());
    EXPECT_EQ(exported["theme"], "dark");
    EXPECT_EQ(exported["project_root"], "/here/proj");
    for (const char *k : {"openrouter_key", "kv_accounts", "ApiToken"}) EXPECT_FALSE(exported.contains(k)) << k;

    // Of these fourteen keys just theme and mirror_continuous may be taken over, hence the count
    // of 2 below. The rest are paths, devices, window layout and choices that must be made on this
    // machine.
    const nlohmann::json restored{{"theme", "light"},          {"mirror_continuous", true},
                                  {"project_root", "/there"},  {"download_path", "/there/dl"},
                                  {"kv_download_path", "/x"},  {"mirror_include_exports", true},
                                  {"audio_device", "Other"},   {"midi_out_port", "Port 9"},
                                  {"geometry", "abc"},         {"window_state", "x"},
                                  {"plugins.index_url", "https://evil.example/index.json"},
                                  {"developer_mode", true},    {"telemetry_enabled", true},
                                  {"crash_report_mode", "always"}};
    // Set before the restore to show that an existing value is kept. Most of the other refused
    // keys are not set here, and for those the test checks that the restore does not create them.
    s.setValue("audio_device", "Mine");
    EXPECT_EQ(apply_portable_settings(s, QByteArray::fromStdString(restored.dump())), 2);
    EXPECT_EQ(s.value("theme").toString(), "light");
    EXPECT_TRUE(s.value("mirror_continuous").toBool());
    EXPECT_EQ(s.value("project_root").toString(), "/here/proj");
    EXPECT_EQ(s.value("audio_device").toString(), "Mine");
    for (const char *k : {"download_path", "kv_download_path", "mirror_include_exports", "midi_out_port", "geometry",
                          "window_state", "plugins.index_url", "developer_mode", "telemetry_enabled",
                          "crash_report_mode"})
        EXPECT_FALSE(s.contains(k)) << k;
    // Empty input, text that is not JSON and JSON that is not an object each apply nothing.
    for (const QByteArray &bad : {QByteArray(), QByteArray("not json"), QByteArray("[1]")})
        EXPECT_EQ(apply_portable_settings(s, bad), 0);

    // A settings file that cannot be written (a folder in its place) applies nothing.
    const QString blocked = path("blocked.ini");
    ASSERT_TRUE(QDir().mkpath(blocked));
    QSettings unwritable(blocked, QSettings::IniFormat);
    // This is the same document that applied two keys above, so the zero comes from the failed
    // write. The count stands for values that were really stored.
    EXPECT_EQ(apply_portable_settings(unwritable, QByteArray::fromStdString(restored.dump())), 0);
}

// The settings are added from the weakest to the strongest: with none the root is a folder under
// the home directory, then kv_download_path decides, and download_path overrides that.
TEST_F(CloudMirrorSettingsTest, PayloadFromTheStoredSettings) {
    QSettings s;
    EXPECT_EQ(mirror_download_root(s), QDir::homePath() + "/Downloads/KV_Tracks");
    s.setValue("kv_download_path", "/kv");
    EXPECT_EQ(mirror_download_root(s), "/kv");
    s.setValue("download_path", "/dl");
    s.setValue("mirror_include_exports", true);
    const QVariantMap quiet = backup_payload(s, true);
    EXPECT_EQ(quiet["download_root"].toString(), "/dl");
    EXPECT_TRUE(quiet["include_exports"].toBool());
    EXPECT_TRUE(quiet["skip_if_unchanged"].toBool());
    // An ordinary run leaves the key out altogether and does not store false, so a reader of the
    // payload must treat its absence as no.
    EXPECT_FALSE(backup_payload(s, false).contains("skip_if_unchanged"));
    EXPECT_FALSE(quiet["device"].toString().isEmpty());
}

class CloudMirrorWorkerTest : public MirrorFixture {
protected:
    // Runs the worker and waits (bounded) for its end.
    std::pair<QVariantMap, QString> run(CloudMirrorWorker &w) {
        // The spies are connected before the start; a quick worker could otherwise finish before
        // anyone listens.
        QSignalSpy ok(&w, &CloudMirrorWorker::success), bad(&w, &CloudMirrorWorker::error);
        w.start();
        // EXPECT is required here, since ASSERT returns without a value and does not compile in a
        // function that returns one.
        EXPECT_TRUE(w.wait(60000));
        // Waiting does not run this thread's event loop, so signals still queued for it are
        // delivered here before the spies are read.
        QCoreApplication::processEvents();
        // A worker that ends without either signal yields the text "no signal", so it cannot pass
        // for a success with an empty error.
        if (!ok.isEmpty()) return {ok.at(0).at(0).toMap(), {}};
        return {{}, bad.isEmpty() ? QString("no signal") : bad.at(0).at(0).toString()};
    }
};

// The steps build on each other: the backup creates the mirror that the list finds, the restore
// needs the id from that list, and the usage of 1 byte is the content of the single file.
TEST_F(CloudMirrorWorkerTest, ActionsEndWithTheirObjectsOrMessages) {
    write_file("proj/a.wav", "a");
    CloudMirrorWorker b("backup", {{"project_root", path("proj")}, {"device", "pc"}});
    auto [backed, e1] = run(b);
    ASSERT_TRUE(e1.isEmpty()) << e1;
    EXPECT_EQ(backed["action"].toString(), "backup");
    EXPECT_EQ(backed["version"].toLongLong(), 1);

    CloudMirrorWorker l("list");
    auto [listed, e2] = run(l);
    ASSERT_EQ(listed["mirrors"].toList().size(), 1);
    const QString id = listed["mirrors"].toList()[0].toMap()["id"].toString();

    // The target differs from the folder that was backed up, which shows that the files go below
    // the root given now and not the one recorded at backup time.
    CloudMirrorWorker r("restore", {{"mirror_id", id}, {"project_root", path("other")}});
    auto [restored, e3] = run(r);
    ASSERT_TRUE(e3.isEmpty()) << e3;
    EXPECT_EQ(restored["restored"].toInt(), 1);
    EXPECT_EQ(read_all(path("other/a.wav")), "a");

    CloudMirrorWorker u("usage");
    EXPECT_EQ(run(u).first["used_bytes"].toLongLong(), 1);

    CloudMirrorWorker x("explode");
    EXPECT_EQ(run(x).second, "Unknown mirror action: explode");

    CloudMirrorWorker c("backup", {{"project_root", path("proj")}});
    // The cancel comes before the start, and run() starts the worker afterwards. Starting must
    // therefore not clear the request.
    c.cancel();
    EXPECT_EQ(run(c).second, "Cancelled.");
}
