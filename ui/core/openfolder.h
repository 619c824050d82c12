#pragma once

#include <QCoro/QCoroTask>
#include <QString>

class EngineService;
class I18n;
class ToastService;

// Shows a generated file in its folder. The engine opens the folder (it runs where the file
// is); where nothing can (no file manager), the user is told where the file is and can copy
// its path.
QCoro::Task<> openFolderOrSay(EngineService &engine, ToastService &toasts, I18n &i18n,
                              QString path);
