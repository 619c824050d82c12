#pragma once

#include "updater.h"

#include <QCoro/QCoroTask>

class AccountState;

// The headers of every update request: the release track ("stable", or "beta" for a signed-in
// beta tester) and, when signed in, the session's bearer token. Never throws: a failure along
// the way leaves the headers built so far.
QCoro::Task<UpdateHeaders> buildUpdateHeaders(AccountState &account);
