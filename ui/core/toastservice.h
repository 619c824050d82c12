#pragma once

#include <QObject>
#include <QString>
#include <functional>

struct ToastAction
{
    QString label;
    std::function<void()> callback;
};

struct Toast
{
    enum class Kind { Success, Error, Info };

    int id = 0;
    Kind kind = Kind::Info;
    QString text;
    int durationMs = 4000;
    // Shown as a button when the label is not empty.
    ToastAction action;
    // A second, quieter line under the text (the title); none when empty.
    QString description;
};

// Short notifications; the toast area draws them at the top centre.
class ToastService : public QObject
{
    Q_OBJECT
public:
    static constexpr int DefaultDurationMs = 4000;

    using QObject::QObject;

    int success(const QString &text, ToastAction action = {}, int durationMs = DefaultDurationMs);
    int error(const QString &text, ToastAction action = {}, int durationMs = DefaultDurationMs);
    int info(const QString &text, ToastAction action = {}, int durationMs = DefaultDurationMs);
    // A title with a description under it.
    int error(const QString &title, const QString &description);
    int success(const QString &title, const QString &description);
    int show(Toast toast);
    void dismiss(int id);

Q_SIGNALS:
    void toastAdded(const Toast &toast);
    void toastDismissed(int id);

private:
    int m_nextId = 1;
};
