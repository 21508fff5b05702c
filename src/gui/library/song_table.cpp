/*
 * Shows the songs as a table in which a row is only a position: shown_ maps it to an entry, the
 * index of a song in rows_. order_ holds the sorted entries and visible_ the search result, and
 * shown_ is rebuilt from the two, while ticks, badges and search texts stay indexed by entry and
 * so survive sorting and filtering unmoved. The view turns left presses into ticks, Edit clicks or
 * a drag of the selected rows. It shares the pointer position and the pressed row with the
 * delegate, which paints the Edit button in each row instead of placing a widget there.
 */
#include "gui/library/song_table.h"

#include "core/library/library_search.h"
#include "gui/theme/icons.h"
#include "gui/theme/theme.h"
#include "gui/widgets/small_icon_button.h"

#include <QApplication>
#include <QDrag>
#include <QItemSelection>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QStyleOptionButton>
#include <QtConcurrent/QtConcurrentMap>

#include <algorithm>
#include <numeric>
#include <climits>
#include <set>

namespace qv {

namespace {

const QString MISSING_AUDIO_TIP =
    QStringLiteral("Audio files are missing - right-click \u2192 Download missing audio");

QBrush brush(const char *colour) { return QBrush(QColor(QString::fromLatin1(colour))); }

} // namespace

// ---- the model ------------------------------------------------------------------

SongTableModel::SongTableModel(QObject *parent)
    : QAbstractTableModel(parent),
      warning_icon_(icons::icon(QStringLiteral("alert-triangle"), css(Colors::WARNING), 16)) {}

// A valid parent means a cell, and cells of a flat table have no children.
int SongTableModel::rowCount(const QModelIndex &parent) const { return parent.isValid() ? 0 : int(shown_.size()); }

int SongTableModel::columnCount(const QModelIndex &parent) const { return parent.isValid() ? 0 : COLUMNS; }

// Gives -1 for a row outside the shown ones, including the row -1 of an invalid index; callers
// rely on that instead of checking first.
int SongTableModel::entry_at(int row) const {
    return row >= 0 && row < int(shown_.size()) ? shown_[size_t(row)] : -1;
}

// Serves both display and sorting, so a changed wording here also changes the sort order. The
// entry must be valid; it is not checked.
QString SongTableModel::text(int entry, int column) const {
    const SongRow &r = (*rows_)[size_t(entry)];
    switch (column) {
    case COL_TICK: {
        // A badge of zero or less shows as no text.
        const int badge = badges_[size_t(entry)];
        return badge > 0 ? QString::number(badge) : QString();
    }
    case COL_NAME: return r.entry.project_name;
    case COL_TITLE: return r.entry.song_title;
    case COL_ARTIST: return r.entry.artist;
    case COL_MODIFIED: return r.modified_text;
    case COL_EXPORTED: return r.entry.exported ? QStringLiteral("Yes") : QStringLiteral("No");
    default: return {};
    }
}

QVariant SongTableModel::data(const QModelIndex &index, int role) const {
    const int e = index.isValid() ? entry_at(index.row()) : -1;
    if (e < 0) return {};
    const SongRow &r = (*rows_)[size_t(e)];
    const int c = index.column();
    switch (role) {
    case Qt::DisplayRole:
        // The delegate paints the button in this column itself.
        if (c == COL_ACTIONS) return {};
        return text(e, c);
    case Qt::CheckStateRole:
        if (c == COL_TICK) return ticks_[size_t(e)] ? Qt::Checked : Qt::Unchecked;
        return {};
    case Qt::TextAlignmentRole:
        if (c == COL_TICK) return int(Qt::AlignCenter);
        return {};
    case Qt::ForegroundRole:
        switch (c) {
        case COL_NAME: return brush(r.missing_audio ? Colors::WARNING : Colors::TEXT_PRIMARY);
        case COL_TITLE:
        case COL_ARTIST: return brush(Colors::TEXT_SECONDARY);
        case COL_MODIFIED: return brush(Colors::TEXT_TERTIARY);
        case COL_EXPORTED: return brush(r.entry.exported ? Colors::ACCENT_PRIMARY : Colors::TEXT_TERTIARY);
        default: return {};
        }
    case Qt::FontRole:
        if (c == COL_NAME) {
            QFont bold;
            bold.setBold(true);
            return bold;
        }
        return {};
    case Qt::DecorationRole:
        if (c == COL_NAME && r.missing_audio) return warning_icon_;
        return {};
    case Qt::ToolTipRole:
        if (c == COL_NAME && r.missing_audio) return MISSING_AUDIO_TIP;
        return {};
    // Lets code that holds only an index get the entry, which stays the same when rows are sorted
    // or filtered.
    case ENTRY_ROLE: return e;
    case SEARCH_TEXT_ROLE:
        // Each entry owns three neighbouring texts: name, title, artist. For entry 2 the artist is
        // at 3 * 2 + 2 = 8, which needs the three columns to stay consecutive and in that order.
        if (c >= COL_NAME && c <= COL_ARTIST) return search_[size_t(3 * e + c - COL_NAME)];
        return {};
    default: return {};
    }
}

// Accepts ticks only. Any value other than Checked unticks the row, and setting the state it
// already has still returns true.
bool SongTableModel::setData(const QModelIndex &index, const QVariant &value, int role) {
    if (!index.isValid() || index.column() != COL_TICK || role != Qt::CheckStateRole) return false;
    set_tick(index.row(), value.toInt() == Qt::Checked);
    return true;
}

// The tick cell can be checked but not selected; the other cells are the reverse.
Qt::ItemFlags SongTableModel::flags(const QModelIndex &index) const {
    if (!index.isValid()) return Qt::NoItemFlags;
    if (index.column() == COL_TICK) return Qt::ItemIsUserCheckable | Qt::ItemIsEnabled;
    return Qt::ItemIsSelectable | Qt::ItemIsEnabled;
}

QVariant SongTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal) return QAbstractTableModel::headerData(section, orientation, role);
    if (role == Qt::DisplayRole) {
        // Indexed by section, so the order must follow the column constants.
        static const QString labels[COLUMNS] = {QString(),
                                                QStringLiteral("Project Name"),
                                                QStringLiteral("Song Title"),
                                                QStringLiteral("Artist"),
                                                QStringLiteral("Modified"),
                                                QStringLiteral("Exported"),
                                                QStringLiteral("Actions")};
        return section >= 0 && section < COLUMNS ? labels[section] : QString();
    }
    // Each title starts where its column's values start; the Edit buttons are centred.
    if (role == Qt::TextAlignmentRole)
        return int(section == COL_ACTIONS ? Qt::AlignCenter : Qt::AlignLeft | Qt::AlignVCenter);
    return {};
}

