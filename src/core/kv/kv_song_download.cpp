// The download of one bought song: every stem row of the mixer in turn is
// soloed and the soloed mix saved as that stem's MP3.
#include "core/acquisition/download_folders.h"
#include "core/kv/kv_downloader.h"
#include "core/naming/track_sanitizer.h"
#include "core/store/role_detector.h"
#include "core/util/atomic_file.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QRegularExpression>

Q_DECLARE_LOGGING_CATEGORY(lcKV)

namespace qv::kv {

using browser::Locator;
using browser::Page;
using browser::WaitState;
using namespace std::chrono_literals;

namespace {

// The characters Windows forbids in file names. They are replaced on other platforms too, so a
// stem gets the same file name wherever it is saved.
const QString UNSAFE = QStringLiteral("<>:\"/\\|?*");

// Works on its own copy of the name and swaps one character for one, so the length stays the same:
// "Vox 1/2" becomes "Vox 1_2".
QString replace_unsafe(QString name) {
    for (QChar c : UNSAFE) name.replace(c, QLatin1Char('_'));
    return name;
}

// The n-th solo button's class list has (or lacks) "is-active".
const char *SOLO_STATE = "const b = document.querySelectorAll(arguments[0])[arguments[1]];"
                         "return !!b && b.classList.contains('is-active') === arguments[2];";

} // namespace

// Cuts the site's suffix first, then splits title from artist. With the artist known, "Hello -
// Band X" loses " - Band X" and gives "Hello". With no artist given, the first " - " at position 5
// splits it: the left 5 characters are the title, everything from position 8 the artist. A given
// artist that is not in the title is kept, and the title is still cut at the first dash.
KVSongTitle KVDownloader::_settle_title(const QString &page_title, const QString &artist, const QString &user_title) {
    QString title = page_title;
    title.remove(KV_TITLE_SUFFIX);
    title = title.trimmed();
    KVSongTitle out{title, artist};
    const QString with_artist = QStringLiteral(" - ") + artist;
    if (!artist.isEmpty() && title.contains(with_artist)) {
        out.clean_title = QString(title).remove(with_artist).trimmed();
    } else if (const qsizetype dash = title.indexOf(QStringLiteral(" - ")); dash >= 0) {
        out.clean_title = title.left(dash).trimmed();
        if (artist.isEmpty()) out.artist = title.mid(dash + 3).trimmed();
    }
    QString mine = user_title;
    mine.remove(KV_TITLE_SUFFIX);
    mine = mine.trimmed();
    // A title typed by the user wins over whatever the page gave, but replaces the title alone;
    // the artist settled above stays. A blank one, or one that is nothing but the suffix, changes
    // nothing.
    if (!mine.isEmpty()) out.clean_title = mine;
    return out;
}

// Gives the file name without extension. _process_track looks for that file to decide whether a
// stem is already there, so a change to this mapping makes stems saved under the old names
// download again.
QString KVDownloader::_stem_name(const QString &track_name) {
    const QString low = track_name.toLower();
    // Tested before the click rule because such a row may mention a click as well: "Intro count
    // (Click + Key)" has to become "Intro Count", not "Click".
    if (low.contains(QLatin1String("intro count"))) return QStringLiteral("Intro Count");
    if (low.trimmed() == QLatin1String("click") ||
        (low.contains(QLatin1String("click")) && !low.contains(QLatin1String("intro")) &&
         !low.contains(QLatin1String("count"))))
        return QStringLiteral("Click");
    return replace_unsafe(track_name);
}

QString KVDownloader::_song_folder(const QString &output_dir, const QString &clean_title, const QString &slug) {
    return QDir(output_dir).filePath(kv_song_folder_name(output_dir, clean_title, slug));
}

// Tries the patterns from the most to the least explicit and takes the first number within
// _BPM_MIN and _BPM_MAX. "Tempo: variable, 128 bpm" fails the first pattern, as a word stands
// between "tempo" and the digits, and the second one yields 128. An empty text or one without a
// usable number gives nullopt.
std::optional<int> KVDownloader::_parse_bpm(const QString &text) {
    if (text.isEmpty()) return std::nullopt;
    static const QRegularExpression patterns[] = {
        QRegularExpression(QStringLiteral("tempo[:\\s]*?(\\d{2,3})"), QRegularExpression::CaseInsensitiveOption),
        QRegularExpression(QStringLiteral("(\\d{2,3})\\s*bpm"), QRegularExpression::CaseInsensitiveOption),
        QRegularExpression(QStringLiteral("[♩♪]\\s*=?\\s*(\\d{2,3})"), QRegularExpression::CaseInsensitiveOption),
    };
    auto in_range = [](int v) { return v >= _BPM_MIN && v <= _BPM_MAX; };
    for (const QRegularExpression &re : patterns) {
        const QRegularExpressionMatch m = re.match(text);
        // A pattern that finds nothing, or finds a number out of range, does not end the search;
        // the next pattern still gets its turn on the same text.
        if (!m.hasMatch()) continue;
        const int v = m.captured(1).toInt();
        if (in_range(v)) return v;
    }
    // The patterns need a word or a note sign beside the digits, so a plain "128", as a data
    // attribute may hold, is handled here. The whole text must be digits, and ok catches a number
    // too long for an int.
    const QString bare = text.trimmed();
    static const QRegularExpression digits(QStringLiteral("^\\d+$"));
    if (digits.match(bare).hasMatch()) {
        bool ok = false;
        const int v = bare.toInt(&ok);
        if (ok && in_range(v)) return v;
    }
    return std::nullopt;
}

// Looks from the most specific source to the vaguest: elements marked as tempo, then short lines
// that mention it, then the whole body text. The tempo is an extra, so a failed script is logged
// at debug level and gives nullopt, and download_song then leaves "bpm" out of the metadata.
std::optional<int> KVDownloader::_scrape_kv_tempo(Page &page) {
    // One look at the page gathers the candidate texts of all three steps.
    static const char *script = R"JS(
const sels = ["[data-tempo]", "[data-bpm]", ".custom__song-details-tempo", ".song-details__tempo", ".tempo",
              ".song-tempo", ".my-song__tempo", "[class*='tempo' i]", "[class*='bpm' i]"];
const first = [];
for (const s of sels) {
  let el = null;
  try { el = document.querySelector(s); } catch (e) { continue; }
  if (!el) continue;
  const raw = el.getAttribute('data-tempo') || el.getAttribute('data-bpm') || el.innerText || '';
  first.push(raw);
}
const lines = [];
try {
  const els = Array.from(document.querySelectorAll(
      "li, tr, dd, dt, .custom__song-details li, .song-details li, p, span")).slice(0, 120);
  for (const el of els) lines.push(el.innerText || '');
} catch (e) {}
return {first: first, lines: lines, body: document.body ? document.body.innerText : ''};
)JS";
    auto r = page.evaluate(QString::fromLatin1(script));
    if (!r.ok() || !r->is_object()) {
        qCDebug(lcKV, "Tempo scrape failed: %s", r.ok() ? "no answer" : qUtf8Printable(r.error()));
        return std::nullopt;
    }
    // The texts come in the order of the selectors in the script, so an earlier selector wins over
    // a later one. No keyword is asked for here, since the selector itself already speaks of
    // tempo.
    for (const ojson &raw : (*r)["first"])
        if (raw.is_string())
            if (auto v = _parse_bpm(QString::fromStdString(raw.get<std::string>()))) return v;
    for (const ojson &raw : (*r)["lines"]) {
        if (!raw.is_string()) continue;
        const QString t = QString::fromStdString(raw.get<std::string>());
        const QString low = t.toLower();
        // Needed because _parse_bpm accepts a bare number: without this test a table cell holding
        // just "120" for something else would pass as the tempo.
        if (!low.contains(QLatin1String("tempo")) && !low.contains(QLatin1String("bpm"))) continue;
        if (auto v = _parse_bpm(t)) return v;
    }
    return _parse_bpm(json_str(*r, "body"));
}

