#pragma once
// The main window's header: wordmark and version pill, the File/Help menu bar
// (or, when narrow, an overflow button offering the same menus), one tab
// button per page, the task indicator and, with the custom Windows frame, the
// caption buttons. Its density follows its width: labels with wide insets,
// labels with narrow insets, or icons only with the labels as tooltips.
#include "gui/widgets/task_status.h"  // Notification as a signal argument

#include <QFrame>
#include <QString>

#include <functional>
#include <vector>

class QHBoxLayout;
class QLabel;
class QMenuBar;
class QPushButton;
class QToolButton;

namespace qv {

class CaptionButton;

class HeaderBar : public QFrame {
    Q_OBJECT
public:
    enum class Density { Full, Compact, Mini };
    static constexpr int HEIGHT = 56;
    static constexpr int FULL_MIN_WIDTH = 1150;
    static constexpr int COMPACT_MIN_WIDTH = 980;
    static constexpr int TAB_ICON_SIZE = 20;
    static constexpr int CAPTION_BUTTON_WIDTH = 46;

    static Density density_for_width(int width);

    // Null manager: the process's task manager.
    explicit HeaderBar(QWidget *parent = nullptr, TaskManager *manager = nullptr);

    // A checkable tab button at `index`; the button of index 0 starts selected.
    void add_tab(const QString &label, int index, const QString &icon_name = QString());
    // Hosts the menu bar (never the platform's native one) and offers its
    // menus in the overflow button too.
    void attach_menu_bar(QMenuBar *menubar);
    // Selects `index` as a click would; nothing for the current tab or an
    // index outside the tabs.
    void set_current_tab(int index);
    void set_status(const QString &text, const QString &kind = QStringLiteral("success"));
    void enable_caption_buttons(QWidget *window);
    void update_caption_state(bool maximized);

    // Called with the new index after a selection change.
    std::function<void(int)> tab_changed_callback;

    int current_tab() const { return current_tab_; }
    Density density() const { return density_; }
    int tab_count() const { return static_cast<int>(tabs_.size()); }
    QPushButton *tab_button(int index) const;
    QString tab_icon_colour(int index) const;
    QMenuBar *menu_bar() const { return menubar_; }
    QToolButton *overflow_button() const { return overflow_; }
    TaskStatusWidget *task_status() const { return status_; }
    QLabel *wordmark() const { return wordmark_; }
    QLabel *version_pill() const { return pill_; }
    const std::vector<CaptionButton *> &caption_buttons() const { return captions_; }

signals:
    void notification_activated(const qv::Notification &notification);

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    struct Tab {
        QPushButton *button = nullptr;
        QString label;
        QString icon_name;
        QString icon_colour;
    };
    void select(int index);
    void style_tab(int index);
    void apply_density(bool force);

    QHBoxLayout *row_ = nullptr;
    QLabel *wordmark_ = nullptr;
    QLabel *pill_ = nullptr;
    QHBoxLayout *menu_slot_ = nullptr;
    QToolButton *overflow_ = nullptr;
    QMenuBar *menubar_ = nullptr;
    QHBoxLayout *tab_row_ = nullptr;
    TaskStatusWidget *status_ = nullptr;
    std::vector<Tab> tabs_;
    std::vector<CaptionButton *> captions_;
    int current_tab_ = 0;
    Density density_ = Density::Full;
    bool density_applied_ = false;
};

} // namespace qv
