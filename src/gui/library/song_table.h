#pragma once
// The Library's song table as model and view: one row per song with its tick
// (and tick-order badge), names, times and the "Edit" affordance the
// delegate paints. The model sorts and filters itself, so a search keystroke
// is one pass over the songs, with the counts the labels show kept on the way.
#include "core/library/library_index.h"

#include <QAbstractTableModel>
#include <QIcon>
#include <QPoint>
#include <QPointer>
#include <QStyledItemDelegate>
#include <QTableView>

#include <memory>
#include <optional>
#include <vector>

class QPushButton;

namespace qv {

inline constexpr const char *SONG_DRAG_MIME_TYPE = "application/x-quivolt-songs";

// The drag payload: a JSON array of row numbers; and back (nothing when the
// data is no such array).
QByteArray encode_song_rows(const QList<int> &rows);
std::optional<QList<int>> decode_song_rows(const QByteArray &data);

// What a row shows besides its entry, worked out once when the table is filled.
struct SongRow {
    SongEntry entry;
    qint64 modified = 0;  // seconds since the epoch; 0 when unknown
    QString modified_text;
    bool missing_audio = false;
    bool operator==(const SongRow &) const = default;
};

class SongTableModel : public QAbstractTableModel {
    Q_OBJECT
public:
    enum Column { COL_TICK, COL_NAME, COL_TITLE, COL_ARTIST, COL_MODIFIED, COL_EXPORTED, COL_ACTIONS, COLUMNS };
    // The row's place in the list handed to set_songs.
    static constexpr int ENTRY_ROLE = Qt::UserRole;
    // Name, title and artist as the search compares them.
    static constexpr int SEARCH_TEXT_ROLE = Qt::UserRole + 1;

    explicit SongTableModel(QObject *parent = nullptr);

    int rowCount(const QModelIndex &parent = {}) const override;
    int columnCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    bool setData(const QModelIndex &index, const QVariant &value, int role) override;
    Qt::ItemFlags flags(const QModelIndex &index) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    // Stable, from the order shown, as a table of items sorts; the Actions
    // column keeps the order. Column -1 leaves the rows as they came.
    void sort(int column, Qt::SortOrder order) override;

    // The rows, shared: they never change once handed over, so a reader on
    // another thread may hold them.
    using Rows = std::shared_ptr<const std::vector<SongRow>>;
    // What a new set of rows took the place of, for the caller to free where
    // it likes (a large table's rows take a while to free).
    struct Replaced {
        Rows rows;
        std::vector<QString> search;
    };

    // New rows, unticked, in the order given (the view sorts them after when
    // it sorts); the current search applies. `search` holds the rows'
    // search_texts when they were made beforehand (off the GUI thread).
    Replaced set_songs(Rows rows, std::vector<QString> search = {});
    Replaced set_songs(std::vector<SongRow> rows, std::vector<QString> search = {});
    // The same songs in the same order with new rows, of which only the
    // entries `changed` differ: those rows are repainted instead of the
    // table being reset, so the view keeps its selection, scroll and order.
    // Every tick is cleared, as set_songs does. The caller sorts again when
    // a changed row may have moved.
    Replaced update_songs(Rows rows, std::vector<QString> search, const std::vector<int> &changed);
    const Rows &rows() const { return rows_; }
    // Name, title and artist of each row as the search compares them, three a row.
    static std::vector<QString> search_texts(const std::vector<SongRow> &rows);
    // Shows the rows whose name, title or artist the (raw) text finds.
    void set_filter(const QString &text);

    // Entry number of a shown row, -1 for none.
    int entry_at(int row) const;
    // Entry numbers in table order, rows hidden by the search included.
    const std::vector<int> &table_order() const { return order_; }
    int total() const { return int(rows_->size()); }
    int shown() const { return int(shown_.size()); }
    int ticked() const { return ticked_; }
    int shown_ticked() const { return shown_ticked_; }

    bool is_ticked(int row) const;
    bool entry_ticked(int entry) const { return ticks_[size_t(entry)]; }
    // Each change is reported through tick_changed.
    void set_tick(int row, bool ticked);
    // Ticks or unticks every shown row at once; returns the entries that
    // changed, in row order (no tick_changed for them).
    std::vector<int> set_shown_ticks(bool ticked);
    // Badge numbers by entry (0 for none), one repaint of the tick column.
    void set_badges(const std::vector<int> &badges);

signals:
    void tick_changed(int entry, bool ticked);

private:
    QString text(int entry, int column) const;
    bool matches(int entry) const;
    void rebuild_shown();
    void relayout(const std::vector<int> &new_order);

    Rows rows_ = std::make_shared<const std::vector<SongRow>>();
    std::vector<QString> search_;  // three per entry
    std::vector<char> ticks_, visible_;
    std::vector<int> badges_;
    std::vector<int> order_;  // entries in table order
    std::vector<int> shown_;  // the visible part of order_
    QString query_;
    int ticked_ = 0, shown_ticked_ = 0;
    QIcon warning_icon_;
};

// Paints rows without the focus frame and the Actions cell's "Edit" button
// (drawn from a hidden button styled as the row button was, so it looks the same).
class SongRowDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    explicit SongRowDelegate(QAbstractItemView *view);
    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override;

    // Where the button sits in a cell of that rectangle.
    QRect edit_rect(const QRect &cell) const;
    // The button the look is taken from.
    QPushButton *edit_button() const { return button_; }
    std::optional<int> pressed_row;
    QPoint pointer{-1, -1};

private:
    QPushButton *button_ = nullptr;
};

// The song table: ticks by press and drag in the tick column, a drag of the
// selected rows that a press elsewhere can start, a double-click on a tick
// that flips it again instead of opening the song, and the Edit button.
class SongTableView : public QTableView {
    Q_OBJECT
public:
    static constexpr int TICK_COLUMN = SongTableModel::COL_TICK;
    explicit SongTableView(QWidget *parent = nullptr);

    SongTableModel *song_model() const { return model_; }
    SongRowDelegate *row_delegate() const { return delegate_; }
    bool dragging() const { return ticking_; }
    // The Edit button of a shown row, in viewport coordinates.
    QRect edit_rect(int row) const;
    // Filters the rows; selected rows that stay shown stay selected.
    void set_filter(const QString &text);

signals:
    // A press or a drag changed a tick.
    void selection_changed_by_drag();
    void edit_clicked(int row);

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void leaveEvent(QEvent *event) override;
    bool viewportEvent(QEvent *event) override;

private:
    std::optional<int> edit_row_at(const QPoint &pos) const;
    void set_pointer(const QPoint &pos);

    SongTableModel *model_ = nullptr;
    SongRowDelegate *delegate_ = nullptr;
    std::optional<QPoint> press_point_;
    bool ticking_ = false;
    bool tick_state_ = true;
    int last_row_ = -1;
};

} // namespace qv