// Tests the three texts separately, so a query is not matched across, say, title and artist
// together. Needs search_ to be filled for the current rows.
bool SongTableModel::matches(int entry) const {
    if (query_.isEmpty()) return true;
    for (int i = 0; i < 3; ++i)
        if (search_matches(query_, search_[size_t(3 * entry + i)])) return true;
    return false;
}

// Filters order_ by visible_ and recounts the shown ticks: order 2, 0, 1 with entry 0 hidden gives
// rows 2, 1. It emits nothing, so callers wrap it in a model reset or a layout change.
void SongTableModel::rebuild_shown() {
    shown_.clear();
    shown_.reserve(order_.size());
    shown_ticked_ = 0;
    for (int e : order_) {
        if (!visible_[size_t(e)]) continue;
        shown_.push_back(e);
        shown_ticked_ += ticks_[size_t(e)];
    }
}

std::vector<QString> SongTableModel::search_texts(const std::vector<SongRow> &rows) {
    // Side by side: folding thousands of names takes a while.
    std::vector<QString> out(3 * rows.size());
    // The parallel map hands out items, so it runs over a list of entry numbers. Each call writes
    // only its own three slots of the presized vector, which needs no lock, and the blocking call
    // keeps the captured locals alive until all are done.
    std::vector<int> at(rows.size());
    std::iota(at.begin(), at.end(), 0);
    QtConcurrent::blockingMap(at, [&](int e) {
        const SongEntry &s = rows[size_t(e)].entry;
        out[3 * size_t(e)] = normalize_search_text(s.project_name);
        out[3 * size_t(e) + 1] = normalize_search_text(s.song_title);
        out[3 * size_t(e) + 2] = normalize_search_text(s.artist);
    });
    return out;
}

