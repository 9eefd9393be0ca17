// Placeholders for the silent installation and the banner carousel, which their own
// source files replace: each does the least its callers need.
#include "Window/DuiFrameWnd.h"
#include "Window/WindowLog.h"

bool CDuiFrameWnd::ShowBanner(int, ui::Control*) {
    return false;
}

ui::LRESULT CDuiFrameWnd::HandleCustomMessage(ui::UINT msg, ui::WPARAM wParam, ui::LPARAM lParam,
                                              bool& handled) {
    if (msg != ui::WM_TIMER) {
        return WindowImplBase::HandleCustomMessage(msg, wParam, lParam, handled);
    }
    if (wParam == kTimer_CarouselReady && CarouselReady) {
        KillTimer(kTimer_CarouselReady);
    }
    handled = true;
    return 0;
}

// No list is fetched: the carousel is ready at once and the skin's default banner stays.
void CarouselThread(CDuiFrameWnd* window) {
    window->CarouselReady.exchange(true);
}
