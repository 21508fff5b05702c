#pragma once
// A download source that follows a script per song title: the stems it
// writes (real small WAV files in the song's "Title - Artist" folder), an
// error to fail with, and an optional pause that holds the download until the
// test lets it go. It reports through the hooks as a real source does.
#include "core/plugins/plugin_api.h"
#include "core/util/thread_event.h"

#include <QString>
#include <QStringList>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>

namespace qv::test {

class ScriptedDownloadSource : public DownloadSource {
public:
    struct Script {
        QStringList stems{QStringLiteral("Drums"), QStringLiteral("Vocals")};
        QString error;        // not empty: fail with this text after the first stem
        bool pause = false;   // wait for release() before the first stem
        std::shared_ptr<ThreadEvent> reached = std::make_shared<ThreadEvent>();
        std::shared_ptr<ThreadEvent> released = std::make_shared<ThreadEvent>();
    };

    explicit ScriptedDownloadSource(const char *id_ = "scripted", const char *name = "Scripted");

    void script(const QString &title, Script s);
    // Waits until the song's download has reached its pause; false when it
    // had not after 60 s.
    [[nodiscard]] bool wait_reached(const QString &title);
    void release(const QString &title);
    // Downloads begun (including failed ones) per title.
    int calls(const QString &title) const;

    std::pair<bool, std::string> is_configured() const override { return {configured, not_configured_message}; }
    DownloadResult download_song(const SongInfo &song, const std::string &dest_dir, const DownloadOptions &options,
                                 const Hooks &hooks) override;

    bool configured = true;
    std::string not_configured_message = "Set up the scripted source first.";
    // Whether any download was handed the precompute hooks.
    std::atomic_bool saw_precompute_hooks{false};

private:
    Script script_for(const QString &title) const;

    mutable std::mutex mutex_;
    std::map<QString, Script> scripts_;
    std::map<QString, int> calls_;
};

} // namespace qv::test