SongTableModel::Replaced SongTableModel::set_songs(std::vector<SongRow> rows, std::vector<QString> search) {
    return set_songs(std::make_shared<const std::vector<SongRow>>(std::move(rows)), std::move(search));
}

// Replaces the whole content: ticks, badges and sort order start afresh, while the search query
// stays in force. The old rows and texts go back to the caller, who thereby decides when they are
// released.
SongTableModel::Replaced SongTableModel::set_songs(Rows rows, std::vector<QString> search) {
    if (!rows) rows = std::make_shared<const std::vector<SongRow>>();
    beginResetModel();
    Replaced old{std::exchange(rows_, std::move(rows)), std::move(search_)};
    const size_t n = rows_->size();
    // Texts prepared beforehand are used only if there are exactly three per row; otherwise they
    // are computed here. This must come before matches(), which reads them.
    search_ = search.size() == 3 * n ? std::move(search) : search_texts(*rows_);
    ticks_.assign(n, 0);
    badges_.assign(n, 0);
    visible_.resize(n);
    order_.resize(n);
    for (size_t e = 0; e < n; ++e) {
        order_[e] = int(e);
        visible_[e] = matches(int(e));
    }
    ticked_ = 0;
    rebuild_shown();
    endResetModel();
    return old;
}

// Swaps in new data for the same songs in the same entry order, keeping sort order, query and
// badges. A null list or a different row count falls back to a full replacement. The changed list
// names entries, not rows, and each must be within the row count.
SongTableModel::Replaced SongTableModel::update_songs(Rows rows, std::vector<QString> search,
                                                      const std::vector<int> &changed) {
    if (!rows || rows->size() != rows_->size()) return set_songs(std::move(rows), std::move(search));
    Replaced old{std::exchange(rows_, std::move(rows)), std::move(search_)};
    search_ = search.size() == 3 * rows_->size() ? std::move(search) : search_texts(*rows_);
    const int was_ticked = ticked_;
    // All ticks are cleared without tick_changed, so the caller has to bring its own record of
    // ticked songs into line.
    std::fill(ticks_.begin(), ticks_.end(), 0);
    ticked_ = shown_ticked_ = 0;
    // A changed row may now be found by the search, or no longer.
    bool shown_changed = false;
    for (int e : changed) {
        const bool v = matches(e);
        shown_changed |= bool(visible_[size_t(e)]) != v;
        visible_[size_t(e)] = v;
    }
    // Handing over order_ itself leaves the order as it was and only rebuilds the shown rows.
    // Changed values are not sorted again until the next sort().
    if (shown_changed) relayout(order_);
    // With no rows the last row below would be -1.
    if (shown_.empty()) return old;
    if (!changed.empty()) {
        std::vector<int> row_of(rows_->size(), -1);
        for (size_t r = 0; r < shown_.size(); ++r) row_of[size_t(shown_[r])] = int(r);
        // One range covers all changed rows: changes in rows 3 and 10 give a single signal for 3
        // to 10, unchanged rows between them included.
        int first = INT_MAX, last = -1;
        for (int e : changed)
            if (const int r = row_of[size_t(e)]; r >= 0) {
                first = std::min(first, r);
                last = std::max(last, r);
            }
        if (last >= 0) emit dataChanged(index(first, 0), index(last, COLUMNS - 1));
    }
    if (was_ticked > 0)
        emit dataChanged(index(0, COL_TICK), index(int(shown_.size()) - 1, COL_TICK), {Qt::CheckStateRole});
    return old;
}

