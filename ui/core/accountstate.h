#pragma once

#include "profileclient.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>
#include <optional>

// What features other than the account feature may know of the signed-in account, and when
// it changes: the account feature's store behind an interface, so that no feature depends
// on another's concrete class.
class AccountState : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;

    struct Session
    {
        QString userId;
        QString accessToken;
    };

    // The signed-in user's id as the held session names it; empty when nobody is signed in.
    virtual QString sessionUserId() const = 0;
    // The id of the engine profile held; empty when none is. It can be another user's until
    // a refresh replaces it.
    virtual QString profileUserId() const = 0;
    // The held profile is the signed-in user's and marks a beta tester.
    virtual bool isBetaTester() const = 0;
    // The held profile when it is `userId`'s.
    virtual std::optional<Profile> profileOf(const QString &userId) const = 0;
    // The current session, asked afresh of the account service (which renews an expired
    // token); none when nobody is signed in. Throws when the service cannot tell.
    virtual QCoro::Task<std::optional<Session>> currentSession() = 0;
    // Reads the signed-in user's profile from the engine again. Never throws.
    virtual QCoro::Task<void> refreshProfile() = 0;

Q_SIGNALS:
    void changed();
};
