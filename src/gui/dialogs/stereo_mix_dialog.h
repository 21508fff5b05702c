#pragma once
// The stereo rehearsal mix editors: one song's set of mixes (a tab per mix
// with a left/right grid of its stems, add, remove, smart defaults, folder and
// format) and the choices of a batch render over many library songs.
#include "core/model/bus_routing.h"
#include "core/model/song_model.h"
#include "core/model/stereo_mix.h"

#include <QDialog>
#include <QWidget>

#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QTabWidget;
class QTableWidget;

namespace qv {

// The editor of one mix; every edit lands in the mix at once.
class _MixTab : public QWidget {
    Q_OBJECT
public:
    _MixTab(std::shared_ptr<StereoMixDef> mix, const SongModel &song, bool has_guide,
            const BusRoutingConfig *routing, QWidget *parent = nullptr);

    // File name without its extension, "_" as blanks, each word capitalised.
    static QString row_name(const QString &filename);
    // Role, then the bus (and " (live)") when routed, then "  ·  muted".
    static QString info_text(const TrackModel &track, const BusRoutingConfig *routing);

    const StereoMixDef &mix() const { return *mix_; }
    QStringList row_keys() const;
    // The Left and Right boxes of a row.
    std::pair<QCheckBox *, QCheckBox *> boxes(const QString &key) const;
    QCheckBox *include_box() const { return include_; }
    QLineEdit *name_edit() const { return name_; }
    QTableWidget *grid() const { return grid_; }
    QPushButton *preset_button(const QString &text) const;

signals:
    void title_changed(const QString &title);

private:
    void add_row(const QString &key, const QString &name, const QString &info);
    void set_all(bool left, bool right);

    std::shared_ptr<StereoMixDef> mix_;
    QCheckBox *include_ = nullptr;
    QLineEdit *name_ = nullptr;
    QTableWidget *grid_ = nullptr;
    std::vector<QPushButton *> presets_;
    std::vector<std::pair<QString, std::pair<QCheckBox *, QCheckBox *>>> rows_;
};

class StereoMixDialog : public QDialog {
    Q_OBJECT
public:
    StereoMixDialog(const SongModel &song, const StereoMixConfig &config, const QString &default_folder,
                    bool has_guide = true, std::optional<BusRoutingConfig> routing = std::nullopt,
                    QWidget *parent = nullptr);

    // True once the user left through "Export Mixes Now".
    bool export_now = false;

    // The edited copy; read after acceptance.
    StereoMixConfig result_config() const;

    QTabWidget *tabs() const { return tabs_; }
    _MixTab *tab(int index) const;
    QPushButton *add_button() const { return add_; }
    QPushButton *remove_button() const { return remove_; }
    QPushButton *reset_button() const { return reset_; }
    QPushButton *export_button() const { return export_; }
    QPushButton *save_button() const { return save_; }
    QPushButton *browse_button() const { return browse_; }
    QLineEdit *folder_edit() const { return folder_; }
    QComboBox *format_combo() const { return format_; }

private:
    void add_tab(const std::shared_ptr<StereoMixDef> &mix);
    void rebuild_tabs();
    void add_mix();
    void remove_mix();
    void reset_to_defaults();
    void export_mixes_now();
    const BusRoutingConfig *routing() const { return routing_ ? &*routing_ : nullptr; }

    SongModel song_;
    StereoMixConfig config_;
    std::vector<std::shared_ptr<StereoMixDef>> mixes_;
    QString default_folder_;
    bool has_guide_ = true;
    std::optional<BusRoutingConfig> routing_;

    QTabWidget *tabs_ = nullptr;
    QPushButton *add_ = nullptr;
    QPushButton *remove_ = nullptr;
    QPushButton *reset_ = nullptr;
    QPushButton *export_ = nullptr;
    QPushButton *save_ = nullptr;
    QPushButton *browse_ = nullptr;
    QLineEdit *folder_ = nullptr;
    QComboBox *format_ = nullptr;
};

inline constexpr const char *BATCH_MIX_USE_SAVED_KEY = "batch_mix_use_saved";
inline constexpr const char *BATCH_MIX_BAND_KEY = "batch_mix_band";
inline constexpr const char *BATCH_MIX_ALL_IN_KEY = "batch_mix_all_in";
inline constexpr const char *BATCH_MIX_FORMAT_KEY = "batch_mix_format";
inline constexpr const char *BATCH_MIX_FOLDER_KEY = "batch_mix_folder";

class BatchStereoMixDialog : public QDialog {
    Q_OBJECT
public:
    BatchStereoMixDialog(int song_count, const QString &default_folder, QWidget *parent = nullptr);

    // Valid after acceptance.
    bool use_saved() const;
    bool include_band() const;
    bool include_all_in() const;
    QString mix_format() const;
    QString out_root() const;

    QLabel *intro_label() const { return intro_; }
    QRadioButton *saved_radio() const { return saved_; }
    QRadioButton *defaults_radio() const { return defaults_; }
    QCheckBox *band_box() const { return band_; }
    QCheckBox *all_in_box() const { return all_in_; }
    QLineEdit *folder_edit() const { return folder_; }
    QComboBox *format_combo() const { return format_; }
    QPushButton *browse_button() const { return browse_; }
    QPushButton *render_button() const { return render_; }

public slots:
    void accept() override;

private:
    QString default_folder_;
    QLabel *intro_ = nullptr;
    QRadioButton *saved_ = nullptr;
    QRadioButton *defaults_ = nullptr;
    QCheckBox *band_ = nullptr;
    QCheckBox *all_in_ = nullptr;
    QLineEdit *folder_ = nullptr;
    QComboBox *format_ = nullptr;
    QPushButton *browse_ = nullptr;
    QPushButton *render_ = nullptr;
};

} // namespace qv
