/*
 * Builds the release-track and bearer-token headers for update requests from the account's session
 * and profile.
 */
#include "updateheaders.h"

#include "accountstate.h"
#include "taskabandoned.h"

#include <QPointer>

namespace {

const QByteArray TrackHeader = "x-tavro-update-track";

} // namespace

QCoro::Task<UpdateHeaders> buildUpdateHeaders(AccountState &account)
{
    // Starts on the stable track with no token; this is what is returned when there is no session
    // or the account object is gone.
    UpdateHeaders headers{{TrackHeader, "stable"}};
    QPointer<AccountState> store(&account);
    try {
        const std::optional<AccountState::Session> session = co_await account.currentSession();
        if (!store || !session)
            co_return headers;
        headers << qMakePair(QByteArray("Authorization"),
                             QByteArray("Bearer ") + session->accessToken.toUtf8());
        // The profile is fetched only when it is not already known, because its beta flag decides
        // whether the track header becomes "beta".
        if (!store->profileOf(session->userId)) {
            co_await store->refreshProfile();
            endIfGone(store);
        }
        const std::optional<Profile> profile = store->profileOf(session->userId);
        if (profile && profile->is_beta_tester)
            headers[0].second = "beta";
    } catch (const TaskAbandoned &) {
        // Abandonment is rethrown so that the catch-all below does not swallow it.
        throw;
    } catch (...) {
        // What was built so far is still a valid request.
    }
    co_return headers;
}