// The reset makes a view drop its selection; SongTableView::set_filter saves and restores it
// around this call.
void SongTableModel::set_filter(const QString &text) {
    beginResetModel();
    // The query is folded by the same function as the stored texts, otherwise the two would not
    // compare.
    query_ = text.isEmpty() ? QString() : normalize_search_text(text);
    for (size_t e = 0; e < rows_->size(); ++e) visible_[e] = matches(int(e));
    rebuild_shown();
    endResetModel();
}

void SongTableModel::sort(int column, Qt::SortOrder order) {
    if (column < 0 || column >= COLUMNS || column == COL_ACTIONS) return;
    // Hidden entries are sorted too, so they come back in the right place when the filter is
    // lifted.
    std::vector<int> next = order_;
    auto less = [&](int a, int b) {
        // Compares the stored value, as the displayed text need not sort by time.
        if (column == COL_MODIFIED) return (*rows_)[size_t(a)].modified < (*rows_)[size_t(b)].modified;
        return text(a, column) < text(b, column);
    };
    // Stable sorting keeps the previous order among equals: sorting by artist and then by Exported
    // leaves artists in order within each group. Descending swaps the arguments instead of
    // reversing the result, so ties keep their order there too.
    if (order == Qt::AscendingOrder)
        std::stable_sort(next.begin(), next.end(), less);
    else
        std::stable_sort(next.begin(), next.end(), [&](int a, int b) { return less(b, a); });
    relayout(next);
}

// Applies an order and the current visibility while keeping persistent indexes, and with them a
// view's selection, on the same songs.
void SongTableModel::relayout(const std::vector<int> &new_order) {
    emit layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
    const QModelIndexList before = persistentIndexList();
    std::vector<int> entries;
    entries.reserve(size_t(before.size()));
    // Entries are noted before order_ and shown_ change, because afterwards the old rows would
    // lead to other songs.
    for (const QModelIndex &i : before) entries.push_back(entry_at(i.row()));
    order_ = new_order;
    rebuild_shown();
    if (!before.isEmpty()) {
        std::vector<int> row_of(rows_->size(), -1);
        for (size_t r = 0; r < shown_.size(); ++r) row_of[size_t(shown_[r])] = int(r);
        QModelIndexList after;
        after.reserve(before.size());
        // An entry that is no longer shown has row -1, for which index() returns an invalid index,
        // so whatever pointed at it lapses.
        for (qsizetype k = 0; k < before.size(); ++k)
            after << (entries[size_t(k)] < 0 ? QModelIndex()
                                             : index(row_of[size_t(entries[size_t(k)])], before[k].column()));
        changePersistentIndexList(before, after);
    }
    emit layoutChanged({}, QAbstractItemModel::VerticalSortHint);
}

bool SongTableModel::is_ticked(int row) const {
    const int e = entry_at(row);
    return e >= 0 && ticks_[size_t(e)];
}

void SongTableModel::set_tick(int row, bool ticked) {
    const int e = entry_at(row);
    // An unchanged state returns early; the counters would drift if the same tick were counted
    // twice.
    if (e < 0 || bool(ticks_[size_t(e)]) == ticked) return;
    ticks_[size_t(e)] = ticked;
    const int step = ticked ? 1 : -1;
    ticked_ += step;
    shown_ticked_ += step;  // a row the view has is shown
    const QModelIndex cell = index(row, COL_TICK);
    emit dataChanged(cell, cell, {Qt::CheckStateRole});
    // Listeners get the entry, not the row.
    emit tick_changed(e, ticked);
}

