/*
 * Reads the Karaoke Version accounts from the settings and the secret store, merges their
 * libraries into one list, and downloads a song through the first account that can deliver it.
 * Passwords still kept in plain text are handed to the store as the accounts are read. A library
 * fetch runs one browser session per account on up to six threads, while the calling thread merges
 * the results and drops duplicates. A song download instead uses a single session and signs in to
 * the accounts one after another. Failures come back as text beside an empty result.
 */
#include "core/kv/kv_source.h"

#include "core/app/secrets.h"
#include "core/browser/chromium_install.h"

#include <QLoggingCategory>
#include <QSet>
#include <QSettings>

#include <cmath>
#include <condition_variable>
#include <deque>
#include <thread>

Q_LOGGING_CATEGORY(lcKVSource, "kv.source")

namespace qv::kv {

namespace {

QString q(const std::string &s) { return QString::fromStdString(s); }

// Removes the plaintext password an earlier version kept for `username`,
// unless the settings hold another one by now.
void drop_plain_password(QSettings &settings, const QString &username, const QString &password) {
    const QString stored = settings.value(QStringLiteral("kv_accounts"), QString()).toString();
    // Without an account list the settings use the older layout with one user name and one
    // password, so that pair is checked instead. The password is compared too, so one typed in
    // meanwhile is kept.
    if (stored.isEmpty()) {
        if (settings.value(QStringLiteral("kv_username")).toString() == username &&
            settings.value(QStringLiteral("kv_password")).toString() == password)
            settings.remove(QStringLiteral("kv_password"));
        return;
    }
    auto list = parse_json(stored.toUtf8());
    // A list that cannot be read is left untouched rather than overwritten.
    if (!list || !list->is_array()) return;
    bool dropped = false;
    for (ojson &o : *list) {
        if (o.is_object() && json_str(o, "username") == username && json_str(o, "password") == password) {
            o.erase("password");
            dropped = true;
        }
    }
    // Written back only if an entry changed; all other fields of the accounts are kept as they
    // were.
    if (dropped) settings.setValue(QStringLiteral("kv_accounts"), QString::fromStdString(dump_json(*list, -1)));
}

// Moves a plaintext password of an earlier version into the store; the plain
// copy in `settings` goes only once the store is seen to hold it.
void move_into_store(const QSettings &settings, const QString &username, const QString &password) {
    // The store entry is named after the user, so without a name there is nothing to file the
    // password under.
    if (username.isEmpty()) return;
    // The callback captures the file name and format by value and opens its own QSettings from
    // them, so it does not depend on how long the caller's settings object lives.
    move_into_secret_store(kv_password_entry(username), password,
                           [file = settings.fileName(), format = settings.format(), username, password] {
                               QSettings held(file, format);
                               drop_plain_password(held, username, password);
                           });
}

} // namespace

// Names the store entries that belong to the configured accounts, without reading any secret. A
// list that parses is final even when it is empty; the older single user name is consulted only
// when there is no such list.
QStringList kv_password_entries(QSettings &settings) {
    QStringList out;
    const auto list = parse_json(settings.value(QStringLiteral("kv_accounts"), QString()).toString().toUtf8());
    if (list && list->is_array()) {
        for (const ojson &o : *list)
            if (o.is_object() && !json_str(o, "username").isEmpty())
                out << kv_password_entry(json_str(o, "username"));
        return out;
    }
    const QString username = settings.value(QStringLiteral("kv_username"), QString()).toString();
    if (!username.isEmpty()) out << kv_password_entry(username);
    return out;
}

// Returns disabled and incomplete accounts as well; load_kv_accounts does the filtering. Reading
// has a side effect: a plain password found in the settings is used for this result and at the
// same time handed to the store. Once the plain copy is gone, later reads take the password from
// the store.
std::vector<KVAccount> read_kv_accounts(QSettings &settings) {
    std::vector<KVAccount> out;
    const QString stored = settings.value(QStringLiteral("kv_accounts"), QString()).toString();
    if (!stored.isEmpty()) {
        const auto list = parse_json(stored.toUtf8());
        // A stored list that is broken yields no accounts; the older user name and password are
        // not tried in its place.
        if (!list || !list->is_array()) return out;
        for (const ojson &o : *list) {
            if (!o.is_object()) continue;
            KVAccount a;
            a.name = json_str(o, "name", QStringLiteral("Account"));
            a.username = json_str(o, "username");
            a.enabled = json_bool(o, "enabled", true);
            const QString plain = json_str(o, "password");
            // A plain password in the settings wins over the store, as its move may not have been
            // completed yet.
            if (!plain.isEmpty()) {
                a.password = plain;
                move_into_store(settings, a.username, plain);
            } else {
                a.password = a.username.isEmpty() ? QString() : get_secret(kv_password_entry(a.username));
            }
            out.push_back(a);
        }
        return out;
    }
    // The older layout, reached only when no list is stored. It holds at most one account, which
    // gets the name "Account 1" and counts as enabled.
    const QString username = settings.value(QStringLiteral("kv_username"), QString()).toString();
    const QString plain = settings.value(QStringLiteral("kv_password"), QString()).toString();
    QString password;
    if (!plain.isEmpty()) {
        password = plain;
        // Without a user name there is nowhere to keep it; with one, it goes
        // once the store holds it.
        if (username.isEmpty()) settings.remove(QStringLiteral("kv_password"));
        else move_into_store(settings, username, plain);
    } else if (!username.isEmpty()) {
        password = get_secret(kv_password_entry(username));
    }
    if (!username.isEmpty()) out.push_back({QStringLiteral("Account 1"), username, password, true});
    return out;
}

std::vector<KVAccount> load_kv_accounts(QSettings &settings) {
    std::vector<KVAccount> out;
    for (const KVAccount &a : read_kv_accounts(settings))
        if (a.usable()) out.push_back(a);
    return out;
}

// A default QSettings finds its place through the application and organization names, which must
// be set before this is called.
std::vector<KVAccount> load_kv_accounts() {
    QSettings settings;
    return load_kv_accounts(settings);
}

// ---- progress -------------------------------------------------------------

_LibraryProgress::_LibraryProgress(int accounts, Callback on_progress)
    : n_(std::max(1, accounts)), on_progress_(std::move(on_progress)) {}

// Sign-ins share 10 percent and pages approach a further 85, since the number of pages is not
// known beforehand. With 2 accounts signed in and _PAGE_HALFLIFE pages read, 10 + 42.5 gives 52.
// The callback runs while the lock is held, so a slow one holds up the other fetching threads.
void _LibraryProgress::event(const QString &kind) {
    if (!on_progress_) return;
    // Reported under the lock: fetches on several threads would otherwise
    // report out of order and the bar would step back.
    std::lock_guard lock(lock_);
    if (kind == QLatin1String("login"))
        ++logins_;
    else if (kind == QLatin1String("page"))
        ++pages_;
    const double value = 10.0 * logins_ / n_ + 85.0 * (1.0 - std::pow(0.5, pages_ / _PAGE_HALFLIFE));
    // The page share only approaches 85, but in doubles it reaches it after
    // some 270 pages: the cap keeps the promise of staying below 95.
    const int percent = std::min(std::clamp(int(value), 3, 96), 94);
    // A value that has not grown is not reported, so the bar moves forward only. With 20 accounts
    // the first two sign-ins both clamp to 3, and the second stays silent.
    if (percent <= last_) return;
    last_ = percent;
    on_progress_(percent, pages_ > 0 ? QStringLiteral("Fetching tracks") : QStringLiteral("Signing in"));
}

// Two entries are the same song if their addresses match apart from outer blanks, case and
// trailing slashes: "/Song-A/" and "/song-a" give one key. Without an address, title and artist
// decide, and the line break between them keeps "ab" by "c" apart from "a" by "bc". The tag stops
// the two kinds of key from colliding.
std::pair<QString, QString> _dedup_key(const SongInfo &song) {
    QString url = q(song.url).trimmed();
    while (url.endsWith(QLatin1Char('/'))) url.chop(1);
    url = url.toLower();
    if (!url.isEmpty()) return {QStringLiteral("url"), url};
    return {QStringLiteral("meta"), q(song.title).trimmed().toLower() + QLatin1Char('\n') + q(song.artist).trimmed().toLower()};
}

// ---- merged library fetch -------------------------------------------------

AccountFetch session_account_fetch(KVSessionSeams seams) {
    // Keeps its own copy of the seams, so the returned function can outlive this call. Each run
    // builds its own KVDownloader, so parallel fetches do not share a session.
    return [seams](const KVAccount &account, bool async_paging, const std::function<void()> &on_login,
                   const std::function<void()> &on_page) -> Result<std::vector<SongInfo>> {
        KVDownloader session(true, QString::fromLatin1(KVDownloader::DOMAIN), true, seams);
        // Declared after the session and therefore destroyed before it, which the reference it was
        // given requires.
        KVDownloader::Scope scope(session);
        if (!scope.started.ok()) return scope.started.failure();
        if (Status st = session.login(account.username, account.password); !st.ok()) return st.failure();
        // Reported after a successful sign-in only, so a refused account does not move the bar.
        if (on_login) on_login();
        return async_paging ? session.fetch_library_parallel(on_page) : session.fetch_library(on_page);
    };
}

// Worker threads fetch the accounts while the calling thread merges each result as it arrives. The
// order of the songs therefore follows which account finishes first, not the account list. The
// fetch function is called from several threads at once and must not throw, as an exception
// leaving a std::thread ends the program.
Result<std::vector<SongInfo>> fetch_library_merged(const std::vector<KVAccount> &accounts, bool async_paging,
                                                   const _LibraryProgress::Callback &on_progress,
                                                   const AccountFetch &fetch) {
    _LibraryProgress progress(int(accounts.size()), on_progress);
    struct Done {
        size_t index;
        Result<std::vector<SongInfo>> result;
    };
    std::mutex lock;
    std::condition_variable changed;
    std::deque<Done> finished;
    // Index of the next account to fetch, shared by the workers and touched only under the lock,
    // so no account is taken twice.
    size_t next = 0;
    auto worker = [&] {
        for (;;) {
            size_t i;
            {
                std::lock_guard l(lock);
                if (next >= accounts.size()) return;
                i = next++;
            }
            // Runs outside the lock; holding it here would make the accounts wait for one another.
            Result<std::vector<SongInfo>> r = fetch(
                accounts[i], async_paging, [&] { progress.event(QStringLiteral("login")); },
                [&] { progress.event(QStringLiteral("page")); });
            {
                std::lock_guard l(lock);
                // The index travels with the result, because accounts finish in any order and a
                // failure has to be named after the right one.
                finished.push_back({i, std::move(r)});
            }
            changed.notify_all();
        }
    };
    std::vector<std::thread> pool;
    // With 8 accounts, 6 threads start and the first two to finish take the remaining ones. With
    // none, no thread starts and the result is an empty list.
    const size_t threads = std::min<size_t>(accounts.size(), 6);
    for (size_t t = 0; t < threads; ++t) pool.emplace_back(worker);

    std::vector<SongInfo> merged;
    QSet<QString> seen;
    QStringList failures;
    // Counts results, not successes: a worker queues one entry per account even when the fetch
    // failed. A path that skipped the entry would leave this loop waiting forever.
    for (size_t handled = 0; handled < accounts.size(); ++handled) {
        Done d{0, std::vector<SongInfo>{}};
        {
            std::unique_lock l(lock);
            // The condition is tested before sleeping, so a result queued before this point is not
            // missed, and a wakeup without a result goes back to waiting.
            changed.wait(l, [&] { return !finished.empty(); });
            d = std::move(finished.front());
            finished.pop_front();
        }
        const KVAccount &a = accounts[d.index];
        // One failing account does not spoil the others; its message is kept in case nothing at
        // all is merged.
        if (!d.result.ok()) {
            qCWarning(lcKVSource, "Failed to fetch library for '%s': %s", qUtf8Printable(a.name), qUtf8Printable(d.result.error()));
            failures << a.name + QStringLiteral(": ") + d.result.error();
            continue;
        }
        for (SongInfo s : *d.result) {
            const auto [tag, key] = _dedup_key(s);
            const QString k = tag + QLatin1Char('|') + key;
            // The copy that arrived first stays; the same song from a later account is dropped.
            if (seen.contains(k)) continue;
            seen.insert(k);
            s.source = "kv";
            merged.push_back(std::move(s));
        }
    }
    // Every result is in by now, but the threads still have to be joined: destroying a joinable
    // std::thread ends the program, and the workers refer to locals of this function.
    for (std::thread &t : pool) t.join();
    // An error only if there is no song and at least one account failed. If one of three accounts
    // fails and another has songs, the list is returned and the failure is just logged.
    if (merged.empty() && !failures.isEmpty())
        return fail(QStringLiteral("Failed to fetch library:\n") + failures.join(QLatin1Char('\n')));
    return merged;
}

// ---- the source -----------------------------------------------------------

KVDownloadSource::KVDownloadSource(KVSessionSeams s) : seams(std::move(s)) {
    id = "kv";
    display_name = "Karaoke Version";
    supports_library = true;
}

// Hands out a new object on each call, owned by the caller; a factory, if set, replaces the
// application's default settings.
std::unique_ptr<QSettings> KVDownloadSource::open_settings() const {
    return settings_factory ? settings_factory() : std::make_unique<QSettings>();
}

// More than a plain look: it loads the accounts in full, which reads their passwords and may start
// moving a plain one into the store.
std::pair<bool, std::string> KVDownloadSource::is_configured() const {
    auto settings = open_settings();
    if (load_kv_accounts(*settings).empty())
        return {false, "Add a Karaoke Version account in Settings \u2192 Karaoke Version."};
    return {true, {}};
}

// A coordinator given through the seams comes before the shared one.
std::shared_ptr<VerificationCoordinator> KVDownloadSource::get_verification_coordinator() {
    return seams.coordinator ? seams.coordinator : get_coordinator();
}

LibraryResult KVDownloadSource::fetch_library(const ProgressFn &progress) {
    auto settings = open_settings();
    const std::vector<KVAccount> accounts = load_kv_accounts(*settings);
    if (accounts.empty()) return {{}, "No KV accounts configured. Add one in Settings \u2192 Karaoke Version."};
    const bool async_paging = settings->value(QStringLiteral("kv_experimental_async_paging"), false).toBool();
    // A driver factory supplied through the seams brings its own browser, so Chromium is not
    // needed then. Otherwise it has to be in place before the sessions start, and progress stays
    // at 0 meanwhile.
    if (!seams.driver_factory) {
        const Status st = browser::ensure_chromium([&](const QString &text) {
            if (progress) progress(0, text.toStdString());
        });
        if (!st.ok()) return {{}, st.error().toStdString()};
    }
    auto merged = fetch_library_merged(
        accounts, async_paging,
        [&](int percent, const QString &text) {
            // Called from the worker threads, not from the thread that called fetch_library, so
            // the receiver has to cope with that.
            if (progress) progress(percent, text.toStdString());
        },
        session_account_fetch(seams));
    if (!merged.ok()) return {{}, merged.error().toStdString()};
    return {std::move(merged).value(), {}};
}

// Tries the accounts in their order until one delivers the song. Browser, settings and callbacks
// are prepared once, and the one session is reused for every account.
DownloadResult KVDownloadSource::download_song(const SongInfo &song, const std::string &dest_dir,
                                               const DownloadOptions &options, const Hooks &hooks) {
    auto settings = open_settings();
    const std::vector<KVAccount> accounts = load_kv_accounts(*settings);
    if (accounts.empty()) return {{}, "No KV accounts configured."};
    const QString openrouter_key = get_secret(QStringLiteral("openrouter_key"));
    const bool use_llm = settings->value(QStringLiteral("enable_llm_sanitization"), false).toBool();
    auto status = [&](const QString &text) {
        if (hooks.status) hooks.status(text.toStdString());
    };

    KVDownloader session(true, QString::fromLatin1(KVDownloader::DOMAIN), true, seams);
    if (!seams.driver_factory) {
        const Status st = browser::ensure_chromium(status);
        if (!st.ok()) return {{}, st.error().toStdString()};
    }
    status(QStringLiteral("Starting browser..."));
    if (Status st = session.start(); !st.ok()) return {{}, st.error().toStdString()};

    KVDownloader::TrackProgressFn track_progress;
    // The wrappers stay empty when the hook is not set, which KVDownloader tests before it calls
    // them. They refer to hooks by reference, which holds because the download ends before this
    // function returns.
    if (hooks.stem_progress)
        track_progress = [&](int i, int n, const QString &name) { hooks.stem_progress(i, n, name.toStdString()); };
    KVDownloader::TracksDiscoveredFn discovered;
    if (hooks.stems_found)
        discovered = [&](const std::vector<KVTrack> &tracks, const QString &dir, const QString &title,
                         const QString &artist, const ojson &sanitized) {
            // The hook takes maps of strings, so the bus number is turned into text here.
            std::vector<std::map<std::string, std::string>> stems;
            for (const KVTrack &t : tracks)
                stems.push_back({{"name", t.name.toStdString()}, {"role", t.role.toStdString()},
                                 {"bus_id", std::to_string(t.bus_id)}});
            hooks.stems_found(stems, dir.toStdString(), title.toStdString(), artist.toStdString(), sanitized);
        };
    KVDownloader::TrackDownloadedFn saved;
    if (hooks.stem_saved)
        saved = [&](const QString &name, const QString &path, const QString &role) {
            hooks.stem_saved(name.toStdString(), path.toStdString(), role.toStdString());
        };

    QString last_error;
    for (size_t i = 0; i < accounts.size(); ++i) {
        const KVAccount &a = accounts[i];
        // The account name is shown in the status only when there is more than one to tell apart.
        const QString label = accounts.size() > 1 ? QStringLiteral("[%1] ").arg(a.name) : QString();
        status(label + QStringLiteral("Logging in..."));
        // The session still belongs to the account tried before, so it is signed out first; the
        // first account has nothing to leave.
        if (i > 0) session.logout();
        Status signed_in = session.login(a.username, a.password);
        if (!signed_in.ok()) {
            // A refused sign-in is reported by account name, any other trouble by its own text.
            // Either way the next account gets its turn.
            last_error =
                is_authentication_error(signed_in) ? QStringLiteral("Auth failed: %1").arg(a.name) : signed_in.error();
            continue;
        }
        status(label + QStringLiteral("Downloading tracks..."));
        // The title is passed on only if the user renamed the song, because a title that is not
        // empty overrides the one on the song page in _settle_title.
        auto r = session.download_song(q(song.url), q(dest_dir), options, track_progress, q(song.artist),
                                       song.renamed_by_user ? q(song.title) : QString(), openrouter_key, use_llm,
                                       discovered, saved);
        if (r.ok()) return {r->toStdString(), {}};
        // Expected when several accounts own different songs, so it is shown as a status and the
        // search goes on.
        if (is_song_not_purchased_error(r)) {
            last_error = QStringLiteral("Not purchased on any account");
            status(QStringLiteral("Not on %1, trying next...").arg(a.name));
            continue;
        }
        // Other failures do not end the loop either; the text is kept and shown if no later
        // account succeeds.
        last_error = r.error();
    }
    return {{}, (last_error.isEmpty() ? QStringLiteral("No accounts available") : last_error).toStdString()};
}

} // namespace qv::kv
