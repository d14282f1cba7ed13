#pragma once
// Calls from a worker thread into widgets are handed to the UI thread and wait
// there, in order. On the UI thread (or without an application object) the call
// runs at once.

#include <functional>

void RunOnUiThread(const std::function<void()>& aCall);
bool IsUiThread();
