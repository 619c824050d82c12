/*
 * Reads the engine's JSON answers: pulls a readable error message out of a response body, and
 * writes a JSON value back as compact text.
 */
#include "enginewire.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

QString engineErrorText(const QByteArray &body, const QString &fallback)
{
    // A body that is not JSON, or has no `detail`, gives an undefined value here and so the
    // fallback.
    const QJsonValue detail = QJsonDocument::fromJson(body).object().value(QLatin1String("detail"));
    switch (detail.type()) {
    case QJsonValue::String:
        return detail.toString().isEmpty() ? fallback : detail.toString();
    case QJsonValue::Array:
        return QString::fromUtf8(QJsonDocument(detail.toArray()).toJson(QJsonDocument::Compact));
    case QJsonValue::Object:
        return QString::fromUtf8(QJsonDocument(detail.toObject()).toJson(QJsonDocument::Compact));
    case QJsonValue::Double:
        // A numeric detail of 0 counts as unset, so {"detail": 0} gives the fallback.
        return detail.toDouble() == 0 ? fallback : QString::number(detail.toDouble());
    case QJsonValue::Bool:
        // Only true is shown; false falls back like an empty detail.
        return detail.toBool() ? QStringLiteral("true") : fallback;
    default:
        return fallback;
    }
}

// Network-layer and proxy failures; the codes from 201 on stand for HTTP statuses.
QByteArray compactJson(const QJsonValue &value)
{
    // Anything that is not an array is written as an object; QJsonValue::toObject gives an empty
    // object for a scalar, so it becomes "{}".
    if (value.isArray())
        return QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact);
    return QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact);
}
