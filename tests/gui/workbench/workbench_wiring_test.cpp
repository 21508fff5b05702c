/*
 * Checks the table that joins signals to slots by name, first as a complete workbench applies it
 * and then on a small hand-made table. Applying a table sorts its rows into connected, hooks that
 * still wait for one end, and errors. The first test compares that result with the slots the
 * workbench and its parts really have, while the second picks rows that reach each outcome and
 * then emits signals to see which joins are live. The fixture resets the shortcut manager around
 * each test, because that state outlives a single workbench.
 */
#include "gui/workbench/workbench_wiring.h"

#include "core/app/shortcuts.h"
#include "fakes/fake_playback_engine.h"
#include "gui/gui_test_kit.h"
#include "gui/timeline/timeline_canvas.h"
#include "gui/workbench/workbench_categorize.h"
#include "gui/workbench/workbench_markers.h"
#include "gui/workbench/workbench_export.h"
#include "gui/workbench/workbench_guides.h"
#include "gui/workbench/workbench_click.h"
#include "gui/workbench/workbench_speed.h"
#include "gui/workbench/workbench_tempo_norm.h"
#include "gui/workbench/workbench_warp.h"
#include "gui/workbench/workbench_comp.h"
#include "gui/workbench/workbench_mixing.h"
#include "gui/workbench/workbench_lyric_sync.h"
#include "gui/workbench/workbench_widget.h"
#include "gui/workbench/workbench_cuts.h"
#include "gui/workbench/workbench_devices.h"

#include <QMetaMethod>
#include <QSet>

#include <gtest/gtest.h>

namespace qv {
namespace {

// A stand-in for the areas that land later: two slots of table names.
class Handlers : public QObject {
    Q_OBJECT
public:
    // The slots append here in call order, so one comparison shows which of them ran, in what
    // order and with what argument.
    QStringList seen;
public slots:
    void _on_canvas_seek(qint64 ms) { seen << QStringLiteral("seek %1").arg(ms); }
    void _sync_ruler() { seen << QStringLiteral("sync ruler"); }
    // The test emits cut_removed with a number, but this slot takes a string, so its row has to be
    // refused. An entry "wrong" in the list would show that the join was made after all.
    void _on_cut_removed(const QString &) { seen << QStringLiteral("wrong"); }
};

class WorkbenchWiringTest : public test::GuiTest {
protected:
    void SetUp() override {
        GuiTest::SetUp();
        detail::reset_shortcut_manager();
    }
    void TearDown() override {
        detail::reset_shortcut_manager();
        GuiTest::TearDown();
    }
};

TEST_F(WorkbenchWiringTest, EveryRowOfABuiltPartNamesARealSignal) {
    Result<WorkbenchWidget *> made = WorkbenchWidget::create(nullptr, {test::fake_engine_candidates(), timers});
    ASSERT_TRUE(made);
    // The workbench was created without a parent, so this pointer is its only owner and deletes it
    // when the test ends.
    std::unique_ptr<WorkbenchWidget> wb(*made);
    const WiringResult &w = wb->wiring();
    EXPECT_TRUE(w.errors.isEmpty()) << w.errors.join("; ").toStdString();
    // Together with the empty error list this accounts for the whole table: a row that was dropped
    // without a word would make the sum too small.
    EXPECT_EQ(w.connected.size() + w.hooks.size(), workbench_wiring().size());
    // Rows whose slot the workbench has are connected, the rest wait as hooks.
    const auto has_slot = [&](const char *name) {
        // Looks a name up in the meta-object of the workbench and of each part that may own a
        // slot. A part that gains slots named in the table must be listed here too, or its
        // connected rows fail the check further down.
        for (const QObject *receiver : {static_cast<QObject *>(wb.get()), static_cast<QObject *>(wb->marker_edits),
                                        static_cast<QObject *>(wb->device_commands),
                                        static_cast<QObject *>(wb->cut_edits),
                                        static_cast<QObject *>(wb->guides), static_cast<QObject *>(wb->exports),
                                        static_cast<QObject *>(wb->mixing), static_cast<QObject *>(wb->click_edits),
                                        static_cast<QObject *>(wb->comp_edits), static_cast<QObject *>(wb->categorize),
                                        static_cast<QObject *>(wb->lyric_sync),
                                        static_cast<QObject *>(wb->speed),
                                        static_cast<QObject *>(wb->warp_edits),
                                        static_cast<QObject *>(wb->tempo_norm_edits)})
            for (int i = 0; i < receiver->metaObject()->methodCount(); ++i)
                if (receiver->metaObject()->method(i).name() == name) return true;
        return false;
    };
    // Only rows from the canvas are checked, since a row from another emitter may be waiting for
    // that emitter and so says nothing about its slot.
    for (const WiringRow *row : w.hooks)
        if (QString::fromLatin1(row->emitter) == QLatin1String("canvas")) { EXPECT_FALSE(has_slot(row->slot)) << row->slot; }
    for (const WiringRow *row : w.connected) EXPECT_TRUE(has_slot(row->slot)) << row->slot;
    // The table joins each signal of an emitter to one slot only once.
    QSet<QString> seen;
    for (const WiringRow &row : workbench_wiring()) {
        // The key leaves out the row's fourth field, so the same join listed under two areas still
        // counts as a duplicate. A plain Qt connection made twice would run its slot twice for one
        // signal.
        const QString key = QStringLiteral("%1.%2->%3").arg(row.emitter, row.signal, row.slot);
        EXPECT_FALSE(seen.contains(key)) << key.toStdString();
        seen.insert(key);
    }
}

TEST_F(WorkbenchWiringTest, ARowConnectsOnceBothEndsExist) {
    TimelineCanvas canvas;
    Handlers handlers;
    const QList<WiringRow> rows = {
        {"canvas", "position_changed", "_on_canvas_seek", "transport"},
        {"canvas", "scroll_changed", "_sync_ruler", "view sync"},    // argument dropped
        {"canvas", "zoom_changed", "_on_canvas_zoom", "view sync"},  // no slot yet
        {"ruler", "seek_requested", "seek_to", "transport"},         // no emitter yet
        {"canvas", "cut_removed", "_on_cut_removed", "cuts"},        // slot takes the wrong type
        {"canvas", "no_such_signal", "_sync_ruler", "view sync"},
    };
    // Only the canvas is offered as an emitter. The ruler row therefore waits as a hook, whereas
    // no_such_signal names an emitter that is there and counts as an error.
    const WiringResult r = connect_wiring(rows, {{QStringLiteral("canvas"), &canvas}}, &handlers);
    ASSERT_EQ(r.connected.size(), 2);
    EXPECT_EQ(r.hooks.size(), 2);
    EXPECT_EQ(r.errors.size(), 2) << r.errors.join("; ").toStdString();
    // All four signals are emitted, joined or not. Position 1234 arrives as "seek 1234", the 99 is
    // dropped because _sync_ruler takes no argument, and the last two must leave no trace.
    emit canvas.position_changed(1234);
    emit canvas.scroll_changed(99);
    emit canvas.zoom_changed(512.0);
    emit canvas.cut_removed(1);
    EXPECT_EQ(handlers.seen, (QStringList{"seek 1234", "sync ruler"}));
}

} // namespace
} // namespace qv

#include "workbench_wiring_test.moc"
