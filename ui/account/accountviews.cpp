/*
 * Factory functions that return AccountTab and UserMenu behind plain QWidget pointers.
 */
#include "accountviews.h"

#include "accounttab.h"
#include "usermenu.h"

QWidget *createAccountTab(const AccountViewsContext &context, QWidget *parent)
{
    return new AccountTab(context, parent);
}

QWidget *createUserMenu(const AccountViewsContext &context, QWidget *parent)
{
    return new UserMenu(context, parent);
}
