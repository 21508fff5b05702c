/*
 * Stands between a job and the credits it would cost. confirm_spend asks plan_credits_job for a
 * plan, hands a blocked one to show_blocked, lets a free one through without a question and
 * otherwise asks the user. Boxes are shown through run_box and the purchase page through
 * open_buy_credits, and both use a replaceable function if one is set.
 */
#include "gui/dialogs/credits_dialogs.h"

#include <QLoggingCategory>
#include <QMessageBox>
#include <QPushButton>

Q_LOGGING_CATEGORY(lcCreditGate, "credit_gate")

namespace qv {

namespace {

// An empty function means the default behaviour, here and in opener, so setting nullptr is enough
// to restore it.
MessageBoxRunner &runner() {
    static MessageBoxRunner r;
    return r;
}

UrlOpener &opener() {
    static UrlOpener o;
    return o;
}

void run_box(QMessageBox &box) {
    if (runner()) runner()(box);
    else box.exec();
}

// An action that is none of the three known ones, including an empty one, gets the general title.
QString blocked_title(const QString &action) {
    if (action == QLatin1String(GATE_BUY_CREDITS)) return QStringLiteral("Not enough credits");
    if (action == QLatin1String(GATE_SIGN_IN)) return QStringLiteral("Sign in to use AI");
    if (action == QLatin1String(GATE_ADD_KEY)) return QStringLiteral("No API key saved");
    return QStringLiteral("Can't run this yet");
}

} // namespace

void set_message_box_runner(MessageBoxRunner r) { runner() = std::move(r); }
void set_buy_credits_opener(UrlOpener o) { opener() = std::move(o); }

void open_buy_credits() {
    // Nothing may escape from here: the call follows a button click in a message box, and a failed
    // browser start or an exception from a replaced opener ends as a log line.
    try {
        const QString url = BUY_CREDITS_URL();
        const bool ok = opener() ? opener()(url) : open_system_browser(url);
        if (!ok) qCWarning(lcCreditGate, "Could not open the buy-credits page: %s", qUtf8Printable(url));
    } catch (const std::exception &e) {
        qCWarning(lcCreditGate, "Could not open the buy-credits page: %s", e.what());
    } catch (...) {
        qCWarning(lcCreditGate, "Could not open the buy-credits page");
    }
}

void show_blocked(QWidget *parent, const JobPlan &plan) {
    QMessageBox box(QMessageBox::Information, blocked_title(plan.action), plan.reason, QMessageBox::NoButton, parent);
    QPushButton *buy = nullptr;
    // Only a lack of credits can be solved by buying, so just that case gets the extra button.
    // Otherwise buy stays null and the check after the box does nothing.
    if (plan.action == QLatin1String(GATE_BUY_CREDITS)) {
        buy = box.addButton(QStringLiteral("Buy credits…"), QMessageBox::AcceptRole);
        box.addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
    } else {
        box.setStandardButtons(QMessageBox::Ok);
    }
    run_box(box);
    if (buy && box.clickedButton() == buy) open_buy_credits();
}

bool confirm_spend(QWidget *parent, const QString &job, qint64 est_credits, const QString &title,
                   const QString &question, std::optional<bool> on_meter) {
    const JobPlan plan = plan_credits_job(job, est_credits, on_meter);
    // The order matters: a blocked plan is refused before its cost is looked at, so it can't pass
    // as a free job.
    if (plan.blocked()) {
        show_blocked(parent, plan);
        return false;
    }
    if (!plan.costs_credits()) return true;
    QString cost = QStringLiteral("About ") + credits_phrase(plan.cost_credits);
    // The balance may be unknown. With 40 credits the sentence ends in " - you have 40."; without
    // a balance it ends after the cost.
    cost += plan.balance ? QStringLiteral(" - you have %1.").arg(*plan.balance) : QStringLiteral(".");
    QMessageBox box(QMessageBox::Question, title, question + QStringLiteral("\n\n") + cost,
                    QMessageBox::Yes | QMessageBox::No, parent);
    run_box(box);
    // Anything but a click on Yes counts as a refusal, including Escape or a replaced runner that
    // returns without clicking a button.
    return box.clickedButton() == box.button(QMessageBox::Yes);
}

} // namespace qv
