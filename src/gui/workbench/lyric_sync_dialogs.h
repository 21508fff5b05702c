#pragma once
// The three windows of a lyric sync run from the workbench: the vocal track
// picker, the confirmation with the section-marker choice and the cost, and
// the result with buttons that copy what the run found.
#include "core/app/timer_scheduler.h"
#include "core/model/song_model.h"
#include "core/net/credits.h"
#include "core/ossicsync/lrclib_client.h"
#include "core/ossicsync/stt_engine.h"
#include "core/plugins/plugin_api.h"

#include <QDialog>

#include <memory>
#include <optional>
#include <vector>

class QCheckBox;
class QLabel;
class QPushButton;

namespace qv {

class VocalTrackPickerDialog : public QDialog {
    Q_OBJECT
public:
    VocalTrackPickerDialog(std::vector<TrackModel> candidates, const std::vector<TrackModel> &preselected,
                           QWidget *parent = nullptr);
    // The ticked tracks in candidate order.
    std::vector<TrackModel> chosen() const;

    QList<QCheckBox *> boxes;
    QPushButton *ok_button = nullptr;

private:
    std::vector<TrackModel> candidates_;
};

class LyricSyncConfirmDialog : public QDialog {
    Q_OBJECT
public:
    LyricSyncConfirmDialog(const QString &title, const QString &artist, const JobPlan &plan, bool add_markers,
                           QWidget *parent = nullptr);

    static QString heading_text(const QString &title, const QString &artist);
    static QString cost_text(const JobPlan &plan);
    bool add_markers() const;

    QLabel *heading = nullptr;
    QCheckBox *markers_check = nullptr;
    QLabel *cost_label = nullptr;
    QPushButton *sync_button = nullptr;
    QPushButton *cancel_button = nullptr;
};

class LyricSyncResultDialog : public QDialog {
    Q_OBJECT
public:
    static constexpr int COPIED_MS = 1500;

    // What the run left behind; each source may be missing. `timers` restores
    // a copy button's text.
    LyricSyncResultDialog(const QString &message, const std::optional<TranscriptionResult> &transcription,
                          const std::optional<LRCLIBResult> &lrclib, const std::optional<GeniusResult> &genius,
                          std::shared_ptr<TimerScheduler> timers, QWidget *parent = nullptr);

    QPushButton *transcription_button = nullptr;
    QPushButton *lrclib_button = nullptr;
    QPushButton *genius_button = nullptr;
    QPushButton *ok_button = nullptr;

private:
    QPushButton *copy_button(const QString &label, const QString &text, const QString &disabled_tip);

    std::shared_ptr<TimerScheduler> timers_;
};

} // namespace qv
