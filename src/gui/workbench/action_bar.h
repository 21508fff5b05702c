#pragma once
// The frame along the bottom of the workbench with the song's actions. The
// left group holds contextual actions (most hidden until the song calls for
// them) and folds into a "Tools" menu when the row is too narrow for the
// shown ones; the right group (stereo mixes, save status, Save Project,
// Export Song) is always there. The bar has no signals of its own: the
// workbench connects the buttons' own signals and the owning areas change
// their visibility, enabled state and text.
#include <QFrame>
#include <QList>

class QCheckBox;
class QLabel;
class QMenu;
class QPushButton;
class QToolButton;

namespace qv {

class FlowLayout;

class ActionBar : public QFrame {
    Q_OBJECT
public:
    static constexpr int MIN_HEIGHT = 64;

    explicit ActionBar(QWidget *parent = nullptr);

    QPushButton *btn_auto_categorize = nullptr;
    QPushButton *btn_lyrics_studio = nullptr;
    QPushButton *btn_align_click = nullptr;
    QPushButton *btn_add_click = nullptr;
    QPushButton *btn_place_intro = nullptr;
    QPushButton *btn_tempo_norm = nullptr;
    QPushButton *btn_show_tempo_norm = nullptr;
    QPushButton *btn_duplicate = nullptr;
    QToolButton *btn_tools = nullptr;
    QCheckBox *chk_stereo_mix = nullptr;
    QPushButton *btn_stereo_mix = nullptr;
    QLabel *save_status_label = nullptr;
    QPushButton *btn_save = nullptr;
    QPushButton *btn_finish = nullptr;
    QWidget *left_group = nullptr;
    QWidget *right_group = nullptr;

    // The left group's buttons in their order (the folded menu's order too).
    const QList<QPushButton *> &left_buttons() const { return left_buttons_; }
    bool is_folded() const;
    QMenu *tools_menu() const { return tools_menu_; }

    void _update_overflow();
    void _rebuild_tools_menu();
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent *event) override;
    void showEvent(QShowEvent *event) override;
    bool eventFilter(QObject *obj, QEvent *event) override;

private:
    QPushButton *add_left(const QString &text, const QString &icon, const QString &tooltip, bool shown);

    FlowLayout *flow_ = nullptr;
    QMenu *tools_menu_ = nullptr;
    QList<QPushButton *> left_buttons_;
    bool overflow_pending_ = false;
};

} // namespace qv
