#pragma once

#include <QString>

// What a sign-in or password-reset link returning to the application carries: the tokens in
// its fragment, or the service's reason for refusing. Read without trusting any of it.
struct CallbackLink
{
    bool hasFragment = false;
    QString refusal; // error_description, else error; '+' read as a space
    QString accessToken;
    QString refreshToken;
    QString type;
    bool isPasswordReset = false;
};

CallbackLink readCallbackLink(const QString &link);
