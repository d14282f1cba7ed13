#pragma once
// The window's hand-over of calls from worker threads to the UI thread, installed
// while the window runs: the UI thread is the thread of the window's application
// object, and a call waits in that object's queue of posted calls, which the window's
// event pump serves, also while the window waits for a worker at its close.

#include "engine/uThreads.h"

class QCoreApplication;

class TWindowUiThreadHandOver : public IUiThreadHandOver {
public:
    // aApplication must outlive the hand-over's installation.
    explicit TWindowUiThreadHandOver(QCoreApplication& aApplication) : FApplication(aApplication) {}
    bool IsUiThread() override;
    void RunOnUiThread(const std::function<void()>& aCall) override;

private:
    QCoreApplication& FApplication;
};

// Installs the window's hand-over for aApplication while it lives; the Qt Core one
// serves again afterwards.
class TWindowUiThreadScope {
public:
    explicit TWindowUiThreadScope(QCoreApplication& aApplication);
    ~TWindowUiThreadScope();
    TWindowUiThreadScope(const TWindowUiThreadScope&) = delete;
    TWindowUiThreadScope& operator=(const TWindowUiThreadScope&) = delete;
};
