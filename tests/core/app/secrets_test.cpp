#include "core/app/keychain_secret_store.h"
#include "core/app/secrets.h"
#include "core/app/task_manager.h"
#include "core/kv/kv_source.h"
#include "core/net/account_client.h"
#include "core/net/credits.h"
#include "core/util/ids.h"
#include "fakes/memory_secret_store.h"
#include "support/temp_env.h"
#include "log_capture.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QSettings>
#include <QSignalSpy>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <cstdio>
#include <optional>
#include <thread>

using namespace qv;
using qv::test::LogCapture;
using qv::test::ScopedMemorySecretStore;
using qv::test::ScopedSilentSecretStore;

namespace {

class SecretsTest : public qv::test::TempEnvTest {
protected:
    void set_legacy(const QString &key, const QVariant &value) {
        QSettings s;
        s.setValue(key, value);
        s.sync();
    }
    bool has_legacy(const QString &key) { return QSettings().contains(key); }

    // True when any file under the temp home holds `needle` in plain text.
    bool plaintext_anywhere(const QByteArray &needle) {
        QSettings().sync();
        QDirIterator it(home(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            if (qv::test::read_all(it.next()).contains(needle)) return true;
        }
        return false;
    }

    ScopedMemorySecretStore store;
};

TEST_F(SecretsTest, StoresReplacesAndDeletes) {
    EXPECT_TRUE(set_secret("openrouter_key", "sk-first").ok());
    EXPECT_TRUE(set_secret("openrouter_key", "sk-second").ok());
    EXPECT_EQ(get_secret("openrouter_key"), "sk-second");
    EXPECT_EQ(store->value("openrouter_key"), "sk-second");
    EXPECT_FALSE(has_legacy("openrouter_key")) << "secrets never go into the settings store";

    // Empty text deletes; deleting again (entry already gone) is no error either.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        EXPECT_TRUE(set_secret("openrouter_key", "").ok());
        EXPECT_FALSE(store->contains("openrouter_key"));
        EXPECT_EQ(get_secret("openrouter_key"), "");
        EXPECT_EQ(get_secret("openrouter_key", "fallback"), "fallback");
    }
}

TEST_F(SecretsTest, EmptyStoredValueCountsAsAbsent) {
    store->put("custom_key", "");
    EXPECT_EQ(get_secret("custom_key", "dflt"), "dflt");
}

TEST_F(SecretsTest, LegacyCopyIsMovedOnRead) {
    set_legacy("elevenlabs_key", "el-legacy-123");
    EXPECT_EQ(get_secret("elevenlabs_key"), "el-legacy-123");
    EXPECT_EQ(store->value("elevenlabs_key"), "el-legacy-123");
    EXPECT_FALSE(has_legacy("elevenlabs_key"));
    // Later reads come from the store.
    EXPECT_EQ(get_secret("elevenlabs_key"), "el-legacy-123");
}

TEST_F(SecretsTest, LegacyCopyStaysWhenTheStoreDidNotConfirm) {
    struct Case {
        const char *what;
        bool available;
        bool drop_writes;
        QString write_error;
    };
    const Case cases[] = {
        {"no store", false, false, {}},
        {"write refused", true, false, "keyring locked"},
        {"write not kept", true, true, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        store->is_available = c.available;
        store->drop_writes = c.drop_writes;
        store->write_error = c.write_error;
        set_legacy("genius_key", "genius-plain");
        EXPECT_EQ(get_secret("genius_key"), "genius-plain");
        EXPECT_TRUE(has_legacy("genius_key")) << "plaintext removed before the store held it";
        EXPECT_FALSE(store->contains("genius_key"));
    }
}

TEST_F(SecretsTest, FailedWriteIsReportedAndNeverLogsTheValue) {
    store->write_error = "The keyring is locked";
    LogCapture log;
    const auto r = set_secret("nanogpt_key", "ng-very-secret-value");
    EXPECT_FALSE(r.ok());
    EXPECT_TRUE(r.error().contains("The keyring is locked")) << r.error().toStdString();
    EXPECT_TRUE(r.error().contains("your NanoGPT key")) << r.error().toStdString();
    EXPECT_FALSE(r.error().contains("ng-very-secret-value"));
    EXPECT_TRUE(log.text().contains("nanogpt_key")) << log.text().toStdString();
    EXPECT_FALSE(log.text().contains("ng-very-secret-value"));
    EXPECT_FALSE(plaintext_anywhere("ng-very-secret-value"));
}

// What the user reads names the key as the settings do, never by the name
// it is stored under.
TEST_F(SecretsTest, FailuresNameTheKeyInPlainWords) {
    enum class Fault { WriteRefused, NoStore, DeleteRefused };
    const struct Case {
        const char *name;
        Fault fault;
        const char *label;
    } cases[] = {
        {"elevenlabs_key", Fault::WriteRefused, "your ElevenLabs key"},
        {"openrouter_key", Fault::DeleteRefused, "your OpenRouter key"},
        {"genius_key", Fault::NoStore, "your Genius key"},
        {"custom_key", Fault::WriteRefused, "your custom AI service key"},
        {"gdrive_refresh_token", Fault::NoStore, "your Google Drive sign-in"},
        {"refresh_token", Fault::WriteRefused, "your Quivolt sign-in"},
        {"kv_password:anna", Fault::DeleteRefused, "the password of the account \"anna\""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        store->is_available = c.fault != Fault::NoStore;
        store->write_error = c.fault == Fault::WriteRefused ? "The keyring is locked" : "";
        store->remove_error = c.fault == Fault::DeleteRefused ? "The keyring is locked" : "";
        if (c.fault == Fault::DeleteRefused) store->put(c.name, "held");
        const auto r = set_secret(c.name, c.fault == Fault::DeleteRefused ? "" : "new-value");
        ASSERT_FALSE(r.ok());
        EXPECT_TRUE(r.error().contains(c.label)) << r.error().toStdString();
        EXPECT_FALSE(r.error().contains(c.name)) << r.error().toStdString();
        EXPECT_FALSE(r.error().contains("credential")) << "the settings call it the password store";
    }
}

TEST_F(SecretsTest, WithoutAStoreNothingIsWrittenInTheClear) {
    store->is_available = false;
    LogCapture log;
    const auto r = set_secret("gdrive_refresh_token", "1//refresh-abcdef");
    EXPECT_FALSE(r.ok());
    EXPECT_TRUE(r.error().startsWith("No password store is available")) << r.error().toStdString();
    EXPECT_TRUE(QSettings().allKeys().isEmpty());
    EXPECT_FALSE(plaintext_anywhere("1//refresh-abcdef"));
    EXPECT_FALSE(log.text().contains("1//refresh-abcdef"));
    EXPECT_EQ(get_secret("gdrive_refresh_token", "none"), "none");
}

TEST_F(SecretsTest, ClearingAlsoRemovesALegacyCopy) {
    // Otherwise the old plaintext would come back through get_secret.
    store->is_available = false;
    set_legacy("custom_key", "custom-old");
    // The unreachable store may still hold a copy: that is reported.
    EXPECT_FALSE(set_secret("custom_key", "").ok());
    EXPECT_FALSE(has_legacy("custom_key"));
    EXPECT_EQ(get_secret("custom_key"), "");
}

TEST_F(SecretsTest, AFailedDeleteIsReported) {
    store->put("openrouter_key", "sk-kept");
    store->remove_error = "The keyring is locked";
    const auto r = set_secret("openrouter_key", "");
    EXPECT_FALSE(r.ok());
    EXPECT_TRUE(r.error().contains("The keyring is locked")) << r.error().toStdString();
    EXPECT_FALSE(r.error().contains("sk-kept"));
    EXPECT_EQ(store->value("openrouter_key"), "sk-kept");
}

TEST_F(SecretsTest, MigrationMovesManagedCopiesOnly) {
    set_legacy("elevenlabs_key", "el-plain");
    set_legacy("openrouter_key", "or-plain");
    store->put("openrouter_key", "or-in-store");
    set_legacy("genius_key", "");
    set_legacy("refresh_token", "rt-plain");
    set_legacy("kv_accounts", "[\"a\"]");
    LogCapture log;

    EXPECT_EQ(migrate_to_keyring(), 3);

    EXPECT_EQ(store->value("elevenlabs_key"), "el-plain");
    EXPECT_EQ(store->value("openrouter_key"), "or-in-store") << "a value already stored wins";
    EXPECT_FALSE(store->contains("genius_key")) << "an empty copy is not written";
    for (const char *gone : {"elevenlabs_key", "openrouter_key", "genius_key"})
        EXPECT_FALSE(has_legacy(gone)) << gone;
    EXPECT_EQ(QSettings().value("refresh_token").toString(), "rt-plain");
    EXPECT_EQ(QSettings().value("kv_accounts").toString(), "[\"a\"]");
    EXPECT_FALSE(store->contains("refresh_token"));
    EXPECT_TRUE(log.text().contains("3 secret")) << log.text().toStdString();
    EXPECT_FALSE(log.text().contains("el-plain"));

    EXPECT_EQ(migrate_to_keyring(), 0) << "nothing left to move";
}

TEST_F(SecretsTest, MigrationKeepsCopiesItCouldNotMove) {
    set_legacy("elevenlabs_key", "el-plain");
    set_legacy("nanogpt_key", "");
    set_legacy("gdrive_refresh_token", "gd-plain");
    store->write_error = "D-Bus error";
    LogCapture log;

    EXPECT_EQ(migrate_to_keyring(), 1);  // only the empty copy
    EXPECT_TRUE(has_legacy("elevenlabs_key"));
    EXPECT_TRUE(has_legacy("gdrive_refresh_token")) << "the loop goes on after a failure";
    EXPECT_FALSE(has_legacy("nanogpt_key"));
    EXPECT_TRUE(log.text().contains("elevenlabs_key"));
    EXPECT_TRUE(log.text().contains("gdrive_refresh_token"));
    EXPECT_FALSE(log.text().contains("gd-plain"));

    store->write_error.clear();
    store->drop_writes = true;
    EXPECT_EQ(migrate_to_keyring(), 0) << "a write the store did not keep removes nothing";
    EXPECT_TRUE(has_legacy("elevenlabs_key"));
}

TEST_F(SecretsTest, MigrationWithoutAStoreTouchesNothing) {
    store->is_available = false;
    set_legacy("elevenlabs_key", "el-plain");
    set_legacy("custom_key", "");
    EXPECT_EQ(migrate_to_keyring(), 0);
    EXPECT_EQ(QSettings().value("elevenlabs_key").toString(), "el-plain");
    EXPECT_TRUE(has_legacy("custom_key"));
    EXPECT_EQ(store->writes, 0);
}

// A store that does not answer (a keyring waiting on its unlock prompt, a
// stopped daemon) never holds up the GUI thread, which is the test's main thread.
class SilentStoreTest : public qv::test::TempEnvTest {
protected:
    void SetUp() override {
        TempEnvTest::SetUp();
        set_task_manager(std::make_unique<TaskManager>());
    }
    void TearDown() override {
        // Nothing queued here reaches into the next test.
        EXPECT_TRUE(wait_for_secret_tasks(WAIT_MS));
        set_task_manager(nullptr);
        TempEnvTest::TearDown();
    }
    static constexpr int WAIT_MS = 20000;
    static int told() {
        int n = 0;
        for (const Notification &note : get_task_manager().get_notifications())
            if (note.title == STORE_NOT_ANSWERING_TITLE && note.message == STORE_NOT_ANSWERING_TEXT) ++n;
        return n;
    }
    // Turns the event loop while `done` is false. Bounded by wall time, not by a
    // count of turns: an idle loop turns in a microsecond, so a count ran out
    // before a store's 300 ms time-out on a quiet machine.
    static void turn_until(const std::function<bool()> &done) {
        QDeadlineTimer deadline(WAIT_MS);
        while (!done() && !deadline.hasExpired()) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            QThread::msleep(1);
        }
    }
};

TEST_F(SilentStoreTest, GuiThreadNeverAsksAndFillsInWhenTheStoreAnswers) {
    ScopedSilentSecretStore store;  // waits until told to answer
    store->entries.put("elevenlabs_key", "el-held");
    store->entries.put("openrouter_key", "or-held");
    // Received on this thread: the signal comes from the secrets thread.
    QStringList names;
    QObject receiver;
    QObject::connect(&secret_events(), &SecretEvents::arrived, &receiver,
                     [&names](const QString &name) { names << name; }, Qt::QueuedConnection);

    start_secret_warmup();
    // The checks a window makes while the store says nothing.
    EXPECT_EQ(get_secret("elevenlabs_key", "none"), "none");
    EXPECT_FALSE(secret_known("elevenlabs_key"));
    EXPECT_FALSE(elevenlabs_available());
    for (int i = 0; i < 20; ++i) (void)elevenlabs_available();  // one check per guide marker
    EXPECT_EQ(store->gui_thread_calls, 0);

    store->answer();
    turn_until([] { return secret_known("elevenlabs_key") && secret_known("openrouter_key"); });
    EXPECT_EQ(get_secret("elevenlabs_key"), "el-held");
    EXPECT_TRUE(elevenlabs_available());
    ASSERT_TRUE(wait_for_secret_tasks(WAIT_MS));
    turn_until([&] { return names.size() >= 2; });
    EXPECT_TRUE(names.contains("elevenlabs_key")) << names.join(',').toStdString();

    // What was read once is kept: no further store calls for it.
    const int calls = store->calls;
    for (int i = 0; i < 5; ++i) EXPECT_EQ(get_secret("openrouter_key"), "or-held");
    EXPECT_EQ(store->calls, calls);
    EXPECT_EQ(store->gui_thread_calls, 0);
    EXPECT_EQ(told(), 0) << "a store that answers in the end was never timed out";
}

// A save right after start, before the store has first answered, is not
// refused: it waits for the store on the secrets thread while the new value
// stands meanwhile. A write the store then refuses, or one whose turn comes
// after the store has timed out (neither it nor the reads queued before the
// time-out ask the store again), is reported once it is known, and the value
// is no longer taken for saved.
TEST_F(SilentStoreTest, ASaveBeforeTheStoresFirstAnswerIsWrittenOnceItAnswers) {
    struct Case {
        const char *name;
        int timeout_ms;  // -1: answers once told to
        QString write_error;
        int writes;            // that reached the store
        int calls;             // store calls in all once done; -1: not counted
        QString held;          // in the store at the end
        const char *reported;  // in the message of a failed save; null: none
    };
    const Case cases[] = {
        {"kept", -1, {}, 1, -1, "typed-in", nullptr},
        {"refused", -1, "the keyring is read-only", 1, -1, "old", "the keyring is read-only"},
        {"timed out first", 300, {}, 0, 1, "old", "not answering"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(wait_for_secret_tasks(WAIT_MS));
        set_task_manager(std::make_unique<TaskManager>());
        ScopedSilentSecretStore store(c.timeout_ms);
        store->entries.put("genius_key", "old");
        store->entries.write_error = c.write_error;
        start_secret_warmup();  // its first read waits on the store
        // Reads a window asks for meanwhile queue up behind it.
        EXPECT_EQ(get_secret("custom_key", "none"), "none");
        EXPECT_EQ(get_secret("nanogpt_key", "none"), "none");

        const auto saved = set_secret("genius_key", "typed-in");
        ASSERT_TRUE(saved.ok()) << saved.error().toStdString();
        EXPECT_EQ(*saved, SecretSaved::Queued) << "not stored yet";
        EXPECT_EQ(get_secret("genius_key"), "typed-in");

        if (c.timeout_ms < 0) store->answer();
        const auto report = []() -> std::optional<QString> {
            for (const Notification &note : get_task_manager().get_notifications())
                if (note.title == SECRET_NOT_SAVED_TITLE) return note.message;
            return std::nullopt;
        };
        turn_until([&] { return c.reported ? bool(report()) : store->entries.value("genius_key") == "typed-in"; });
        EXPECT_EQ(store->entries.writes, c.writes);
        if (c.calls >= 0) EXPECT_EQ(store->calls, c.calls);
        EXPECT_EQ(store->entries.value("genius_key"), c.held);
        if (c.reported) {
            ASSERT_TRUE(report());
            EXPECT_TRUE(report()->contains(QLatin1String(c.reported))) << report()->toStdString();
            EXPECT_FALSE(report()->contains("typed-in"));
        } else {
            EXPECT_FALSE(report());
        }
        if (c.timeout_ms < 0) {
            // The warm-up's read, queued before the write, never puts the old value back over it.
            turn_until([] {
                (void)get_secret("genius_key");
                return secret_known("genius_key");
            });
            EXPECT_EQ(get_secret("genius_key"), c.held);
        } else {
            EXPECT_EQ(get_secret("genius_key", "none"), "none");
        }
        EXPECT_EQ(store->gui_thread_calls, 0);
        EXPECT_EQ(told(), c.timeout_ms < 0 ? 0 : 1);
    }
}

TEST_F(SilentStoreTest, AfterATimeOutNobodyWaitsAndTheUserIsToldOnce) {
    ScopedSilentSecretStore store(1);  // every call times out at once
    store->entries.put("custom_key", "cu-held");
    // Workers may wait for the store; the first time-out marks it as not answering.
    std::thread([] { EXPECT_EQ(get_secret("custom_key", "dflt"), "dflt"); }).join();
    const int after_first = store->calls;
    EXPECT_EQ(after_first, 1);
    for (int round = 0; round < 3; ++round) {
        std::thread([] { EXPECT_EQ(get_secret("nanogpt_key", "dflt"), "dflt"); }).join();
        EXPECT_EQ(get_secret("custom_key", "dflt"), "dflt");
    }
    turn_until([] { return told() > 0; });
    for (int i = 0; i < 50; ++i) QCoreApplication::processEvents();
    EXPECT_EQ(told(), 1);
    EXPECT_EQ(store->gui_thread_calls, 0);
    EXPECT_FALSE(set_secret("custom_key", "new").ok()) << "nothing is saved into a store that is not answering";

    // A later read that gets an answer makes the store usable again.
    store->answer();
    turn_until([] {
        (void)get_secret("custom_key");
        return secret_known("custom_key");
    });
    EXPECT_EQ(get_secret("custom_key"), "cu-held");
    std::thread([] { EXPECT_EQ(get_secret("nanogpt_key", "dflt"), "dflt"); }).join();
    EXPECT_TRUE(secret_known("nanogpt_key")) << "a worker asks the store again once it answers";
    EXPECT_EQ(store->gui_thread_calls, 0);
    // A save from the window takes its turn on the secrets thread; its value stands meanwhile.
    const auto saved = set_secret("custom_key", "new");
    ASSERT_TRUE(saved.ok()) << saved.error().toStdString();
    EXPECT_EQ(*saved, SecretSaved::Queued);
    EXPECT_EQ(get_secret("custom_key"), "new");
    ASSERT_TRUE(wait_for_secret_tasks(WAIT_MS));
    EXPECT_EQ(store->entries.value("custom_key"), "new");
    EXPECT_EQ(store->gui_thread_calls, 0);
    for (int i = 0; i < 50; ++i) QCoreApplication::processEvents();
    EXPECT_EQ(told(), 1);
}

// Nothing the window does calls the store: with one that answered at start
// and then stopped (a keyring locked while the program runs, stuck on its
// prompt), each of these returns without a store call on this thread.
TEST_F(SilentStoreTest, TheWindowNeverCallsTheStore) {
    const QString session_dir = path("account");
    const struct Case {
        const char *what;
        std::function<void()> leave;  // what an earlier version left in the clear
        std::function<void()> act;
    } cases[] = {
        {"save a key", {}, [] { (void)set_secret("openrouter_key", "sk-new"); }},
        {"remove a key", {}, [] { (void)set_secret("genius_key", ""); }},
        {"read a key not read yet", {}, [] { (void)get_secret("custom_key"); }},
        {"move the settings copies", [] { QSettings().setValue("nanogpt_key", "ng-plain"); },
         [] { (void)migrate_to_keyring(); }},
        {"read an account password kept in the clear",
         [] { QSettings().setValue("kv_accounts", R"([{"name": "Main", "username": "anna", "password": "pw"}])"); },
         [] {
             QSettings settings;
             (void)kv::read_kv_accounts(settings);
         }},
        {"read a sign-in kept in the clear",
         [this] { write_file("account/session.json", R"({"access": "a", "keyring": false, "refresh": "rt"})"); },
         [&session_dir] { (void)AccountClient({.session_dir = session_dir}).is_signed_in(); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(wait_for_secret_tasks(WAIT_MS));
        ScopedSilentSecretStore store(300);
        store->entries.put("genius_key", "gk-held");
        store->answer();
        start_secret_warmup();
        ASSERT_TRUE(wait_for_secret_tasks(WAIT_MS));
        if (c.leave) c.leave();
        store->stop();
        c.act();
        EXPECT_EQ(store->gui_thread_calls, 0);
    }
}

// A copy an earlier version kept in the clear (a key in the settings, an
// account password, the sign-in file) goes only once the store has been read
// back holding it. With a store that has not answered yet (a keyring locked at
// start) and then refuses the write or times out, the copy stays where it was
// and keeps working; with one that then takes it, it goes.
TEST_F(SilentStoreTest, APlainCopyStaysUntilTheStoreHoldsIt) {
    const QString session_dir = path("account");
    const QString plain = "plain-value";
    const auto kv_password = [] {
        QSettings settings;
        const auto accounts = kv::read_kv_accounts(settings);
        return accounts.empty() ? QString() : accounts[0].password;
    };
    const struct Copy {
        const char *what;
        QString entry;  // its name in the store
        std::function<void()> leave;
        std::function<bool()> works;  // the program reads it (and so starts its move)
        std::function<bool()> left;   // the copy is where it was
    } copies[] = {
        {"key in the settings", "genius_key", [&] { QSettings().setValue("genius_key", plain); },
         [&] { return get_secret("genius_key") == plain; }, [&] { return QSettings().value("genius_key") == plain; }},
        {"account password", "kv_password:anna",
         [] { QSettings().setValue("kv_accounts", R"([{"name": "Main", "username": "anna", "password": "plain-value"}])"); },
         [&] { return kv_password() == plain; },
         [&] { return QSettings().value("kv_accounts").toString().contains(plain); }},
        {"password of the single account of earlier versions", "kv_password:anna",
         [&] {
             QSettings().setValue("kv_username", "anna");
             QSettings().setValue("kv_password", plain);
         },
         [&] { return kv_password() == plain; }, [&] { return QSettings().value("kv_password") == plain; }},
        {"sign-in file", "refresh_token",
         [this] {
             write_file("account/session.json", R"({"access": "a", "keyring": false, "refresh": "plain-value"})");
         },
         // A new client reads the file afresh, as the next launch does.
         [&] { return AccountClient({.session_dir = session_dir}).is_signed_in(); },
         [&] { return qv::test::read_all(session_dir + "/session.json").contains(plain.toUtf8()); }},
    };
    enum class Then { Refuses, TimesOut, Takes };
    for (const Copy &copy : copies) {
        for (const Then then : {Then::Refuses, Then::TimesOut, Then::Takes}) {
            SCOPED_TRACE(std::string(copy.what) + (then == Then::Refuses   ? ", refused"
                                                   : then == Then::TimesOut ? ", timed out"
                                                                            : ", taken"));
            ASSERT_TRUE(wait_for_secret_tasks(WAIT_MS));
            QSettings().clear();
            QFile::remove(session_dir + "/session.json");
            ScopedSilentSecretStore store(then == Then::TimesOut ? 300 : -1);
            if (then == Then::Refuses) store->entries.write_error = "the keyring is read-only";
            copy.leave();

            EXPECT_TRUE(copy.works());
            EXPECT_TRUE(copy.left()) << "gone before the store answered";
            if (then != Then::TimesOut) store->answer();
            ASSERT_TRUE(wait_for_secret_tasks(WAIT_MS));

            EXPECT_EQ(copy.left(), then != Then::Takes);
            EXPECT_EQ(store->entries.value(copy.entry), then == Then::Takes ? plain : QString());
            EXPECT_TRUE(copy.works()) << "lost";
            EXPECT_EQ(store->gui_thread_calls, 0);
        }
    }
}

// An answer on its way back from the store when the user saves (the fake holds
// it until the save has been asked for) never replaces the saved value, and
// the move of a plaintext copy that read found missing from the store never
// writes the copy over it, whether the window or a worker saves.
TEST_F(SilentStoreTest, AReadEndingAsTheUserSavesDoesNotUndoTheSave) {
    const struct Case {
        const char *what;
        bool plain_copy;  // the old key is a plaintext settings copy, not in the store
        bool from_worker;
    } cases[] = {
        {"window saves over a stored key", false, false},
        {"window saves over a plaintext copy", true, false},
        {"worker saves over a stored key", false, true},
        {"worker saves over a plaintext copy", true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(wait_for_secret_tasks(WAIT_MS));
        QSettings().clear();
        ScopedSilentSecretStore store;
        store->answer();
        if (c.plain_copy) QSettings().setValue("genius_key", "old");
        else store->entries.put("genius_key", "old");

        store->hold_next_read();
        (void)get_secret("genius_key");  // the window's read goes out in the background
        ASSERT_TRUE(store->wait_until_read_held(WAIT_MS));
        std::thread worker;
        if (c.from_worker)
            worker = std::thread([] { EXPECT_TRUE(set_secret("genius_key", "new").ok()); });
        else
            EXPECT_TRUE(set_secret("genius_key", "new").ok());
        turn_until([] { return get_secret("genius_key") == "new"; });  // the save has been asked for
        store->release_read();
        if (worker.joinable()) worker.join();
        ASSERT_TRUE(wait_for_secret_tasks(WAIT_MS));
        for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();

        EXPECT_EQ(store->entries.value("genius_key"), "new");
        EXPECT_EQ(get_secret("genius_key"), "new");
        std::thread([] { EXPECT_EQ(get_secret("genius_key"), "new"); }).join();
        EXPECT_EQ(store->gui_thread_calls, 0);
    }
}

// Runs against the real Secret Service; scripts/headless provides one with an
// unlocked keyring and sets QUIVOLT_KEYRING=1.
TEST(SecretsKeyringIntegration, RoundTripThroughTheRealStore) {
    if (qgetenv("QUIVOLT_KEYRING") != "1") {
        std::printf("Skipping: QUIVOLT_KEYRING=1 is not set (needs a D-Bus session with an "
                    "unlocked Secret Service, see scripts/headless)\n");
        GTEST_SKIP() << "QUIVOLT_KEYRING=1 not set: no unlocked Secret Service to test against";
    }
    set_secret_store(std::make_shared<KeychainSecretStore>(QString::fromLatin1(SECRET_SERVICE)));
    struct Restore {
        ~Restore() { set_secret_store(nullptr); }
    } restore;

    ASSERT_TRUE(secret_store()->available());
    const QString name = "quivolt_test_" + random_hex(8);
    // The window saves only into a store that has answered, as the start-up read does.
    std::thread([&] { EXPECT_EQ(get_secret(name, "none"), "none"); }).join();
    const QString value = "value-" + random_hex(16);
    const auto w = set_secret(name, value);
    ASSERT_TRUE(w.ok()) << w.error().toStdString();
    EXPECT_EQ(get_secret(name), value);
    ASSERT_TRUE(wait_for_secret_tasks(30000));

    // Worker threads use the same store.
    QString from_worker;
    std::thread worker([&] { from_worker = get_secret(name); });
    worker.join();
    EXPECT_EQ(from_worker, value);

    EXPECT_TRUE(set_secret(name, "").ok());
    EXPECT_EQ(get_secret(name, "gone"), "gone");
    ASSERT_TRUE(wait_for_secret_tasks(30000));
    EXPECT_EQ(secret_store()->read(name).status, SecretStatus::NotFound);
}

} // namespace
