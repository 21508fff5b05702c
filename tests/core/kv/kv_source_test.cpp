// Karaoke Version accounts (stored form, password move), the library
// progress curve, the merged library of several accounts, and song downloads
// that try the accounts in turn against the fake site in a real browser.
#include "core/browser/webdriver_driver.h"
#include "core/kv/kv_source.h"
#include "fakes/fake_kv_site.h"
#include "fakes/memory_secret_store.h"
#include "support/browser_kit.h"
#include "support/temp_env.h"

#include <QDir>
#include <QSettings>

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

using namespace qv;
using namespace qv::kv;

namespace {

TEST(KVLibraryProgress, CurveStaysBelowNinetyFive) {
    // Every reported value is kept, so the checks cover the whole curve. Its gains shrink as pages
    // come in, since the number of pages isn't known beforehand: the first page adds 11 points,
    // while pages 11 to 20 together add 16.
    std::vector<int> seen;
    _LibraryProgress one(1, [&](int p, const QString &) { seen.push_back(p); });
    one.event("login");
    ASSERT_EQ(seen, std::vector<int>{10});
    std::map<int, int> at;
    for (int page = 1; page <= 300; ++page) {
        one.event("page");
        // Holds the latest value after each page, even if that page reported nothing. The list
        // can't be empty here, because the sign-in has already put 10 in it.
        at[page] = seen.back();
    }
    EXPECT_EQ(at[1], 21);
    EXPECT_EQ(at[5], 52);
    EXPECT_EQ(at[10], 73);
    EXPECT_EQ(at[20], 89);
    EXPECT_LE(seen.back(), 94);
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    // Sorted and without equal neighbours means strictly rising. From 10 up to at most 94 that
    // allows no more than 85 reports for 300 pages.
    EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end()) << "only rises are reported";

    std::vector<std::pair<int, QString>> two_seen;
    // With two accounts one sign-in is worth half as much, 5 instead of 10. The unknown event
    // reports nothing, so three events give two entries.
    _LibraryProgress two(2, [&](int p, const QString &t) { two_seen.emplace_back(p, t); });
    two.event("login");
    two.event("other");
    two.event("page");
    ASSERT_EQ(two_seen.size(), 2u);
    EXPECT_EQ(two_seen[0], std::make_pair(5, QString("Signing in")));
    EXPECT_EQ(two_seen[1].second, "Fetching tracks");

    // An empty std::function throws when called, so the progress object has to test for it first.
    _LibraryProgress silent(1, {});
    silent.event("login");  // no callback: nothing to do
}

// A song with an address is known by it alone: trimmed, in lower case and without closing slashes,
// even several. A blank address falls back to title and artist joined by a line break. The tag
// keeps the two kinds of key from meeting.
TEST(KVLibraryMerge, DedupKeys) {
    const std::tuple<const char *, const char *, const char *, const char *, const char *> cases[] = {
        {" https://X/custombackingtrack/a/b.html/ ", "", "", "url", "https://x/custombackingtrack/a/b.html"},
        {"https://x/a//", "T", "A", "url", "https://x/a"},
        {"", " Hello ", "ADELE", "meta", "hello\nadele"},
        {"  ", "hello", " adele", "meta", "hello\nadele"},
    };
    for (const auto &[url, title, artist, tag, key] : cases) {
        SongInfo s;
        s.url = url;
        s.title = title;
        s.artist = artist;
        EXPECT_EQ(_dedup_key(s), std::make_pair(QString(tag), QString(key))) << url << title;
    }
}

SongInfo song(const char *title, const char *url, const char *artist = "") {
    SongInfo s;
    s.title = title;
    s.url = url;
    s.artist = artist;
    return s;
}

// Numbered from 1, so names and user names in the expected messages can be traced back to an
// account.
std::vector<KVAccount> accounts(int n) {
    std::vector<KVAccount> out;
    for (int i = 1; i <= n; ++i) out.push_back({QStringLiteral("Acc %1").arg(i), QStringLiteral("u%1").arg(i), "pw", true});
    return out;
}

