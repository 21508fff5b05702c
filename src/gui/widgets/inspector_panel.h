#pragma once
// The workbench's right-hand dock: a scrollable column of collapsible, titled
// sections hosting controls that keep their owners. Each section remembers
// whether the user left it open.
#include <QFrame>
#include <QList>
#include <QString>
#include <QWidget>

class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace qv {

class CollapsibleSection : public QWidget {
    Q_OBJECT
public:
    // An empty `settings_key` keeps the open state out of the settings store;
    // `expanded` is the state used while the key holds nothing.
    CollapsibleSection(const QString &title, QWidget *body, const QString &settings_key = QString(),
                       bool expanded = true, QWidget *parent = nullptr);

    bool is_expanded() const;
    QString settings_key() const { return settings_key_; }
    QPushButton *header() const { return header_; }
    QWidget *body() const { return body_; }

signals:
    // After the user opened (true) or closed (false) the section and the
    // state was stored.
    void toggled(bool open);

private:
    void on_header_toggled(bool open);
    void show_state(bool open);

    QString settings_key_;
    QPushButton *header_ = nullptr;
    QWidget *body_ = nullptr;
    QWidget *wrapper_ = nullptr;
};

class InspectorPanel : public QFrame {
    Q_OBJECT
public:
    static constexpr int DEFAULT_WIDTH = 270;
    static constexpr int CONTENT_MAX_WIDTH = 240;
    static constexpr int CONTENT_LEFT_MARGIN = (DEFAULT_WIDTH - CONTENT_MAX_WIDTH) / 2;

    explicit InspectorPanel(QWidget *parent = nullptr);

    // "inspector_" and the title in lower case, " / " and then blanks as "_".
    static QString settings_key_for(const QString &title);

    // Adds a section below the ones there; `expanded` is its default state.
    CollapsibleSection *add_section(const QString &title, QWidget *body, bool expanded = true);
    const QList<CollapsibleSection *> &sections() const { return sections_; }
    QWidget *column() const { return column_; }
    QScrollArea *scroll_area() const { return scroll_; }

protected:
    // A wheel over a slider, spin box or combo box of the column that does not have
    // focus scrolls the panel; with focus it changes the value.
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QList<CollapsibleSection *> sections_;
    QScrollArea *scroll_ = nullptr;
    QWidget *column_ = nullptr;
    QVBoxLayout *column_layout_ = nullptr;
};

} // namespace qv
