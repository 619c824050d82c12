/*
 * Turns the gap between two epoch-millisecond times into a localized phrase. It counts elapsed
 * minutes under a day and calendar dates from a day on.
 */
#include "relativetime.h"

#include "i18n.h"

#include <QDateTime>
#include <QLocale>

QString relativeTime(const I18n &i18n, qint64 thenMs, qint64 nowMs)
{
    // Integer division truncates, so a gap of 59.9 seconds is 0 minutes and reads "just now", as
    // does any negative gap.
    const qint64 minutes = (nowMs - thenMs) / 60000;
    const auto count = [&i18n](const char *one, const char *many, qint64 n) {
        return n == 1 ? i18n.t(QLatin1String(one))
                      : i18n.t(QLatin1String(many), {{QStringLiteral("count"), n}});
    };
    if (minutes < 1)
        return i18n.t(QStringLiteral("history.time.justNow"));
    if (minutes < 60)
        return count("history.time.minute", "history.time.minutes", minutes);
    if (minutes < 24 * 60)
        return count("history.time.hour", "history.time.hours", minutes / 60);
    // Days by the calendar: last evening is "yesterday" at nine the next morning.
    const QDate then = QDateTime::fromMSecsSinceEpoch(thenMs).date();
    const QDate today = QDateTime::fromMSecsSinceEpoch(nowMs).date();
    const qint64 days = then.daysTo(today);
    if (days <= 1)
        return i18n.t(QStringLiteral("history.time.yesterday"));
    if (days < 7)
        return i18n.t(QStringLiteral("history.time.days"), {{QStringLiteral("count"), days}});
    // From seven calendar days back, the phrase is the short date in the interface's locale.
    return QLocale(i18n.locale()).toString(then, QLocale::ShortFormat);
}
