/*
 * Builds a tabbed page: a header, a row of buttons, a stack of scroll areas and a hint line. The
 * constructor lays out the frame, then refresh_plugins() fills it with the built-in panel and the
 * panels from plugin_panels(), each through add_tab(). Titles, buttons, panels and stack pages are
 * parallel lists: one index means the same tab in all four, so they must grow and be cleared
 * together. Apart from the reset during a rebuild, select() is what changes the current tab. A
 * panel's rig_data_changed() signal comes out as this widget's device_names_changed().
 */
#include "gui/rig/rig_widget.h"

#include "core/plugins/plugin_manager.h"
#include "core/util/invoke_by_name.h"
#include "gui/rig/generic_midi_panel.h"
#include "gui/theme/icons.h"
#include "gui/theme/theme.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLoggingCategory>
#include <QMetaMethod>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <exception>

Q_LOGGING_CATEGORY(lcRigTab, "rig.tab")

namespace qv {
namespace {

RigWidget::PanelSource &panel_source() {
    static RigWidget::PanelSource source;
    return source;
}

// A source that throws counts as one without panels: the error is logged, and the empty list
// leaves the built-in panel in place and the plugin hint visible.
std::vector<RigPanel> plugin_panels() {
    try {
        if (panel_source()) return panel_source()();
        return get_plugin_manager().get_rig_panels();
    } catch (const std::exception &e) {
        qCWarning(lcRigTab, "Could not list the rig panels: %s", e.what());
    } catch (...) {
        qCWarning(lcRigTab, "Could not list the rig panels");
    }
    return {};
}

QString tab_style(bool selected) {
    // Both states have a 1 px border, transparent when unselected, so a button keeps its size when
    // the selection moves.
    const QString base = selected
                             ? QStringLiteral("color: %1; background-color: %2; border: 1px solid %3;")
                                   .arg(css(Colors::ACCENT_PRIMARY), css(Colors::SURFACE), css(Colors::BORDER))
                             : QStringLiteral("color: %1; background-color: transparent; border: 1px solid transparent;")
                                   .arg(css(Colors::TEXT_SECONDARY));
    return QStringLiteral("QPushButton { %1 border-radius: 6px; padding: 6px 14px; font-weight: 600; }"
                          " QPushButton:hover { color: %2; }")
        .arg(base, css(Colors::TEXT_PRIMARY));
}

} // namespace

// Takes effect at the next refresh_plugins() or new RigWidget; tabs already built stay as they
// are.
void RigWidget::set_panel_source(PanelSource source) { panel_source() = std::move(source); }

RigWidget::RigWidget(QWidget *parent) : QWidget(parent) {
    auto *root = new QVBoxLayout(this);
    root->setContentsMargins(Spacing::XL, Spacing::XL, Spacing::XL, Spacing::LARGE);
    root->setSpacing(Spacing::MEDIUM);

    auto *header = new QHBoxLayout;
    header->setSpacing(Spacing::MEDIUM);
    auto *icon = new QLabel(this);
    icon->setPixmap(icons::pixmap(QStringLiteral("rig"), css(Colors::ACCENT_PRIMARY), 22));
    icon->setStyleSheet(QStringLiteral("background: transparent;"));
    header->addWidget(icon);
    auto *title = new QLabel(QStringLiteral("Rig"), this);
    title->setStyleSheet(label_style(css(Colors::TEXT_PRIMARY), Fonts::SIZE_HEADER, 700));
    header->addWidget(title);
    auto *subtitle = new QLabel(QStringLiteral("Set up and sync your MIDI gear"), this);
    subtitle->setStyleSheet(label_style(css(Colors::TEXT_TERTIARY), Fonts::SIZE_BODY));
    subtitle->setToolTip(
        QStringLiteral("Name controls, manage rigs and sync devices here.\n"
                       "Songs pick what to fire in the workbench; the gear itself is set up here."));
    header->addSpacing(Spacing::SMALL);
    header->addWidget(subtitle, 0, Qt::AlignBottom);
    header->addStretch(1);
    root->addLayout(header);

    tab_row_ = new QHBoxLayout;
    tab_row_->setSpacing(4);
    tab_row_->addStretch(1);
    root->addLayout(tab_row_);

    auto *divider = new QFrame(this);
    divider->setFixedHeight(1);
    divider->setStyleSheet(QStringLiteral("background-color: %1; border: none;").arg(css(Colors::BORDER)));
    root->addWidget(divider);

    stack_ = new QStackedWidget(this);
    root->addWidget(stack_, 1);

    hint_ = new QWidget(this);
    auto *hint_row = new QHBoxLayout(hint_);
    hint_row->setContentsMargins(0, 0, 0, 0);
    hint_row->setSpacing(Spacing::SMALL);
    auto *hint = new QLabel(QStringLiteral("Device plugins (HeadRush, X Air Mixer) add their own tab here."), hint_);
    hint->setStyleSheet(label_style(css(Colors::TEXT_TERTIARY), Fonts::SIZE_SMALL));
    hint_row->addWidget(hint);
    link_ = new QLabel(QStringLiteral("<a href=\"#plugins\" style=\"color: %1; text-decoration: none;\">"
                                      "Enable them in Settings</a>")
                           .arg(css(Colors::ACCENT_PRIMARY)),
                       hint_);
    link_->setStyleSheet(label_style(css(Colors::ACCENT_PRIMARY), Fonts::SIZE_SMALL));
    link_->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
    link_->setCursor(Qt::PointingHandCursor);
    connect(link_, &QLabel::linkActivated, this, [this](const QString &) { open_plugin_settings(); });
    hint_row->addWidget(link_);
    hint_row->addStretch(1);
    root->addWidget(hint_);

    // Must come last: it uses tab_row_, stack_ and hint_, which are created above.
    refresh_plugins();
}

QStringList RigWidget::tab_titles() const {
    QStringList out;
    for (const QString &t : titles_) out << t;
    return out;
}

QPushButton *RigWidget::tab_button(int index) const {
    return index >= 0 && index < tab_count() ? buttons_[static_cast<size_t>(index)] : nullptr;
}

QWidget *RigWidget::page(int index) const {
    return index >= 0 && index < tab_count() ? panels_[static_cast<size_t>(index)] : nullptr;
}

QString RigWidget::current_tab_title() const {
    return current_ >= 0 && current_ < tab_count() ? titles_[static_cast<size_t>(current_)] : QString();
}

void RigWidget::refresh_plugins() {
    // Copied before the lists are cleared. The tab is found again by title because its index may
    // change.
    const QString remembered = current_tab_title();

    for (QPushButton *b : buttons_) {
        tab_row_->removeWidget(b);
        b->hide();
        // Deleted later, not at once, because a rebuild may be started from a signal of one of
        // these widgets that is still being delivered.
        b->deleteLater();
    }
    while (stack_->count() > 0) {
        QWidget *page = stack_->widget(0);
        stack_->removeWidget(page);
        page->deleteLater();
    }
    titles_.clear();
    buttons_.clear();
    panels_.clear();
    current_ = -1;

    add_tab(QStringLiteral("Generic MIDI"), new GenericMidiPanel);

    const std::vector<RigPanel> panels = plugin_panels();
    for (const RigPanel &panel : panels) {
        const QString title = QString::fromStdString(panel.title);
        QWidget *widget = nullptr;
        QString error;
        try {
            // A missing factory, a null result and an exception all leave widget null and lead to
            // the error label below, so one failing panel does not stop the tabs after it.
            widget = panel.factory ? static_cast<QWidget *>(panel.factory(stack_)) : nullptr;
            if (!widget) error = QStringLiteral("the panel built no widget");
        } catch (const std::exception &e) {
            error = QString::fromUtf8(e.what());
        } catch (...) {
            error = QStringLiteral("unknown error");
        }
        if (!widget) {
            qCWarning(lcRigTab, "Rig panel %s failed to load: %s", qUtf8Printable(title), qUtf8Printable(error));
            auto *label = new QLabel(QStringLiteral("The \"%1\" panel failed to load:\n%2").arg(title, error));
            label->setWordWrap(true);
            label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
            label->setStyleSheet(label_style(css(Colors::ERROR), Fonts::SIZE_BODY));
            widget = label;
        }
        add_tab(title, widget);
    }
    hint_->setVisible(panels.empty());

    // Example: with Generic MIDI, A and B open and B selected, removing A brings B back at index
    // 1. If B is gone too, tab 0 is selected; with equal titles the first one wins.
    int select_at = 0;
    for (int i = 0; i < tab_count(); ++i)
        if (!remembered.isEmpty() && titles_[static_cast<size_t>(i)] == remembered) {
            select_at = i;
            break;
        }
    select(select_at);
}

void RigWidget::add_tab(const QString &title, QWidget *panel) {
    auto *scroll = new QScrollArea;
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    // setWidget() takes ownership, so a panel built without a parent, or with the stack as its
    // parent, ends up under the scroll area and is deleted with it.
    scroll->setWidget(panel);
    stack_->addWidget(scroll);

    const int index = tab_count();
    auto *button = new QPushButton(title, this);
    button->setCheckable(true);
    button->setCursor(Qt::PointingHandCursor);
    // The captured index stays right because tabs are only appended; a rebuild replaces the
    // buttons as well.
    connect(button, &QPushButton::clicked, this, [this, index] { select(index); });
    // Inserts before the trailing stretch: with the stretch alone count() is 1 and the button goes
    // to 0, the next one to 1.
    tab_row_->insertWidget(tab_row_->count() - 1, button);

    titles_.push_back(title);
    buttons_.push_back(button);
    panels_.push_back(panel);

    // Any panel that announces changes of its names or rigs is forwarded,
    // whether the host built it or a plugin did.
    const int signal = panel->metaObject()->indexOfSignal("rig_data_changed()");
    // A panel without this signal gives -1 and is not forwarded. The lookup is by name at run time
    // because the panel is known here just as a QWidget.
    if (signal >= 0) {
        const QMetaMethod forward = metaObject()->method(metaObject()->indexOfSignal("device_names_changed()"));
        connect(panel, panel->metaObject()->method(signal), this, forward);
    }
}

void RigWidget::select(int index) {
    if (tab_count() == 0) return;
    index = std::clamp(index, 0, tab_count() - 1);
    current_ = index;
    stack_->setCurrentIndex(index);
    for (int i = 0; i < tab_count(); ++i) {
        QPushButton *b = buttons_[static_cast<size_t>(i)];
        // A click has already toggled the checkable button, so the state is set again for every
        // tab; clicking the selected one leaves it checked. setChecked() does not emit clicked(),
        // so select() is not entered again.
        b->setChecked(i == index);
        b->setStyleSheet(tab_style(i == index));
    }
}

bool RigWidget::show_page(const QString &title) {
    const QString wanted = title.trimmed();
    if (wanted.isEmpty()) return false;
    for (int i = 0; i < tab_count(); ++i) {
        const QString &t = titles_[static_cast<size_t>(i)];
        // The first match in tab order wins, even over a later exact one: "midi" picks Generic
        // MIDI at index 0 before a tab titled MIDI.
        if (t.compare(wanted, Qt::CaseInsensitive) == 0 || t.contains(wanted, Qt::CaseInsensitive)) {
            select(i);
            return true;
        }
    }
    return false;
}

void RigWidget::open_plugin_settings() {
    QWidget *top = window();
    if (!top || top == this) return;
    // The form with a page name is preferred because it can ask for Plugins; the plain one is the
    // fallback, and a window with neither is left alone.
    if (has_method(top, "open_settings(QString)")) {
        invoke_by_name(top, "open_settings", Q_ARG(QString, QStringLiteral("Plugins")));
    } else if (has_method(top, "open_settings()")) {
        invoke_by_name(top, "open_settings");
    }
}

} // namespace qv
