#include "platform/ui/Dispatcher.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/ui/Host.h"
#include "platform/ui/Window.h"

namespace ui {
namespace {

// A sender's rendezvous: the item is finished (run or dropped) when done is set.
struct Waiter {
    bool done = false;
    bool ran = false;
    LRESULT result = 0;
    std::exception_ptr error;  // what the item threw, raised again in the sender
};

struct Item {
    enum Kind { kPost, kSend, kInvoke } kind = kPost;
    WindowImplBase* window = nullptr;  // null for an invoke bound to no window
    UINT msg = 0;
    WPARAM wParam = 0;
    LPARAM lParam = 0;
    // Points at the caller's function without copying it; the caller stays blocked until the item
    // is finished, so the function outlives it.
    const std::function<void()>* fn = nullptr;
    Waiter* waiter = nullptr;
};

struct State {
    std::mutex mutex;
    std::condition_variable finished;
    std::deque<Item> queue;
    std::vector<WindowImplBase*> live;
    std::thread::id uiThread;
    bool bound = false;
    bool shutdown = false;
    bool quit = false;
    int quitCode = 0;
    std::function<void(const std::string&)> reporter;
};

State& S() {
    static State state;
    return state;
}

// Guarded by State::mutex, so that a host is never woken while it is being destroyed.
IHost* g_host = nullptr;

// Lock held.
void WakeHostLocked() {
    if (g_host) {
        g_host->Wake();
    }
}

bool LiveLocked(State& s, WindowImplBase* w) {
    return std::find(s.live.begin(), s.live.end(), w) != s.live.end();
}

// Queues an item and waits until the user-interface thread has finished with it.
bool QueueAndWait(Item item, LRESULT* result) {
    State& s = S();
    Waiter waiter;
    item.waiter = &waiter;
    {
        std::unique_lock lock(s.mutex);
        if (s.shutdown || (item.window && !LiveLocked(s, item.window))) {
            return false;
        }
        s.queue.push_back(item);
        WakeHostLocked();
    }
    std::unique_lock lock(s.mutex);
    s.finished.wait(lock, [&] { return waiter.done; });
    if (waiter.error) {
        lock.unlock();
        std::rethrow_exception(waiter.error);
    }
    if (result) {
        *result = waiter.result;
    }
    return waiter.ran;
}

// Finishes the waiting items that match pred without running them (lock held).
template <class Pred>
void DropLocked(State& s, Pred pred) {
    bool any = false;
    for (auto it = s.queue.begin(); it != s.queue.end();) {
        if (pred(*it)) {
            if (it->waiter) {
                it->waiter->done = true;
            }
            it = s.queue.erase(it);
            any = true;
        } else {
            ++it;
        }
    }
    if (any) {
        s.finished.notify_all();
    }
}

}  // namespace

bool IsUiThread() {
    State& s = S();
    std::lock_guard lock(s.mutex);
    // Until a thread is bound, every caller counts as the user-interface thread, so early calls
    // run inline instead of waiting for a loop.
    return !s.bound || s.uiThread == std::this_thread::get_id();
}

bool InvokeOnUi(const std::function<void()>& fn) {
    if (IsUiThread()) {
        fn();
        return true;
    }
    Item item;
    item.kind = Item::kInvoke;
    item.fn = &fn;
    return QueueAndWait(item, nullptr);
}

bool PostMessage(WindowImplBase* window, UINT msg, WPARAM wParam, LPARAM lParam) {
    State& s = S();
    {
        std::lock_guard lock(s.mutex);
        if (!window || !LiveLocked(s, window)) {
            return false;
        }
        s.queue.push_back(Item{Item::kPost, window, msg, wParam, lParam, nullptr, nullptr});
        WakeHostLocked();
    }
    return true;
}

LRESULT SendMessage(WindowImplBase* window, UINT msg, WPARAM wParam, LPARAM lParam) {
    if (!window || !dispatch::IsLive(window)) {
        return 0;
    }
    if (IsUiThread()) {
        return window->HandleMessage(msg, wParam, lParam);
    }
    LRESULT result = 0;
    // If the window is removed while this waits, the waiter still holds its initial result and the
    // call returns 0.
    QueueAndWait(Item{Item::kSend, window, msg, wParam, lParam, nullptr, nullptr}, &result);
    return result;
}

void PostQuitMessage(int exitCode) {
    State& s = S();
    {
        std::lock_guard lock(s.mutex);
        // A second request before TakeQuit replaces the first one's exit code.
        s.quit = true;
        s.quitCode = exitCode;
        WakeHostLocked();
    }
}

void SetHost(IHost* host) {
    {
        std::lock_guard lock(S().mutex);
        g_host = host;
    }
    // Done after the lock is released, because BindUiThread takes the same non-recursive mutex. A
    // null host leaves the earlier binding in place.
    if (host) {
        dispatch::BindUiThread();
    }
}

IHost* GetHost() {
    std::lock_guard lock(S().mutex);
    return g_host;
}

namespace dispatch {

int RunPending() {
    State& s = S();
    int count = 0;
    for (;;) {
        Item item;
        {
            std::lock_guard lock(s.mutex);
            if (s.queue.empty()) {
                return count;
            }
            item = s.queue.front();
            s.queue.pop_front();
            if (item.window && !LiveLocked(s, item.window)) {
                if (item.waiter) {
                    item.waiter->done = true;
                    s.finished.notify_all();
                }
                continue;
            }
        }
        ++count;
        LRESULT result = 0;
        std::exception_ptr error;
        try {
            if (item.kind == Item::kInvoke) {
                (*item.fn)();
            } else {
                result = item.window->HandleMessage(item.msg, item.wParam, item.lParam);
            }
        } catch (...) {
            error = std::current_exception();
        }
        if (item.waiter) {
            // The sender gets the exception on its own thread, and is released either way.
            std::lock_guard lock(s.mutex);
            item.waiter->result = result;
            item.waiter->ran = !error;
            item.waiter->error = error;
            item.waiter->done = true;
            s.finished.notify_all();
        } else if (error) {
            ReportException("posted message", error);
        }
    }
}

void SetExceptionReporter(std::function<void(const std::string&)> reporter) {
    std::lock_guard lock(S().mutex);
    S().reporter = std::move(reporter);
}

void ReportException(const char* where, const std::exception_ptr& error) noexcept {
    std::string text = std::string(where) + ": ";
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        text += e.what();
    } catch (...) {
        text += "unknown exception";
    }
    try {
        std::function<void(const std::string&)> reporter;
        {
            std::lock_guard lock(S().mutex);
            reporter = S().reporter;
        }
        if (reporter) {
            reporter(text);
        } else {
            std::fprintf(stderr, "%s\n", text.c_str());
        }
    } catch (...) {
    }
}

bool HasPending() {
    State& s = S();
    std::lock_guard lock(s.mutex);
    return !s.queue.empty() || s.quit;
}

bool TakeQuit(int* exitCode) {
    State& s = S();
    std::lock_guard lock(s.mutex);
    if (!s.quit) {
        return false;
    }
    s.quit = false;
    if (exitCode) {
        *exitCode = s.quitCode;
    }
    return true;
}

void BindUiThread() {
    State& s = S();
    std::lock_guard lock(s.mutex);
    s.uiThread = std::this_thread::get_id();
    s.bound = true;
    s.shutdown = false;
    s.quit = false;
}

void Shutdown() {
    State& s = S();
    std::lock_guard lock(s.mutex);
    s.shutdown = true;
    // Posted messages are discarded too, not just the items with a waiting sender.
    DropLocked(s, [](const Item&) { return true; });
}

bool InvokeFor(WindowImplBase* window, const std::function<void()>& fn) {
    if (IsUiThread()) {
        if (window && !IsLive(window)) {
            return false;
        }
        fn();
        return true;
    }
    Item item;
    item.kind = Item::kInvoke;
    item.window = window;
    item.fn = &fn;
    return QueueAndWait(item, nullptr);
}

void AddWindow(WindowImplBase* window) {
    State& s = S();
    std::lock_guard lock(s.mutex);
    if (!LiveLocked(s, window)) {
        s.live.push_back(window);
    }
}

void RemoveWindow(WindowImplBase* window) {
    State& s = S();
    std::lock_guard lock(s.mutex);
    s.live.erase(std::remove(s.live.begin(), s.live.end(), window), s.live.end());
    DropLocked(s, [window](const Item& item) { return item.window == window; });
}

bool IsLive(WindowImplBase* window) {
    State& s = S();
    std::lock_guard lock(s.mutex);
    return window && LiveLocked(s, window);
}

std::vector<WindowImplBase*> LiveWindows() {
    State& s = S();
    std::lock_guard lock(s.mutex);
    // Returns a copy, so the caller can walk it while windows are added or removed.
    return s.live;
}

}  // namespace dispatch
}  // namespace ui
