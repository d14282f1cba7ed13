#pragma once
// German date and time texts and the centred message dialog.

#include "engine/uInterfaces.h"

class TContainer;

class TUtilities : public IUtilities {
public:
    // "dd.mm.yyyy hh:nn:ss", independent of the user's settings; milliseconds are cut off.
    QString ConvertDateTimeToString(const TDateTime& aDateTime) override;
    bool ConvertStringToDate(const QString& aInputString, TDateTime& aDateTime) override;
    bool ConvertStringToDateTime(const QString& aInputString, TDateTime& aDateTime) override;
    int MessageDlgPosCenter(const QString& Msg, TMsgDlgType DlgType, TMsgDlgButtons Buttons, QObject* ParentForm,
                            int HelpCtx, const QString& HelpFileName) override;
};

void Register_uUtilities(TContainer& aContainer);
