#pragma once
// The credit gate's message boxes: the stop for a blocked job and the
// confirmation before a job spends credits. GUI thread only.
#include "core/net/credits.h"

#include <QString>
#include <functional>
#include <optional>

class QMessageBox;
class QWidget;

namespace qv {

// Opens the account page where credits are bought; failures are logged only.
void open_buy_credits();
void show_blocked(QWidget *parent, const JobPlan &plan);
// True means go.
bool confirm_spend(QWidget *parent, const QString &job, qint64 est_credits, const QString &title,
                   const QString &question, std::optional<bool> on_meter = std::nullopt);

// Seams for tests: how a built box is shown (default: exec) and how an
// address is opened (default: the system browser). nullptr restores them.
using MessageBoxRunner = std::function<void(QMessageBox &box)>;
void set_message_box_runner(MessageBoxRunner runner);
using UrlOpener = std::function<bool(const QString &url)>;
void set_buy_credits_opener(UrlOpener opener);

} // namespace qv