// Runs in a fixed order: open the page, check the purchase, claim the folder, read the rows, write
// the metadata, then fetch the stems one at a time. On success the value is a summary sentence,
// not a path. The first stem that fails for good ends the song, and the stems saved before it stay
// on disk.
Result<QString> KVDownloader::download_song(const QString &song_url, const QString &output_dir,
                                            std::optional<DownloadOptions> options,
                                            const TrackProgressFn &progress_callback, const QString &artist,
                                            const QString &title, const QString &openrouter_key,
                                            bool use_llm_sanitization, const TracksDiscoveredFn &on_tracks_discovered,
                                            const TrackDownloadedFn &on_track_downloaded) {
    const DownloadOptions opts = options.value_or(DownloadOptions{});
    if (!context_)
        if (Status st = start(); !st.ok()) return st.failure();
    auto opened = context_->new_page();
    if (!opened.ok()) return opened.failure();
    // The guard owns the page for the rest of the call; page below is a mere reference into it and
    // must not outlive it.
    PageGuard guard{std::move(opened).value()};
    Page &page = *guard.page;
    page.set_default_timeout(60000);

    const QString url = _normalize_song_url(song_url);
    if (Status st = _open_song_page(page, url); !st.ok()) return st.failure();
    // A local copy, because the loop below replaces it after the page is opened again.
    // REDESIGN_PROFILE stands in while _profile is empty.
    MixerProfile profile = _profile.value_or(REDESIGN_PROFILE);

    // A song page without a download button means this account does not own the song. The check
    // comes before the folder is claimed, so a song that is not owned leaves no claim behind, and
    // KVDownloadSource uses this error to move on to its next account.
    auto downloads = page.count(Locator::at(profile.download));
    if (!downloads.ok() || *downloads == 0)
        return KVSongNotPurchasedError(QStringLiteral("Song is not purchased on this account."));

    QString page_title = QStringLiteral("Unknown Song");
    if (auto n = page.count(Locator::at(profile.title)); n.ok() && *n > 0)
        page_title = page.text(Locator::at(profile.title)).value_or(page_title).trimmed();
    const KVSongTitle settled = _settle_title(page_title, artist, title);
    const QString slug = _extract_kv_slug(url);
    // Describes the song that asks for the folder, with the settled title and artist rather than
    // the raw page heading.
    SongInfo claimant;
    claimant.title = settled.clean_title.toStdString();
    claimant.artist = settled.artist.toStdString();
    claimant.url = url.toStdString();
    claimant.source = "kv";
    const auto claimed = claim_kv_song_folder(output_dir, claimant);
    if (!claimed) return claimed.failure();
    // Held until the download returns, whatever it returns.
    const std::shared_ptr<SongFolderRun> run = *claimed;
    const QString song_dir = run->folder();

    // Track rows in page order, read in one look.
    auto rows = page.evaluate(QStringLiteral("return Array.from(document.querySelectorAll(arguments[0])).map(r => {"
                                             "const c = r.querySelector(arguments[1]);"
                                             "return c ? (c.textContent || '') : null; });"),
                              ojson::array({profile.track.toStdString(), profile.track_caption.toStdString()}));
    if (!rows.ok()) return rows.failure();
    std::vector<KVTrack> tracks;
    int idx = 0;
    for (const ojson &caption : *rows) {
        KVTrack t;
        t.index = idx;
        t.name = caption.is_string() ? QString::fromStdString(caption.get<std::string>()).simplified() : QString();
        // A row without a caption still needs a name for its file and for the callbacks; the third
        // row, index 2, becomes "Track 2".
        if (t.name.isEmpty()) t.name = QStringLiteral("Track %1").arg(idx);
        const auto [role, bus] = RoleDetector::detect_role(t.name);
        t.role = role_value(role);
        t.bus_id = bus;
        tracks.push_back(t);
        ++idx;
    }

    SanitizedTrackInfo info = TrackSanitizer(openrouter_key).sanitize(settled.clean_title, settled.artist,
                                                                      use_llm_sanitization);
    // The sanitizer may tidy the title in its own way; a title the user chose is put back over its
    // display form.
    if (!title.trimmed().isEmpty()) info.title_display = settled.clean_title;
    const ojson sanitized = info.to_dict();
    const std::optional<int> bpm = _scrape_kv_tempo(page);

    // Written before the first stem is fetched, so the folder describes its song even if the
    // download stops halfway. A failed write is logged and the download goes on.
    ojson meta = ojson::object();
    meta["title"] = settled.clean_title.toStdString();
    meta["artist"] = settled.artist.toStdString();
    meta["source"] = "Karaoke Version";
    meta["kv_source_url"] = url.toStdString();
    meta["kv_slug"] = slug.toStdString();
    meta["sanitized_info"] = sanitized;
    ojson track_list = ojson::array();
    for (const KVTrack &t : tracks)
        track_list.push_back(ojson{{"name", t.name.toStdString()}, {"role", t.role.toStdString()}, {"bus_id", t.bus_id}});
    meta["tracks"] = track_list;
    if (bpm) meta["bpm"] = *bpm;
    if (Status st = write_file_atomic(QDir(song_dir).filePath(QStringLiteral("metadata.json")), dump_json_bytes(meta));
        !st.ok())
        qCWarning(lcKV, "Failed to save metadata: %s", qUtf8Printable(st.error()));

    // The listener hears of the tracks before any stem is fetched. An exception from it is logged
    // and swallowed, so a fault on the listener's side does not cost the user the download.
    if (on_tracks_discovered) {
        try {
            on_tracks_discovered(tracks, song_dir, settled.clean_title, settled.artist, sanitized);
        } catch (const std::exception &e) {
            qCWarning(lcKV, "on_tracks_discovered failed: %s", e.what());
        }
    }

    // A mixer without this button, or a click that fails, is no reason to stop; the pause lets the
    // mixer settle before the first solo.
    if (auto n = page.count(Locator::at(profile.reset)); n.ok() && *n > 0) {
        (void)page.click(Locator::at(profile.reset), 5000);
        pause(500ms);
    }
    const int total = int(tracks.size());
    // Tracks and solo buttons are paired by index alone, hence the warning. With 9 buttons for 10
    // tracks the loop still runs, and the track with index 9 then fails in _process_track.
    if (auto solos = page.count(Locator::at(profile.solo_btn)); solos.ok() && *solos != total)
        qCWarning(lcKV, "Solo button count (%d) != track count (%d); download may misalign.", *solos, total);

    for (const KVTrack &t : tracks) {
        _gate_checkpoint();
        // Reported before the work on the stem begins and counted from one: the first of 10 tracks
        // gives (1, 10).
        if (progress_callback) progress_callback(t.index + 1, total, t.name);
        Status st = _process_track(page, profile, t.index, t, opts, song_dir, on_track_downloaded);
        // Only a human-verification error earns a second try. If the challenge is still on the
        // page it is handed over; if that does not succeed, or the page shows none any more, the
        // first error is returned.
        if (!st.ok() && is_human_verification_error(st)) {
            const QString first_error = st.error();
            auto handed = _check_human_verification(page) ? _handle_challenge(page, url, QStringLiteral("download"))
                                                           : Result<bool>(false);
            if (!handed.ok()) return handed.failure();
            if (!*handed) return KVHumanVerificationError(first_error);
            // The new load clears the solo state; the layout may differ.
            if (Status again = _open_song_page(page, url); !again.ok()) return again.failure();
            profile = _profile.value_or(REDESIGN_PROFILE);
            // One repeat of the same track on the freshly opened page, with the profile read
            // again. A second challenge during this repeat ends the song.
            st = _process_track(page, profile, t.index, t, opts, song_dir, on_track_downloaded);
        }
        if (!st.ok()) return st.failure();
    }
    return QStringLiteral("Successfully downloaded %1 tracks to %2").arg(total).arg(song_dir);
}

