// The user-interface thread's queue: posted messages, messages sent from other threads and
// calls that a worker asks to run there. Posting is safe from any thread; a sender waits
// until its item has run (or until the window is gone).
#pragma once

#include <exception>
#include <functional>
#include <string>
#include <vector>

#include "platform/ui/Types.h"

namespace ui {

class WindowImplBase;

// The user-interface thread is the one that called SetHost (or the first one that
// creates a window).
[[nodiscard]] bool IsUiThread();

// Runs fn on the user-interface thread and waits for it; inline when already there.
// False (fn not run) when no user-interface loop can ever run it again. What fn throws
// is thrown again here, on the caller's thread.
bool InvokeOnUi(const std::function<void()>& fn);

// Queue work for the window (a message) and wake the host. False for a window that no
// longer exists.
bool PostMessage(WindowImplBase* window, UINT msg, WPARAM wParam = 0, LPARAM lParam = 0);
// Calls the window's message handling: directly on the user-interface thread, else queued
// and waited for. 0 when the window no longer exists.
LRESULT SendMessage(WindowImplBase* window, UINT msg, WPARAM wParam = 0, LPARAM lParam = 0);

// Ends the innermost running message loop.
void PostQuitMessage(int exitCode);

namespace dispatch {

// For hosts: run everything queued now (user-interface thread only). Returns how many
// items ran. An item that throws still releases its sender, which gets the exception; a
// posted message that throws is reported and the queue goes on.
int RunPending();
[[nodiscard]] bool HasPending();
// The exit code of the last PostQuitMessage, if one is waiting to end a loop.
[[nodiscard]] bool TakeQuit(int* exitCode);
// Makes the calling thread the user-interface thread.
void BindUiThread();
// Where exceptions stopped at the kit's boundary are reported (stderr until one is set).
void SetExceptionReporter(std::function<void(const std::string&)> reporter);
void ReportException(const char* where, const std::exception_ptr& error) noexcept;
// Called when the user-interface side shuts down: every waiting sender returns.
void Shutdown();
// Runs fn on the user-interface thread on behalf of window and waits; false (fn not run)
// when the window is gone or goes before its turn.
bool InvokeFor(WindowImplBase* window, const std::function<void()>& fn);
// The live-window registry that PostMessage, SendMessage and IsWindow consult.
void AddWindow(WindowImplBase* window);
void RemoveWindow(WindowImplBase* window);
[[nodiscard]] bool IsLive(WindowImplBase* window);
// Every live window, in creation order (user-interface thread).
[[nodiscard]] std::vector<WindowImplBase*> LiveWindows();

}  // namespace dispatch
}  // namespace ui
