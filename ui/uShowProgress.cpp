#include "ui/uShowProgress.h"

#include "platform/uContainer.h"
#include "platform/uThreads.h"

#include <QLabel>
#include <QProgressBar>

#include <algorithm>

namespace {
const QString cProgressPrefix = QStringLiteral("Fortschritt: ");
} // namespace

void TShowProgress::Actualize(int aValue)
{
    // Pending messages are processed for a caller that keeps the UI thread busy (the
    // update run). A worker's report needs none, as the UI thread serves its events
    // meanwhile; handling input inside the report could close the window, which then
    // waits for the very worker that waits for the report.
    const bool processMessages = IsUiThread();
    RunOnUiThread([&] {
        if (FProgressBar) {
            // The bar keeps its position inside its range, as the label may count past it.
            FProgressBar->setValue(std::clamp(aValue, FProgressBar->minimum(), FProgressBar->maximum()));
        }
        if (FLabelProgress)
            FLabelProgress->setText(cProgressPrefix + QString::number(aValue) + u'/' + FMaxValue);
        if (processMessages && (FLabelProgress || FProgressBar) && FEventPump)
            FEventPump->ProcessMessages();
    });
}

void TShowProgress::Hide()
{
    RunOnUiThread([&] {
        if (FProgressBar)
            FProgressBar->hide();
        if (FLabelProgress)
            FLabelProgress->hide();
    });
}

void TShowProgress::Init(QObject* /*aApplication*/, QObject* aLabelProgress, QObject* aProgressBar)
{
    RunOnUiThread([&] {
        if (auto* bar = qobject_cast<QProgressBar*>(aProgressBar)) {
            FProgressBar = bar;
            FProgressBar->setRange(0, 0);
            FProgressBar->setValue(0);
        } else {
            delete FProgressBar.data();
            FProgressBar = nullptr;
        }
        if (auto* label = qobject_cast<QLabel*>(aLabelProgress)) {
            FLabelProgress = label;
            FLabelProgress->setText(cProgressPrefix + QStringLiteral("0/") + FMaxValue);
        } else {
            delete FLabelProgress.data();
            FLabelProgress = nullptr;
        }
    });
}

void TShowProgress::Reset(int aMaxValue)
{
    RunOnUiThread([&] {
        FMaxValue = QString::number(aMaxValue);
        if (FProgressBar) {
            FProgressBar->setRange(0, std::max(aMaxValue, 0));
            FProgressBar->setValue(0);
            FProgressBar->show();
            FProgressBar->repaint();
        }
        if (FLabelProgress) {
            FLabelProgress->setText(cProgressPrefix + QStringLiteral("0/") + FMaxValue);
            FLabelProgress->show();
            FLabelProgress->repaint();
        }
    });
}

void Register_uShowProgress(TContainer& aContainer)
{
    aContainer.RegisterType<TShowProgress>().Implements<IShowProgress>().AsSingleton().Inject(
        &TShowProgress::FEventPump);
}
