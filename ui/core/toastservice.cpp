/*
 * Builds toasts and hands them out by signal. Each convenience method fills a Toast through
 * makeToast and passes it to show, which stamps the next id and emits toastAdded. dismiss only
 * emits toastDismissed with an id; any bookkeeping is left to listeners.
 */
#include "toastservice.h"

namespace {

Toast makeToast(Toast::Kind kind, const QString &text, ToastAction action, int durationMs,
                const QString &description = {})
{
    Toast toast;
    toast.kind = kind;
    toast.text = text;
    toast.durationMs = durationMs;
    toast.action = std::move(action);
    toast.description = description;
    return toast;
}

} // namespace

int ToastService::success(const QString &text, ToastAction action, int durationMs)
{
    return show(makeToast(Toast::Kind::Success, text, std::move(action), durationMs));
}

int ToastService::error(const QString &text, ToastAction action, int durationMs)
{
    return show(makeToast(Toast::Kind::Error, text, std::move(action), durationMs));
}

int ToastService::info(const QString &text, ToastAction action, int durationMs)
{
    return show(makeToast(Toast::Kind::Info, text, std::move(action), durationMs));
}

int ToastService::error(const QString &title, const QString &description)
{
    return show(makeToast(Toast::Kind::Error, title, {}, DefaultDurationMs, description));
}

int ToastService::success(const QString &title, const QString &description)
{
    return show(makeToast(Toast::Kind::Success, title, {}, DefaultDurationMs, description));
}

int ToastService::show(Toast toast)
{
    // Ids start at 1 and rise by one per toast, replacing any id the caller set, so the returned
    // id is the one dismiss expects.
    toast.id = m_nextId++;
    Q_EMIT toastAdded(toast);
    return toast.id;
}

void ToastService::dismiss(int id)
{
    // No check is made that the id was ever issued or is still on screen.
    Q_EMIT toastDismissed(id);
}
