#pragma once

#include <QCoro/QCoroTask>
#include <QJsonObject>
#include <QString>
#include <optional>

// The signed-in user's profile as the engine keeps it. The whole object is kept in raw, so
// fields this build does not read survive a round trip through storage.
struct Profile
{
    QString id;
    QString display_name;
    QString avatar_url;
    qint64 total_generations = 0;
    double total_duration_seconds = 0;
    QString preferred_language;
    bool is_beta_tester = false;
    QJsonObject raw;

    static Profile fromJson(const QJsonObject &json);
    QJsonObject toJson() const { return raw; }
    // A copy with the given fields laid over this one.
    Profile merged(const QJsonObject &changes) const;
};

// The engine's profile requests, behind an interface so that the account feature does not
// depend on the engine feature.
class ProfileClient
{
public:
    virtual ~ProfileClient() = default;
    // Nothing when the engine refuses (no session: 401) or cannot be reached; never throws.
    virtual QCoro::Task<std::optional<Profile>> getProfile() = 0;
    // Whether the engine took the changes; never throws.
    virtual QCoro::Task<bool> updateProfile(QJsonObject changes) = 0;
    // Forgets the signed-in user's profile, usage totals and jobs on the engine. Throws
    // TavroError with a text ready to show when the engine refuses or cannot be reached.
    virtual QCoro::Task<void> deleteProfile() = 0;
    // Whether the engine answers at all (its status); never throws.
    virtual QCoro::Task<bool> isReachable() = 0;
};
