/*
 * Keeps, in order, the arguments that parse strictly as URLs whose scheme matches
 * DeepLinks::Scheme, ignoring case.
 */
#include "deeplinks.h"

#include <QUrl>

QStringList DeepLinks::extract(const QStringList &arguments)
{
    QStringList links;
    for (const QString &argument : arguments) {
        const QUrl url(argument, QUrl::StrictMode);
        if (url.isValid() && url.scheme().compare(Scheme, Qt::CaseInsensitive) == 0)
            links << argument;
    }
    return links;
}
