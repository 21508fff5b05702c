#pragma once
// Small pieces the download sources share.
#include "core/acquisition/song_folder_run.h"
#include "core/plugins/plugin_api.h"

#include <QLoggingCategory>
#include <QString>
#include <QStringList>

#include <exception>
#include <string>

namespace qv::acquisition {

// The sources keep song data as UTF-8 std::string.
inline QString q(const std::string &s) { return QString::fromStdString(s); }

// Runs a caller's hook; whatever it throws is logged under `category` and
// never reaches the download.
template <class F>
void run_source_hook(const QLoggingCategory &(*category)(), const char *what, F &&call) {
    try {
        call();
    } catch (const std::exception &e) {
        qCWarning(category, "%s hook failed: %s", what, e.what());
    } catch (...) {
        qCWarning(category, "%s hook failed: unknown error", what);
    }
}

// What came of a song's stems, one after another: each failed stem is told
// to the stem_failed hook and named in the result, which fails when no stem
// was saved. Stems are named as planned, without extension.
class StemTally {
public:
    // `run`: the song folder's run, told of each stem as well.
    StemTally(const QLoggingCategory &(*category)(), const DownloadSource::Hooks &hooks, int total,
              SongFolderRun *run = nullptr)
        : category_(category), hooks_(hooks), total_(total), run_(run) {}

    void saved(const QString &stem) {
        ++saved_;
        if (run_) run_->saved(stem);
    }
    void failed(const QString &stem, const QString &error) {
        failures_ << stem + QStringLiteral(": ") + error;
        if (run_) run_->failed(stem, error);
        if (!hooks_.stem_failed) return;
        run_source_hook(category_, "stem failed",
                        [&] { hooks_.stem_failed(stem.toStdString(), error.toStdString()); });
    }

    DownloadResult result() const {
        if (saved_ == 0)
            return {{}, (QStringLiteral("No stems could be downloaded.\n") + failures_.join(QLatin1Char('\n')))
                            .toStdString()};
        if (!failures_.isEmpty())
            return {QStringLiteral("Downloaded %1/%2 stems (%3 failed).")
                        .arg(saved_)
                        .arg(total_)
                        .arg(failures_.size())
                        .toStdString(),
                    {}};
        return {QStringLiteral("Downloaded %1 stems.").arg(saved_).toStdString(), {}};
    }

private:
    const QLoggingCategory &(*category_)();
    const DownloadSource::Hooks &hooks_;
    int total_ = 0;
    SongFolderRun *run_ = nullptr;
    int saved_ = 0;
    QStringList failures_;
};

} // namespace qv::acquisition