// Ticks or unticks the shown rows only; entries hidden by the search keep their state. It emits no
// tick_changed and returns the changed entries instead. With five rows shown and one already
// ticked, ticking all returns four entries and raises both counters by 4.
std::vector<int> SongTableModel::set_shown_ticks(bool ticked) {
    std::vector<int> changed;
    int first = -1, last = -1;
    for (size_t r = 0; r < shown_.size(); ++r) {
        const int e = shown_[r];
        if (bool(ticks_[size_t(e)]) == ticked) continue;
        ticks_[size_t(e)] = ticked;
        changed.push_back(e);
        if (first < 0) first = int(r);
        last = int(r);
    }
    const int step = ticked ? int(changed.size()) : -int(changed.size());
    ticked_ += step;
    shown_ticked_ += step;
    if (first >= 0) emit dataChanged(index(first, COL_TICK), index(last, COL_TICK), {Qt::CheckStateRole});
    return changed;
}

// Expects one badge per entry in entry order; a list of another length is ignored.
void SongTableModel::set_badges(const std::vector<int> &badges) {
    if (badges.size() != badges_.size() || badges == badges_) return;
    badges_ = badges;
    if (!shown_.empty())
        emit dataChanged(index(0, COL_TICK), index(int(shown_.size()) - 1, COL_TICK), {Qt::DisplayRole});
}

// ---- the delegate ---------------------------------------------------------------

SongRowDelegate::SongRowDelegate(QAbstractItemView *view) : QStyledItemDelegate(view) {
    // This single button stays hidden and lends its size, font and style to the painted ones. As a
    // child of the view it is deleted along with it.
    button_ = new QPushButton(QStringLiteral("Edit"), view);
    button_->hide();
    // Fits the 40 px row inside the cell's margins.
    set_style_fixed_height(button_, QStringLiteral("QPushButton { padding: 2px 14px; min-height: 0; }"),
                           Sizes::CONTROL_H_SM);
}

// Painting and hit testing both use this rectangle, so the clickable area is the one drawn. A 100
// by 40 cell leaves 92 by 32 inside the margins; a larger button is cut to that, a smaller one
// centred.
QRect SongRowDelegate::edit_rect(const QRect &cell) const {
    constexpr int MARGIN = 4;
    const QRect inner = cell.adjusted(MARGIN, MARGIN, -MARGIN, -MARGIN);
    const QSize size(std::min(button_->sizeHint().width(), inner.width()), std::min(button_->height(), inner.height()));
    return QStyle::alignedRect(Qt::LeftToRight, Qt::AlignCenter, size, inner);
}

void SongRowDelegate::paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const {
    QStyleOptionViewItem opt(option);
    opt.state &= ~QStyle::State_HasFocus;
    QStyledItemDelegate::paint(painter, opt, index);
    if (index.column() != SongTableModel::COL_ACTIONS) return;

    QStyleOptionButton b;
    b.initFrom(button_);
    b.rect = edit_rect(option.rect);
    b.text = button_->text();
    // initFrom copies the state of the hidden button, whose hover and focus say nothing about this
    // row.
    b.state = (b.state & ~(QStyle::State_MouseOver | QStyle::State_HasFocus)) | QStyle::State_Raised;
    const bool over = b.rect.contains(pointer);
    if (over) b.state |= QStyle::State_MouseOver;
    // The button looks pressed only while the pointer is on it; sliding off during the press
    // raises it again.
    if (over && pressed_row == index.row()) b.state = (b.state & ~QStyle::State_Raised) | QStyle::State_Sunken;
    painter->save();
    painter->setFont(button_->font());
    button_->style()->drawControl(QStyle::CE_PushButton, &b, painter, button_);
    painter->restore();
}

// ---- the view -------------------------------------------------------------------

SongTableView::SongTableView(QWidget *parent) : QTableView(parent) {
    model_ = new SongTableModel(this);
    setModel(model_);
    delegate_ = new SongRowDelegate(this);
    setItemDelegate(delegate_);
    // Without tracking, move events arrive only while a button is held, and the Edit button could
    // not react to the pointer.
    setMouseTracking(true);
}

