#pragma once
// The progress display: a label "Fortschritt: <value>/<maximum>" and, where one is
// bound, a progress bar. Calls from other threads run on the UI thread; the caller
// waits until the display shows the value.

#include "engine/uEventPump.h"
#include "engine/uInterfaces.h"

#include <QPointer>

class QLabel;
class QProgressBar;
class TContainer;

class TShowProgress : public IShowProgress {
public:
    // Shows the value; then lets the application process its pending events, so that
    // the window repaints and stays responsive during a long run.
    void Actualize(int aValue) override;
    void Hide() override;
    // Binds the label and the bar; aApplication is not used. A control not given
    // clears its binding, and a control bound before is destroyed.
    void Init(QObject* aApplication, QObject* aLabelProgress, QObject* aProgressBar) override;
    void Reset(int aMaxValue) override;

    // Injected.
    std::shared_ptr<IEventPump> FEventPump;

private:
    QPointer<QLabel> FLabelProgress;
    // The maximum as the label shows it; empty until the first Reset.
    QString FMaxValue;
    QPointer<QProgressBar> FProgressBar;
};

void Register_uShowProgress(TContainer& aContainer);
