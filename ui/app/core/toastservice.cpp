/*
 * Each helper builds a toast with a placeholder id of 0 and passes it to show, which numbers it
 * and announces it through toastAdded; dismiss only announces the id.
 */
#include "toastservice.h"

int ToastService::success(const QString &text, ToastAction action, int durationMs)
{
    return show({0, Toast::Kind::Success, text, durationMs, std::move(action)});
}

int ToastService::error(const QString &text, ToastAction action, int durationMs)
{
    return show({0, Toast::Kind::Error, text, durationMs, std::move(action)});
}

int ToastService::info(const QString &text, ToastAction action, int durationMs)
{
    return show({0, Toast::Kind::Info, text, durationMs, std::move(action)});
}

int ToastService::show(Toast toast)
{
    // Ids count up from m_nextId for the service's lifetime, so each returned id names one toast.
    toast.id = m_nextId++;
    Q_EMIT toastAdded(toast);
    return toast.id;
}

void ToastService::dismiss(int id)
{
    Q_EMIT toastDismissed(id);
}
