#pragma once
// The workbench's wiring as data: each row joins a signal of one of its
// parts (canvas, bars, scroll bars, undo manager) to the workbench slot of
// the area that handles it. A row is connected once both ends exist: the
// emitter is built and the workbench has a slot (or invokable) of that name;
// until then it is a hook that does nothing. Rows are connected in order.
#include <QHash>
#include <QList>
#include <QMetaObject>
#include <QString>

class QObject;

namespace qv {

struct WiringRow {
    const char *emitter;  // name of the part that emits
    const char *signal;   // signal name on the emitter
    const char *slot;     // slot name on the receiver
    const char *owner;    // the area whose slot it is
};

// The workbench's rows, in the order they are connected.
const QList<WiringRow> &workbench_wiring();

struct WiringResult {
    QList<const WiringRow *> connected;
    QList<const WiringRow *> hooks;  // an end is still missing
    // The emitter exists but has no such signal, or the slot cannot take
    // the signal's arguments: a mistake in the table.
    QStringList errors;
};

// Connects every row whose emitter is in `emitters` and whose slot exists on
// `receiver`. Each row is connected at most once.
WiringResult connect_wiring(const QList<WiringRow> &rows, const QHash<QString, QObject *> &emitters,
                            QObject *receiver);

} // namespace qv
