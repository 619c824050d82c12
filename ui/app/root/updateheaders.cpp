#include "updateheaders.h"

#include "authstore.h"
#include "cloudclient.h"
#include "taskabandoned.h"

#include <QPointer>

namespace {

const QByteArray TrackHeader = "x-tavro-update-track";

// The store's profile is the one of this user: the store holds that user, and its cached id
// or its profile's id is theirs.
bool profileBelongsTo(const AuthStore &auth, const QString &userId)
{
    return auth.user() && auth.user()->id() == userId && auth.profile() &&
           (auth.cachedUserId() == userId || auth.profile()->id == userId);
}

} // namespace

QCoro::Task<UpdateHeaders> buildUpdateHeaders(CloudClient &cloud, AuthStore &auth)
{
    UpdateHeaders headers{{TrackHeader, "stable"}};
    QPointer<AuthStore> store(&auth);
    try {
        const std::optional<CloudSession> session = co_await cloud.getSession();
        if (!store || !session || session->user.isNull() || session->accessToken.isEmpty())
            co_return headers;
        const QString userId = session->user.id();
        headers << qMakePair(QByteArray("Authorization"),
                             QByteArray("Bearer ") + session->accessToken.toUtf8());
        if (!profileBelongsTo(*store, userId)) {
            co_await store->refreshProfile();
            endIfGone(store);
        }
        if (profileBelongsTo(*store, userId) && store->profile()->is_beta_tester)
            headers[0].second = "beta";
    } catch (const TaskAbandoned &) {
        throw;
    } catch (...) {
        // What was built so far is still a valid request.
    }
    co_return headers;
}