TEST(KVLibraryMerge, SevenAccountsRunAtMostSixAtATime) {
    std::mutex m;
    // Makes the peak certain instead of a matter of timing: the first six fetches wait for each
    // other, so six must really overlap. With a lower limit they would wait for ever and the test
    // would hang.
    std::condition_variable cv;
    int running = 0, peak = 0, started = 0;
    auto fetch = [&](const KVAccount &a, bool, const std::function<void()> &login,
                     const std::function<void()> &page) -> Result<std::vector<SongInfo>> {
        {
            // The counters and the wait share one lock. A waiter that wakes after another fetch
            // has left finds only five running; it goes on once the seventh has started in the
            // free place, which is why the wait also accepts more than six started.
            std::unique_lock l(m);
            ++running;
            ++started;
            peak = std::max(peak, running);
            cv.notify_all();
            // The first six hold on until all six run together.
            if (started <= 6) cv.wait(l, [&] { return running >= 6 || started > 6; });
        }
        // Called after the lock has been released, so reports from several accounts can overlap.
        login();
        page();
        {
            // A scope of its own, so the lock is released before the others are woken.
            std::lock_guard l(m);
            --running;
        }
        cv.notify_all();
        // Songs without addresses meet by title and artist in any case.
        return std::vector<SongInfo>{song("Shared", ""), song(qPrintable(a.name), "")};
    };
    std::vector<int> progress;
    // Guards the list of values, as the callback may be called from the accounts' threads.
    std::mutex pm;
    auto r = fetch_library_merged(accounts(7), false, [&](int p, const QString &) {
        std::lock_guard l(pm);
        progress.push_back(p);
    }, fetch);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(peak, 6);
    EXPECT_EQ(started, 7);
    // Seven accounts return two songs each. "Shared" is merged into one and the seven own titles
    // stay, which makes eight.
    ASSERT_EQ(r->size(), 8u);
    for (const SongInfo &s : *r) EXPECT_EQ(s.source, "kv");
    // The order holds across accounts too: a slower thread must not report a lower value after a
    // higher one.
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
}

TEST(KVLibraryMerge, FailedAccountsContributeNothingAndAllFailingIsAnError) {
    auto fetch = [](const KVAccount &a, bool, const std::function<void()> &,
                    const std::function<void()> &) -> Result<std::vector<SongInfo>> {
        if (a.name == "Acc 2") return fail("bad password");
        // The two rows differ in title but give the same key once the address is in lower case and
        // its closing slash is gone. Accounts 1 and 3 therefore return four rows that end up as
        // one song.
        return std::vector<SongInfo>{song("A", "https://x/custombackingtrack/a.html"),
                                     song("a again", "HTTPS://X/custombackingtrack/a.html/")};
    };
    auto some = fetch_library_merged(accounts(3), false, {}, fetch);
    ASSERT_TRUE(some.ok());
    ASSERT_EQ(some->size(), 1u);

    auto none = fetch_library_merged(accounts(2), false, {}, [](const KVAccount &a, bool, const auto &, const auto &)
                                         -> Result<std::vector<SongInfo>> { return fail("down for " + a.username); });
    ASSERT_FALSE(none.ok());
    // Stops before the account number because the accounts may fail in any order; the two lines
    // are then looked for separately.
    EXPECT_TRUE(none.error().startsWith("Failed to fetch library:\nAcc ")) << none.error().toStdString();
    EXPECT_TRUE(none.error().contains("Acc 1: down for u1"));
    EXPECT_TRUE(none.error().contains("Acc 2: down for u2"));
}

class KVAccountsTest : public test::TempEnvTest {
protected:
    test::ScopedMemorySecretStore store;
};