QRect SongTableView::edit_rect(int row) const {
    return delegate_->edit_rect(visualRect(model_->index(row, SongTableModel::COL_ACTIONS)));
}

// Carries selection and current cell across the model reset by remembering entries instead of
// rows. Songs the filter hides leave the selection and are not selected again when it is lifted.
void SongTableView::set_filter(const QString &text) {
    std::vector<int> selected;
    for (const QModelIndex &i : selectionModel()->selectedRows()) selected.push_back(model_->entry_at(i.row()));
    const int current = model_->entry_at(currentIndex().row()), current_column = currentIndex().column();
    model_->set_filter(text);
    if (selected.empty() && current < 0) return;
    std::vector<int> row_of(size_t(model_->total()), -1);
    for (int r = 0; r < model_->rowCount(); ++r) row_of[size_t(model_->entry_at(r))] = r;
    QItemSelection keep;
    for (int e : selected)
        if (e >= 0 && row_of[size_t(e)] >= 0) {
            const int r = row_of[size_t(e)];
            keep.select(model_->index(r, 0), model_->index(r, SongTableModel::COLUMNS - 1));
        }
    // NoUpdate moves the current cell without touching the selection, which the call below then
    // replaces as a whole.
    if (current >= 0 && row_of[size_t(current)] >= 0)
        selectionModel()->setCurrentIndex(model_->index(row_of[size_t(current)], current_column),
                                          QItemSelectionModel::NoUpdate);
    selectionModel()->select(keep, QItemSelectionModel::ClearAndSelect);
}

std::optional<int> SongTableView::edit_row_at(const QPoint &pos) const {
    const QModelIndex index = indexAt(pos);
    if (!index.isValid() || index.column() != SongTableModel::COL_ACTIONS) return std::nullopt;
    if (!edit_rect(index.row()).contains(pos)) return std::nullopt;
    return index.row();
}

void SongTableView::set_pointer(const QPoint &pos) {
    const QPoint was = delegate_->pointer;
    delegate_->pointer = pos;
    // The cell left and the cell entered both need repainting, one to lose the highlight and the
    // other to gain it.
    for (const QPoint &p : {was, pos}) {
        const QModelIndex index = indexAt(p);
        if (index.isValid() && index.column() == SongTableModel::COL_ACTIONS) viewport()->update(visualRect(index));
    }
}

bool SongTableView::viewportEvent(QEvent *event) {
    // Over the Actions cell only the Edit button shows the pointer, as the
    // button laid in the cell did: the cell itself takes no hover.
    if (event->type() == QEvent::HoverEnter || event->type() == QEvent::HoverMove) {
        const auto *hover = static_cast<QHoverEvent *>(event);
        const QModelIndex index = indexAt(hover->position().toPoint());
        if (index.isValid() && index.column() == SongTableModel::COL_ACTIONS) {
            // A position outside the viewport makes the base class see no hovered cell.
            QHoverEvent away(event->type(), QPointF(-1, -1), hover->globalPosition(), hover->oldPosF(),
                             hover->modifiers());
            return QTableView::viewportEvent(&away);
        }
    }
    return QTableView::viewportEvent(event);
}

void SongTableView::leaveEvent(QEvent *event) {
    set_pointer({-1, -1});
    QTableView::leaveEvent(event);
}

