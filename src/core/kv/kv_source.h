#pragma once
// The user's Karaoke Version accounts and the download source built on them:
// the merged library of all accounts, and song downloads that try each
// account in turn until one owns the song. Passwords live only in the
// credential store, one entry per account ("kv_password:<username>").
#include "core/kv/kv_downloader.h"
#include "core/plugins/plugin_api.h"

#include <QString>

#include <functional>
#include <mutex>
#include <utility>
#include <vector>

class QSettings;

namespace qv::kv {

struct KVAccount {
    QString name = QStringLiteral("Account");
    QString username;
    QString password;  // in memory only
    bool enabled = true;

    static KVAccount create_default() { return {QStringLiteral("Account 1"), {}, {}, true}; }
    bool usable() const { return enabled && !username.isEmpty() && !password.isEmpty(); }
    bool operator==(const KVAccount &) const = default;
};

inline QString kv_password_entry(const QString &username) { return QStringLiteral("kv_password:") + username; }

// The credential-store entries of the stored accounts' passwords, read from
// the settings alone (for reading them ahead at start-up).
QStringList kv_password_entries(QSettings &settings);

// Every stored account, disabled and incomplete ones included, with plaintext
// passwords of earlier versions moved into the credential store on the way
// (they leave the settings only once the store holds them).
std::vector<KVAccount> read_kv_accounts(QSettings &settings);
// The enabled accounts with a user name and a password, in stored order.
std::vector<KVAccount> load_kv_accounts(QSettings &settings);
std::vector<KVAccount> load_kv_accounts();

// The progress of a merged library fetch: sign-ins count 10 % over all
// accounts, pages approach another 85 % with a half-life of five pages.
class _LibraryProgress {
public:
    using Callback = std::function<void(int percent, const QString &text)>;
    static constexpr double _PAGE_HALFLIFE = 5.0;

    _LibraryProgress(int accounts, Callback on_progress);
    // "login" or "page"; any other kind counts nothing.
    void event(const QString &kind);

private:
    int n_;
    int logins_ = 0;
    int pages_ = 0;
    int last_ = 0;
    std::mutex lock_;
    Callback on_progress_;
};

// ("url", address without trailing "/" in lower case), else ("meta", title + artist).
std::pair<QString, QString> _dedup_key(const SongInfo &song);

// One account's library: signs in, scrapes, stops its session. Replaceable in tests.
using AccountFetch = std::function<Result<std::vector<SongInfo>>(const KVAccount &account, bool async_paging,
                                                                 const std::function<void()> &on_login,
                                                                 const std::function<void()> &on_page)>;
AccountFetch session_account_fetch(KVSessionSeams seams);

Result<std::vector<SongInfo>> fetch_library_merged(const std::vector<KVAccount> &accounts, bool async_paging,
                                                   const _LibraryProgress::Callback &on_progress,
                                                   const AccountFetch &fetch);

class KVDownloadSource : public DownloadSource {
public:
    explicit KVDownloadSource(KVSessionSeams seams = {});

    std::pair<bool, std::string> is_configured() const override;
    std::shared_ptr<VerificationCoordinator> get_verification_coordinator() override;
    LibraryResult fetch_library(const ProgressFn &progress = {}) override;
    DownloadResult download_song(const SongInfo &song, const std::string &dest_dir, const DownloadOptions &options,
                                 const Hooks &hooks = {}) override;

    // Sessions the source makes (tests point them at a fake site).
    KVSessionSeams seams;
    // Where the accounts and switches are read (null: the application's settings).
    std::function<std::unique_ptr<QSettings>()> settings_factory;

private:
    std::unique_ptr<QSettings> open_settings() const;
};

} // namespace qv::kv
