#pragma once
// What a chart actually contains, derived from the chart document itself and
// never from what its contributor claims. The badge keys are also those of
// the service's index rows and of the search's badge filter.
#include "core/util/json.h"

#include <QString>
#include <QStringList>
#include <utility>
#include <vector>

namespace qv {

// (badge key, label) in the order labels are shown.
const std::vector<std::pair<QString, QString>> &BADGE_LABELS();

// The badge record of a chart in its dictionary form: an object from each of
// the eleven badge keys to true or false. Anything missing counts as empty.
ojson derive_badges(const ojson &chart);

// Labels of the keys whose value is true, in BADGE_LABELS order; missing,
// false and unknown keys give nothing.
QStringList badge_chips(const ojson &badges);

} // namespace qv
