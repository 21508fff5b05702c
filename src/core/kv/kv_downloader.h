#pragma once
// One browser session on the Karaoke Version site: one Chromium with one
// browsing context, made, used and stopped on one thread. It signs in and
// out, opens a song's mixer page and recognises which of the site's two
// mixer layouts it got, closes the site's pop-ups, and hands "verify you are
// human" checks to the process-wide coordinator, which has one session solve
// the check in a visible browser and shares the clearance with the others.
//
// Passwords and cookies are never logged.
#include "core/acquisition/human_verification.h"
#include "core/browser/browser_driver.h"
#include "core/plugins/plugin_api.h"
#include "core/util/failure_kind.h"
#include "core/util/json.h"
#include "core/util/result.h"

#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace qv::kv {

// Failure kinds of a session (see failure_kind.h); the text is the user's.
inline constexpr const char *KV_AUTHENTICATION = "kv.authentication";
inline constexpr const char *KV_SONG_NOT_PURCHASED = "kv.song_not_purchased";
inline constexpr const char *KV_HUMAN_VERIFICATION = "kv.human_verification";

Failure KVAuthenticationError(QString message);
Failure KVSongNotPurchasedError(QString message);
Failure KVHumanVerificationError(QString message);
template <class T>
bool is_authentication_error(const Result<T> &r) {
    return failed_as(r, KV_AUTHENTICATION);
}
template <class T>
bool is_song_not_purchased_error(const Result<T> &r) {
    return failed_as(r, KV_SONG_NOT_PURCHASED);
}
template <class T>
bool is_human_verification_error(const Result<T> &r) {
    return failed_as(r, KV_HUMAN_VERIFICATION);
}

// The site's cookie banner button.
inline const QString COOKIE_BUTTON = QStringLiteral("button#onetrust-accept-btn-handler");

// Closes a tab when the scope ends.
struct PageGuard {
    std::unique_ptr<browser::Page> page;
    ~PageGuard() {
        if (page) page->close();
    }
};

// The selectors of one layout of the site's song mixer.
struct MixerProfile {
    QString name;
    QString mixer;
    QString track;
    QString track_caption;
    QString solo_btn;
    QString download;  // excludes the add-to-cart variant: an unbought song has none
    QString title;
    QString precount;
    QString modal_close;
    QString reset;

    bool operator==(const MixerProfile &) const = default;
};

extern const MixerProfile LEGACY_PROFILE;
extern const MixerProfile REDESIGN_PROFILE;

// What tests replace in a session; production leaves every field at its default.
struct KVSessionSeams {
    // Default: chromedriver with the browser ensure_chromium found.
    browser::DriverFactory driver_factory;
    // Default: the process-wide coordinator.
    std::shared_ptr<HumanVerificationCoordinator> coordinator;
    // The site's address instead of "https://" + domain; plain http is
    // taken only for this computer, anything else is sent over https.
    QString base_url;
    // The visible solve's limit, and how long it waits between looks.
    std::chrono::milliseconds solve_timeout{300 * 1000};
    std::chrono::milliseconds solve_poll{1000};
    // Fixed pauses (retry back-off, settling after a click); default: the thread sleeps.
    std::function<void(std::chrono::milliseconds)> sleep;
};

// One stem row of a song's mixer.
struct KVTrack {
    int index = 0;
    QString name;
    QString role;
    int bus_id = 0;
};

// Title and artist of a song as its folder and metadata carry them.
struct KVSongTitle {
    QString clean_title;
    QString artist;
};

class KVDownloader : public VerificationSession {
public:
    static constexpr const char *DOMAIN = "www.karaoke-version.com";
    static const QString USER_AGENT;
    static constexpr int MAX_TRACK_ATTEMPTS = 3;
    static constexpr int DOWNLOAD_TIMEOUT_MS = 90000;
    static constexpr int MAX_VERIFY_ATTEMPTS = 4;
    static constexpr int VERIFY_SOLVE_TIMEOUT_S = 300;

    using Seams = KVSessionSeams;

    explicit KVDownloader(bool headless = true, QString domain = QString::fromLatin1(DOMAIN),
                          bool enable_interactive_verification = false, Seams seams = {});
    KVDownloader(const KVDownloader &) = delete;
    KVDownloader &operator=(const KVDownloader &) = delete;
    ~KVDownloader() override;

    // Starts on construction, stops when it goes: the session as a scoped resource.
    class Scope {
    public:
        explicit Scope(KVDownloader &session) : session_(session), started(session.start()) {}
        ~Scope() { session_.stop(); }
        Scope(const Scope &) = delete;
        Scope &operator=(const Scope &) = delete;

    private:
        KVDownloader &session_;

    public:
        const Status started;
    };

    // Starts what is missing: browser install check, driver, browser, context.
    Status start();
    // Closes context, browser and driver, each if present.
    void stop();

