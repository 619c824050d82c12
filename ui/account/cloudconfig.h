#pragma once

#include <QString>
#include <QUrl>

// Where the cloud account service lives and the public key every request carries.
struct CloudConfig
{
    QUrl url;
    QString anonKey;

    bool isValid() const;

    // The build's configuration, each value overridden by the environment variable of the
    // same name (TAVRO_CLOUD_URL, TAVRO_CLOUD_ANON_KEY) when that is set and not empty.
    static CloudConfig fromEnvironment();

    // The key the session is kept under: "sb-" + first label of the host + "-auth-token".
    QString sessionStorageKey() const;

    // Whether a request to this address stays on the service's origin.
    bool isSameOrigin(const QUrl &other) const;
};