TEST_F(KVAccountsTest, PlainPasswordsMoveIntoTheStoreAndLeaveOnlyOnceItHoldsThem) {
    QSettings settings;
    // One complete entry, one that is switched off, and one with only a user name, which shows the
    // defaults: the name "Account", an empty password, and enabled.
    const QString legacy = R"([{"name": "Main", "username": "a@x", "password": "pa", "enabled": true},
                               {"name": "Off", "username": "b@x", "password": "pb", "enabled": false},
                               {"username": "c@x"}])";
    struct Case {
        const char *name;
        QString write_error;
        bool drop_writes;
        bool plain_kept;
    };
    // The working store comes last. Once it holds the password, the earlier cases could no longer
    // show that the value was taken from the plain setting.
    const Case cases[] = {{"store loses the value", {}, true, true},
                          {"store refuses", "locked", false, true},
                          {"store works", {}, false, false}};
    for (const Case &c : cases) {
        store->write_error = c.write_error;
        store->drop_writes = c.drop_writes;
        // Reading rewrites this setting when the move succeeds, so each case starts from the plain
        // form again.
        settings.setValue("kv_accounts", legacy);
        const auto all = read_kv_accounts(settings);
        ASSERT_EQ(all.size(), 3u) << c.name;
        EXPECT_EQ(all[0], (KVAccount{"Main", "a@x", "pa", true})) << c.name;
        EXPECT_EQ(all[2], (KVAccount{"Account", "c@x", "", true})) << c.name;
        const auto usable = load_kv_accounts(settings);
        // All three accounts are read but one is usable: the second is switched off and the third
        // has no password.
        ASSERT_EQ(usable.size(), 1u) << c.name;
        EXPECT_EQ(usable[0].password, "pa");
        // Looks for the JSON key with its quotes. A write that seems to succeed but loses the
        // value must keep the plain password too, or it would be gone from both places.
        EXPECT_EQ(settings.value("kv_accounts").toString().contains("\"password\""), c.plain_kept) << c.name;
    }
    // Once moved, the password comes from the store.
    store->write_error.clear();
    store->drop_writes = false;
    settings.setValue("kv_accounts", legacy);
    (void)read_kv_accounts(settings);
    // Entries are named by user name and not by display name, so renaming an account doesn't lose
    // its password.
    EXPECT_EQ(store->value("kv_password:a@x"), "pa");
    EXPECT_EQ(load_kv_accounts(settings)[0].password, "pa");

    // The single account of earlier versions.
    settings.remove("kv_accounts");
    settings.setValue("kv_username", "old@x");
    settings.setValue("kv_password", "po");
    store->write_error = "locked";
    EXPECT_EQ(load_kv_accounts(settings), (std::vector<KVAccount>{{"Account 1", "old@x", "po", true}}));
    EXPECT_TRUE(settings.contains("kv_password")) << "kept while the store refuses";
    store->write_error.clear();
    // Loading also performs the move. Now that the store accepts the value, the plain password is
    // removed, while the user name stays, as it is needed to find the store entry.
    EXPECT_EQ(load_kv_accounts(settings).size(), 1u);
    EXPECT_FALSE(settings.contains("kv_password"));
    EXPECT_TRUE(settings.contains("kv_username"));
    EXPECT_EQ(load_kv_accounts(settings)[0].password, "po");
}

// ---- the source against the fake site ----------------------------------------

class KVSourceTest : public test::ChromiumTest {
protected:
    void SetUp() override {
        test::ChromiumTest::SetUp();
        if (IsSkipped()) return;
        site_.add_account("ann@x", "pw-ann");
        site_.add_account("bob@x", "pw-bob");
        const browser::ChromiumPaths paths = *paths_;
        source_.seams.driver_factory = [paths] { return browser::make_webdriver_driver(paths); };
        source_.seams.coordinator = std::make_shared<HumanVerificationCoordinator>(std::chrono::milliseconds(2000));
        source_.seams.base_url = site_.base_url();
        // Returns at once, so the waits between failed attempts take no time.
        source_.seams.sleep = [](std::chrono::milliseconds) {};
    }

    // Writes accounts in the form they have after the move: the list without passwords and each
    // password in the store. Every account is stored as enabled, whatever its own flag says.
    // Calling it again with the same user name replaces the password.
    void set_accounts(const std::vector<KVAccount> &list) {
        QSettings settings;
        ojson stored = ojson::array();
        for (const KVAccount &a : list) {
            stored.push_back({{"name", a.name.toStdString()}, {"username", a.username.toStdString()}, {"enabled", true}});
            (*store_)->put(kv_password_entry(a.username), a.password);
        }
        settings.setValue("kv_accounts", QString::fromStdString(dump_json(stored, -1)));
    }

    // Appends to the given list without clearing it, so a test that compares the messages of one
    // download has to empty it first.
    DownloadResult download(const char *slug, std::vector<std::string> &status) {
        SongInfo s;
        s.title = "Song";
        s.url = (site_.base_url() + "/custombackingtrack/" + slug + ".html").toStdString();
        DownloadSource::Hooks hooks;
        hooks.status = [&](const std::string &t) { status.push_back(t); };
        return source_.download_song(s, path("out").toStdString(), DownloadOptions{}, hooks);
    }