    // Fails with KV_AUTHENTICATION when the site refused the sign-in, with
    // KV_HUMAN_VERIFICATION when a check could not be cleared.
    Status login(const QString &username, const QString &passw);
    void logout();
    // Fails only with KV_HUMAN_VERIFICATION; every other problem is false.
    Result<bool> check_song_available(const QString &song_url);

    Status _open_song_page(browser::Page &page, const QString &song_url);
    Result<MixerProfile> _detect_mixer_profile(browser::Page &page, int timeout_ms = 15000);
    bool _check_human_verification(browser::Page &page);
    static bool _recaptcha_challenge_visible(browser::Page &page);
    // True when a check was handed over (repeat the navigation), false when clear.
    Result<bool> _handle_challenge(browser::Page &page, const QString &url, const QString &where);
    void _gate_checkpoint();
    CookieList _capture_context_cookies() override;
    void _maybe_apply_shared_cookies();
    bool _interactive_solve(const QString &url, ThreadEvent &confirm_event) override;
    void _handle_cookie_consent(browser::Page &page);
    void _handle_region_popup(browser::Page &page);

    // ---- song download ----
    using TrackProgressFn = std::function<void(int current, int total, const QString &track_name)>;
    using TracksDiscoveredFn =
        std::function<void(const std::vector<KVTrack> &tracks, const QString &song_dir, const QString &clean_title,
                           const QString &artist, const ojson &sanitized_info)>;
    using TrackDownloadedFn =
        std::function<void(const QString &track_name, const QString &file_path, const QString &role)>;

    // Downloads every stem of a bought song into a folder named by its title
    // under `output_dir`; returns "Successfully downloaded N tracks to <dir>".
    Result<QString> download_song(const QString &song_url, const QString &output_dir,
                                  std::optional<DownloadOptions> options = {},
                                  const TrackProgressFn &progress_callback = {}, const QString &artist = {},
                                  const QString &title = {}, const QString &openrouter_key = {},
                                  bool use_llm_sanitization = false,
                                  const TracksDiscoveredFn &on_tracks_discovered = {},
                                  const TrackDownloadedFn &on_track_downloaded = {});
    Status _process_track(browser::Page &page, const MixerProfile &profile, int idx, const KVTrack &track,
                          const DownloadOptions &options, const QString &song_dir,
                          const TrackDownloadedFn &on_track_downloaded);
    Status _download_active_track_with_retry(browser::Page &page, const QString &destination,
                                             const QString &track_name);
    Status _download_active_track(browser::Page &page, const QString &destination, const QString &track_name);
    std::optional<int> _scrape_kv_tempo(browser::Page &page);
    static std::optional<int> _parse_bpm(const QString &text);
    static constexpr int _BPM_MIN = 30;
    static constexpr int _BPM_MAX = 300;
    // The page title read from the mixer, the artist given (may be empty)
    // and the user's own title (may be empty).
    static KVSongTitle _settle_title(const QString &page_title, const QString &artist, const QString &user_title);
    static QString _stem_name(const QString &track_name);
    // The folder a song's stems go to under `output_dir` (see the .cpp).
    static QString _song_folder(const QString &output_dir, const QString &clean_title, const QString &slug);

    // ---- library scrape ----
    using PageFn = std::function<void()>;
    Result<std::vector<SongInfo>> fetch_library(const PageFn &on_page = {});
    Result<std::vector<SongInfo>> fetch_library_parallel(const PageFn &on_page = {});
    static QString _with_page_param(const QString &url, int page_num);

    static QString _normalize_song_url(const QString &song_url);
    static QString _extract_kv_slug(const QString &song_url);
    // "https://" + domain, or the seam's address made safe.
    static QString make_base_url(const QString &domain, const QString &override_url);

    bool headless() const { return headless_; }
    const QString &domain() const { return domain_; }
    const QString &base_url() const { return base_url_; }
    bool enable_interactive_verification() const { return enable_interactive_verification_; }
    browser::BrowserDriver *driver() const { return driver_.get(); }
    browser::Browser *browser() const { return browser_.get(); }
    browser::Context *context() const { return context_.get(); }
    int applied_cookies_version() const { return _applied_cookies_version; }
    const std::optional<MixerProfile> &profile() const { return _profile; }

private:
    HumanVerificationCoordinator &coordinator();
    void pause(std::chrono::milliseconds ms);
    Result<std::vector<SongInfo>> fetch_library_async(const browser::CookieRecords &cookies, const PageFn &on_page);
    void dismiss_popups(browser::Page &page);

    bool headless_;
    QString domain_;
    QString base_url_;
    bool enable_interactive_verification_;
    Seams seams_;
    std::unique_ptr<browser::BrowserDriver> driver_;
    std::unique_ptr<browser::Browser> browser_;
    std::unique_ptr<browser::Context> context_;
    int _applied_cookies_version = 0;
    std::optional<MixerProfile> _profile;
};

} // namespace qv::kv
