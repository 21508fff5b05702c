#pragma once
// The one decision of a single-song import: split into six stems, separate a
// click panned to one side from the music (optionally splitting the music
// too), or open the file as one track; and for a split, whether it runs on
// this computer or as a metered cloud job. It shows what the caller measured
// and returns the choice; it runs nothing.
#include "core/separation/import_choice.h"
#include "core/separation/separator.h"

#include <QDialog>
#include <QString>
#include <optional>

class QButtonGroup;
class QCheckBox;
class QComboBox;
class QFrame;
class QLabel;
class QPushButton;
class QRadioButton;
class QVBoxLayout;

namespace qv {

struct SeparationChoiceOptions {
    double duration_s = 0.0;  // 0: not measured
    QString default_mode = QString::fromLatin1(MODE_LOCAL);
    std::optional<qint64> cloud_est_credits;
    std::optional<qint64> cloud_balance;
    int cloud_max_seconds = DEFAULT_CLOUD_MAX_SECONDS;
    bool cloud_signed_in = true;
    bool is_stereo = true;
    std::optional<QString> click_hint;  // "left" or "right"
    double click_confidence = 0.0;
    // The engine's state; absent: asked of the engine installer.
    std::optional<bool> engine_installed;
    std::optional<QString> engine_download_size;
};

class SeparationChoiceDialog : public QDialog {
    Q_OBJECT
public:
    explicit SeparationChoiceDialog(const QString &audio_path, QWidget *parent = nullptr,
                                    const SeparationChoiceOptions &options = {});

    // After acceptance: OPEN_ONLY, CLICK_SPLIT, or the backend of a plain
    // stem split; empty before.
    QString choice() const { return choice_; }
    // "cloud" when the cloud backend is selected, else "local".
    QString split_mode() const;
    // "left" or "right".
    QString click_channel() const;
    bool also_split_music() const;
    // The backend that splits stems for the accepted choice, or nothing when
    // no stems are split (open, click-only split). Only with a value does the
    // caller store the backend or offer the engine's installer.
    std::optional<QString> stem_split_backend() const;

    // What the caller measured after the dialog opened: the length (0 when
    // none) with its cloud estimate and whether the file is stereo, and
    // later the click analysis. A preset the user has not changed follows.
    void set_file_length(double duration_s, std::optional<qint64> cloud_est_credits, bool is_stereo);
    void set_click_hint(const std::optional<QString> &hint, double confidence);

    // The controls, for tests.
    QRadioButton *stems_option() const { return stems_; }
    QRadioButton *click_option() const { return click_; }
    QRadioButton *open_option() const { return open_; }
    QLabel *click_description() const { return click_desc_; }
    QLabel *stereo_note() const { return stereo_note_; }
    QComboBox *channel_selector() const { return channel_; }
    QCheckBox *also_split_box() const { return also_split_; }
    QFrame *backend_panel() const { return backend_; }
    QRadioButton *local_button() const { return local_; }
    QRadioButton *cloud_button() const { return cloud_; }
    QPushButton *import_button() const { return import_; }

public slots:
    void accept() override;

private:
    QFrame *option_card(QRadioButton **radio, const QString &title, const QString &description, QLabel **desc_label,
                        QVBoxLayout **card_layout);
    void update_enabled();
    void set_stereo(bool stereo);
    void update_cloud();

    SeparationChoiceOptions options_;
    QVBoxLayout *click_card_ = nullptr;
    QString click_text_;
    bool option_picked_ = false;  // the user chose an option: presets leave it
    bool backend_picked_ = false;
    QString choice_;
    QRadioButton *stems_ = nullptr;
    QRadioButton *click_ = nullptr;
    QRadioButton *open_ = nullptr;
    QLabel *click_desc_ = nullptr;
    QLabel *stereo_note_ = nullptr;
    QComboBox *channel_ = nullptr;
    QCheckBox *also_split_ = nullptr;
    QFrame *backend_ = nullptr;
    QRadioButton *local_ = nullptr;
    QRadioButton *cloud_ = nullptr;
    QPushButton *import_ = nullptr;
};

} // namespace qv