    // Declared first and so destroyed last: the store and the fake site both outlive the source
    // that uses them.
    std::optional<test::ScopedMemorySecretStore> store_{std::in_place};
    test::FakeKvSite site_;
    KVDownloadSource source_;
};

TEST_F(KVSourceTest, TriesTheAccountsInTurn) {
    EXPECT_EQ(source_.is_configured(),
              std::make_pair(false, std::string("Add a Karaoke Version account in Settings \u2192 Karaoke Version.")));
    std::vector<std::string> status;
    EXPECT_EQ(download("a/b", status).error, "No KV accounts configured.");

    test::FakeKvSite::SongSpec spec;
    spec.tracks = {"Drums", "Bass"};
    site_.add_song("artist/second-only", spec);
    // Only the second account owns the song, so a success has to come through the move from Ann to
    // Bob.
    site_.set_song_owners("artist/second-only", {"bob@x"});
    set_accounts({{"Ann", "ann@x", "pw-ann", true}, {"Bob", "bob@x", "pw-bob", true}});
    EXPECT_TRUE(source_.is_configured().first);
    status.clear();
    DownloadResult r = download("artist/second-only", status);
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.message, "Successfully downloaded 2 tracks to " + path("out/Song").toStdString());
    // The names in brackets appear because there are two accounts. The single-account run below
    // has none, yet its "trying next" line still names the account, even though no other follows.
    const std::vector<std::string> want = {"Starting browser...",       "[Ann] Logging in...", "[Ann] Downloading tracks...",
                                           "Not on Ann, trying next...", "[Bob] Logging in...", "[Bob] Downloading tracks..."};
    EXPECT_EQ(status, want);

    // One account: no labels; a song nobody bought.
    test::FakeKvSite::SongSpec cart = spec;
    cart.bought = false;
    site_.add_song("artist/nobody", cart);
    set_accounts({{"Ann", "ann@x", "pw-ann", true}});
    status.clear();
    r = download("artist/nobody", status);
    EXPECT_EQ(r.error, "Not purchased on any account");
    const std::vector<std::string> single = {"Starting browser...", "Logging in...", "Downloading tracks...",
                                             "Not on Ann, trying next..."};
    EXPECT_EQ(status, single);

    // A refused sign-in on the last account.
    set_accounts({{"Ann", "ann@x", "wrong", true}});
    // The wrong password has replaced the good one under the same user name. The sign-in failure
    // is told apart from a song that was not bought.
    EXPECT_EQ(download("artist/nobody", status).error, "Auth failed: Ann");
}

TEST_F(KVSourceTest, ATrackFailingThreeTimesMovesOnToTheNextAccount) {
    test::FakeKvSite::SongSpec spec;
    spec.tracks = {"Drums", "Bass", "Keys"};
    spec.cut_track = 1;
    spec.cut_times = 1000;
    // Limits the cut to Ann, so the same stem comes through whole for Bob.
    spec.cut_for_user = "ann@x";
    site_.add_song("artist/flaky", spec);
    set_accounts({{"Ann", "ann@x", "pw-ann", true}, {"Bob", "bob@x", "pw-bob", true}});
    std::vector<std::string> status;
    DownloadResult r = download("artist/flaky", status);
    ASSERT_TRUE(r.ok()) << r.error;
    // Ann: Drums, then Bass cut on every attempt; Bob skips Drums.
    std::map<int, int> per_solo;
    // Drums is fetched once, by Ann, because Bob finds her file in the shared folder. Bass takes
    // Ann's three cut attempts and Bob's one, hence at least four. Keys is fetched once, since Ann
    // never gets that far.
    for (const auto &d : site_.downloads()) per_solo[d.solo] += 1;
    EXPECT_EQ(per_solo[0], 1);
    EXPECT_GE(per_solo[1], 4);
    EXPECT_EQ(per_solo[2], 1);
    EXPECT_TRUE(site_.downloads().back().whole);
    EXPECT_EQ(test::read_all(path("out/Song/Bass.mp3")), test::FakeKvSite::stem_bytes("artist/flaky", 1, false));
}

} // namespace
