#pragma once

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <optional>

struct Route
{
    enum class Frame { None, Auth, Main };

    QString path;
    Frame frame = Frame::None;
};

// The interface's location. Paths match routes exactly; an unknown path matches nothing
// and the window then shows only the dialog and toast areas.
class Router : public QObject
{
    Q_OBJECT
public:
    explicit Router(QObject *parent = nullptr);

    static const QList<Route> &routes();
    static std::optional<Route> match(const QString &path);

    QString currentPath() const { return m_path; }
    // Pushes a history entry and announces the new location; usable from outside the
    // route area (deep links). Navigating to the current path does nothing.
    void navigate(const QString &path);
    // Replaces the current history entry instead of pushing one (a redirect: going back
    // must not land on the page that sent the user on).
    void replace(const QString &path);
    // The previous entry, if any.
    bool back();
    QStringList history() const { return m_history; }

Q_SIGNALS:
    void pathChanged(const QString &path);

private:
    QString m_path = QStringLiteral("/");
    QStringList m_history;
};