// Expects that no stem is soloed on entry and leaves it so on success. The solo button is a toggle
// and the site saves what is audible, so a solo left on would be mixed into the next stem's file.
// An error return can leave it on; the caller then opens the page again or gives up.
Status KVDownloader::_process_track(Page &page, const MixerProfile &profile, int idx, const KVTrack &track,
                                    const DownloadOptions &options, const QString &song_dir,
                                    const TrackDownloadedFn &on_track_downloaded) {
    qCInfo(lcKV, "Processing track %d: %s", idx + 1, qUtf8Printable(track.name));
    if (_check_human_verification(page))
        return KVHumanVerificationError(QStringLiteral("A human-verification challenge is blocking the mixer."));

    // Asked afresh: after the page was opened again older answers are stale.
    auto solos = page.count(Locator::at(profile.solo_btn));
    if (!solos.ok()) return solos.failure();
    // idx comes from the track rows, while the buttons are counted separately, so the index has to
    // be checked before it is used.
    if (*solos <= idx)
        return fail(QStringLiteral("Solo button %1 not found (only %2 present).").arg(idx).arg(*solos));
    const Locator solo = Locator::at(profile.solo_btn, idx);
    // Arguments for SOLO_STATE: the selector, the position of the button and the state to wait
    // for.
    const ojson on_args = ojson::array({profile.solo_btn.toStdString(), idx, true});
    const ojson off_args = ojson::array({profile.solo_btn.toStdString(), idx, false});
    (void)page.scroll_into_view(solo, 5000);
    if (Status st = page.click(solo, 5000); !st.ok()) return st;
    // A state that is not confirmed within 5 seconds is not treated as a failure; a short pause
    // takes its place and the download goes ahead.
    if (!page.wait_for_function(QString::fromLatin1(SOLO_STATE), on_args, 5000).ok()) pause(400ms);

    const Locator precount = Locator::at(profile.precount);
    if (auto n = page.count(precount); n.ok() && *n > 0) {
        // The count-in belongs to the first track alone, and only if asked for. With the option
        // on, track 0 ticks the box, track 1 clears it and later tracks find it as wanted.
        const bool want = idx == 0 && options.count_in;
        auto ticked = page.is_checked(precount, 3000);
        // The click toggles, so it is made only when the box is known to differ. A state that
        // cannot be read leaves the box alone.
        if (ticked.ok() && *ticked != want) {
            (void)page.click(precount, 3000);
            pause(200ms);
        }
    }

    const QString path = QDir(song_dir).filePath(_stem_name(track.name) + QStringLiteral(".mp3"));
    // Lets an interrupted song resume: a stem already on disk is not fetched again, yet it is
    // still reported below, so the listener hears of it as well.
    if (QFileInfo::exists(path)) {
        qCInfo(lcKV, "Skipping %s (already exists)", qUtf8Printable(track.name));
    } else if (Status st = _download_active_track_with_retry(page, path, track.name); !st.ok()) {
        return st;
    }
    if (on_track_downloaded) {
        try {
            on_track_downloaded(track.name, path, track.role);
        } catch (const std::exception &e) {
            qCWarning(lcKV, "on_track_downloaded failed: %s", e.what());
        }
    }

    // Undoes the solo from above. Here a failed click is an error, because the next track would be
    // recorded together with this one.
    if (Status st = page.click(solo, 5000); !st.ok()) return st;
    if (!page.wait_for_function(QString::fromLatin1(SOLO_STATE), off_args, 5000).ok()) pause(400ms);
    pause(200ms);
    return {};
}

