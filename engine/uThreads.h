#pragma once
// Calls from a worker thread into widgets are handed to the UI thread and wait
// there, in order. On the UI thread (or without an application object) the call
// runs at once. An error that the call throws reaches the caller.
//
// The engine hands its calls over through the hand-over installed for the whole
// program: the window layer installs the window's; without one (a batch run without
// a display, the engine's tests) the Qt Core hand-over serves. Either way a call
// waits in the application object's queue of posted calls, which the event pump also
// serves while the UI thread waits for a worker, so that a close in progress never
// leaves a worker waiting for good.

#include <functional>
#include <memory>

class QObject;

void RunOnUiThread(const std::function<void()>& aCall);
bool IsUiThread();

class IUiThreadHandOver {
public:
    virtual ~IUiThreadHandOver() = default;
    virtual bool IsUiThread() = 0;
    // Runs aCall on the UI thread; from another thread it waits until aCall has run.
    virtual void RunOnUiThread(const std::function<void()>& aCall) = 0;
};

// The hand-over of a Qt Core program: the UI thread is the thread of the application
// object, and every thread is while there is none.
class TCoreUiThreadHandOver : public IUiThreadHandOver {
public:
    bool IsUiThread() override;
    void RunOnUiThread(const std::function<void()>& aCall) override;
};

// Runs aCall on the thread of aReceiver, from another thread, and waits until it has
// run there: it is posted behind the calls posted before it. An error that aCall
// throws is thrown again here.
void RunAndWait(QObject& aReceiver, const std::function<void()>& aCall);

std::shared_ptr<IUiThreadHandOver> UiThreadHandOver();
// Installs the hand-over for the whole program; an empty pointer restores the Qt Core one.
void SetUiThreadHandOver(std::shared_ptr<IUiThreadHandOver> aHandOver);