// Edit and tick presses are handled here and kept from the base class, so they leave the selection
// alone. Other presses go on to it.
void SongTableView::mousePressEvent(QMouseEvent *event) {
    const QPoint pos = event->position().toPoint();
    press_point_.reset();
    if (event->button() == Qt::LeftButton) {
        if (const auto row = edit_row_at(pos)) {
            delegate_->pressed_row = row;
            viewport()->update(edit_rect(*row));
            event->accept();
            return;
        }
        const QModelIndex index = indexAt(pos);
        if (index.isValid() && index.column() == TICK_COLUMN) {
            // The first row is toggled, and its new state is what a drag over further rows
            // applies.
            tick_state_ = !model_->is_ticked(index.row());
            model_->set_tick(index.row(), tick_state_);
            ticking_ = true;
            last_row_ = index.row();
            emit selection_changed_by_drag();
            event->accept();
            return;
        }
        // Remembered as the possible start of a drag; the base class still gets the press and
        // updates the selection first.
        press_point_ = pos;
    }
    QTableView::mousePressEvent(event);
}

void SongTableView::mouseMoveEvent(QMouseEvent *event) {
    const QPoint pos = event->position().toPoint();
    set_pointer(pos);
    if (ticking_) {
        if (event->buttons() & Qt::LeftButton) {
            // Every further row passed takes the state the press gave.
            const QModelIndex index = indexAt(pos);
            // Moves within the same row do nothing. The column is not checked, so the pointer may
            // stray sideways while ticking.
            if (index.isValid() && index.row() != last_row_) {
                last_row_ = index.row();
                if (model_->is_ticked(index.row()) != tick_state_) {
                    model_->set_tick(index.row(), tick_state_);
                    emit selection_changed_by_drag();
                }
            }
            event->accept();
            return;
        }
        ticking_ = false;  // the release happened outside the table
    }
    // While Edit is held, moves are kept from the base class, which could otherwise take them as a
    // selection drag.
    if (delegate_->pressed_row) {
        event->accept();
        return;
    }
    // The distance is the sum of both directions: with a drag distance of 10, 6 pixels across and
    // 4 down are enough.
    if (press_point_ && (event->buttons() & Qt::LeftButton) &&
        (pos - *press_point_).manhattanLength() >= QApplication::startDragDistance()) {
        press_point_.reset();
        // The set gives each row once in ascending order. These are rows as shown, not entries.
        std::set<int> rows;
        for (const QModelIndex &i : selectionModel()->selectedRows()) rows.insert(i.row());
        if (rows.empty()) return;
        auto *mime = new QMimeData;
        mime->setData(QString::fromLatin1(SONG_DRAG_MIME_TYPE), encode_song_rows(QList<int>(rows.begin(), rows.end())));
        auto *drag = new QDrag(this);
        // The drag takes ownership of the data here.
        drag->setMimeData(mime);
        drag->exec(Qt::MoveAction);
        return;
    }
    QTableView::mouseMoveEvent(event);
}

void SongTableView::mouseReleaseEvent(QMouseEvent *event) {
    if (event->button() == Qt::LeftButton) {
        press_point_.reset();
        if (const auto pressed = delegate_->pressed_row) {
            // Cleared before the signal, so a handler that opens a window does not leave the
            // button drawn as pressed.
            delegate_->pressed_row.reset();
            viewport()->update(edit_rect(*pressed));
            // Counts as a click only if the release is on the button of the same row; released
            // elsewhere, the press is dropped silently.
            if (edit_row_at(event->position().toPoint()) == pressed) emit edit_clicked(*pressed);
            event->accept();
            return;
        }
        if (ticking_) {
            ticking_ = false;
            last_row_ = -1;
            event->accept();
            return;
        }
    }
    QTableView::mouseReleaseEvent(event);
}

void SongTableView::mouseDoubleClickEvent(QMouseEvent *event) {
    // The second press of a double-click on a tick or on Edit counts as a
    // press there; it opens nothing else.
    const QPoint pos = event->position().toPoint();
    const QModelIndex index = indexAt(pos);
    if (event->button() == Qt::LeftButton && index.isValid() &&
        (index.column() == TICK_COLUMN || edit_row_at(pos))) {
        // Two quick clicks on a tick therefore toggle it twice and leave it as it was.
        mousePressEvent(event);
        return;
    }
    QTableView::mouseDoubleClickEvent(event);
}

} // namespace qv