// Waits longer after each failure: 5 seconds after the first attempt, 10 after the second, and
// none after the last. The final message carries the text of the last failure.
Status KVDownloader::_download_active_track_with_retry(Page &page, const QString &destination,
                                                       const QString &track_name) {
    QString last_err;
    for (int attempt = 1; attempt <= MAX_TRACK_ATTEMPTS; ++attempt) {
        if (attempt > 1)
            qCInfo(lcKV, "Attempt %d/%d for '%s'", attempt, MAX_TRACK_ATTEMPTS, qUtf8Printable(track_name));
        Status st = _download_active_track(page, destination, track_name);
        if (st.ok()) return st;
        // Waiting cures neither of these. They go back unchanged, because download_song and
        // KVDownloadSource tell them apart by their kind, which the plain failure at the end would
        // lose.
        if (is_song_not_purchased_error(st) || is_human_verification_error(st)) return st;
        last_err = st.error();
        qCWarning(lcKV, "Attempt %d failed for '%s': %s", attempt, qUtf8Printable(track_name), qUtf8Printable(last_err));
        if (attempt < MAX_TRACK_ATTEMPTS) pause(std::chrono::milliseconds(5000 * attempt));
    }
    return fail(QStringLiteral("Failed to download '%1' after %2 attempts: %3")
                    .arg(track_name)
                    .arg(MAX_TRACK_ATTEMPTS)
                    .arg(last_err));
}

