/*
 * Keeps the current path and a stack of visited paths that starts at "/". navigate pushes onto the
 * stack, replace overwrites its top, back pops it, and each change emits pathChanged. A static
 * table maps exact paths, with the query ignored, to a frame.
 */
#include "router.h"

Router::Router(QObject *parent) : QObject(parent)
{
    // Seeds the history with the initial path, so replace always has a last entry and back needs a
    // second one.
    m_history << m_path;
}

const QList<Route> &Router::routes()
{
    using F = Route::Frame;
    static const QList<Route> table{
        {QStringLiteral("/auth/login"), F::Auth},
        {QStringLiteral("/auth/register"), F::Auth},
        {QStringLiteral("/auth/forgot-password"), F::Auth},
        {QStringLiteral("/auth/update-password"), F::Auth},
        {QStringLiteral("/auth/callback"), F::Auth},
        {QStringLiteral("/"), F::Main},
        {QStringLiteral("/voices"), F::Main},
        {QStringLiteral("/clone"), F::Main},
        {QStringLiteral("/history"), F::Main},
        // Development galleries; nothing links to them.
        {QStringLiteral("/design-system"), F::None},
        {QStringLiteral("/test/loading"), F::None},
    };
    return table;
}

std::optional<Route> Router::match(const QString &path)
{
    // A query picks what a page shows ("/clone?edit=<id>"), never which page.
    const QStringView bare =
        QStringView(path).left(path.indexOf(u'?') < 0 ? path.size() : path.indexOf(u'?'));
    for (const Route &route : routes()) {
        if (route.path == bare)
            return route;
    }
    return std::nullopt;
}

void Router::navigate(const QString &path)
{
    if (path == m_path)
        return;
    m_path = path;
    m_history << path;
    Q_EMIT pathChanged(m_path);
}

void Router::replace(const QString &path)
{
    if (path == m_path)
        return;
    m_path = path;
    m_history.last() = path;
    Q_EMIT pathChanged(m_path);
}

bool Router::back()
{
    // With a single entry there is nowhere to go, so the first entry is never removed.
    if (m_history.size() < 2)
        return false;
    m_history.removeLast();
    m_path = m_history.last();
    Q_EMIT pathChanged(m_path);
    return true;
}