Status KVDownloader::_download_active_track(Page &page, const QString &destination, const QString &track_name) {
    (void)track_name;
    const MixerProfile profile = _profile.value_or(REDESIGN_PROFILE);
    const Locator button = Locator::at(profile.download);
    auto n = page.count(button);
    // The button was there when the song was opened, so its absence now is reported as a lost
    // purchase, which also stops the retries.
    if (!n.ok() || *n == 0) {
        qCWarning(lcKV, "Download button missing / became add-to-cart mid-download!");
        return KVSongNotPurchasedError(QStringLiteral("Download button not found - song may not be purchased"));
    }
    // The click is handed over as a function so that the wait for the download is set around it,
    // rather than begun after the click.
    auto download = page.expect_download([&] { return page.click(button); }, DOWNLOAD_TIMEOUT_MS);
    if (!download.ok()) {
        // A timeout counts as a challenge only if the page really shows one; any other timeout is
        // returned as it is and tried again by the retry loop.
        if (browser::is_timeout(download) && _check_human_verification(page))
            return KVHumanVerificationError(QStringLiteral("A human-verification challenge interrupted the download."));
        return download.failure();
    }
    const Locator close = Locator::at(profile.modal_close);
    // The dialog is optional: if no close button shows within 3 seconds, or the click fails, the
    // download carries on.
    if (page.wait_for(close, WaitState::Visible, 3000).ok()) (void)page.click(close, 3000);

    // Saved beside the stem and renamed once whole: a file cut off by a crash
    // never passes for a finished stem (finished stems are skipped).
    const QString part = destination + QStringLiteral(".part");
    if (Status st = (*download)->save_as(part); !st.ok()) {
        QFile::remove(part);
        return st;
    }
    // QFile::rename does not overwrite an existing file. That fits here, since _process_track
    // comes this far only if the destination was absent.
    if (!QFile::rename(part, destination)) {
        QFile::remove(part);
        return fail(QStringLiteral("Could not move the finished download to %1.").arg(destination));
    }
    return {};
}

} // namespace qv::kv
