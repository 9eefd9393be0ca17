#include "platform/ui/gtk/GtkHost.h"

#include <gtk/gtk.h>

#include <atomic>
#include <cwctype>
#include <string>

#include "platform/os/Utf8.h"
#include "platform/ui/Dispatcher.h"

namespace ui::gtk {
namespace {

// True while a RunQueued callback is waiting in the main context. Atomic because Wake may be
// called from a worker thread.
std::atomic<bool> g_idleScheduled{false};

gboolean RunQueued(gpointer) {
    // Cleared before the queue is run, so a Wake that arrives during RunPending schedules another
    // callback. Cleared afterwards, that wake would be swallowed and its work left waiting.
    g_idleScheduled.store(false);
    dispatch::RunPending();
    return G_SOURCE_REMOVE;
}

std::string U8(std::wstring_view text) {
    return utf8::Encode(text);
}

// Maps a GDK key to a virtual key code, or to 0 when there is none, which makes OnKey skip the
// key-down call.
WPARAM ToVirtualKey(guint keyval) {
    switch (keyval) {
        case GDK_KEY_Escape:
            return VK_ESCAPE;
        case GDK_KEY_Return:
        case GDK_KEY_KP_Enter:
            return VK_RETURN;
        case GDK_KEY_Tab:
        case GDK_KEY_ISO_Left_Tab:
            return VK_TAB;
        case GDK_KEY_BackSpace:
            return VK_BACK;
        case GDK_KEY_Delete:
            return VK_DELETE;
        case GDK_KEY_Left:
            return VK_LEFT;
        case GDK_KEY_Right:
            return VK_RIGHT;
        case GDK_KEY_Home:
            return VK_HOME;
        case GDK_KEY_End:
            return VK_END;
        case GDK_KEY_space:
            return VK_SPACE;
        case GDK_KEY_F4:
            return VK_F4;
        default:
            break;
    }
    // Upper-casing makes the code independent of Shift: both "a" and "A" give 65, while "!" (0x21)
    // lies below "0" and gives 0.
    guint32 ch = gdk_keyval_to_unicode(gdk_keyval_to_upper(keyval));
    return (ch >= '0' && ch <= 'Z') ? ch : 0;
}

// Sets the direction on every widget of an existing tree, since an explicit direction on a parent
// is not inherited by its children. gtk_container_forall also visits internal children, such as a
// dialog's button area.
void SetDirectionDeep(GtkWidget* widget, GtkTextDirection dir) {
    gtk_widget_set_direction(widget, dir);
    if (GTK_IS_CONTAINER(widget)) {
        gtk_container_forall(
            GTK_CONTAINER(widget),
            [](GtkWidget* child, gpointer d) {
                SetDirectionDeep(child, static_cast<GtkTextDirection>(GPOINTER_TO_INT(d)));
            },
            GINT_TO_POINTER(dir));
    }
}

// One undecorated toplevel holding a single drawing area. With no frame, client size and window
// size are the same, and size_ serves for both. The sink is held by reference and must outlive
// this object.
class GtkNativeWindow : public INativeWindow {
public:
    GtkNativeWindow(IWindowSink& sink, const WindowParams& params)
        : sink_(sink), size_(params.clientSize) {
        window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        // Takes a reference of our own besides GTK's, so window_ remains a valid pointer until the
        // destructor releases it.
        g_object_ref_sink(window_);
        gtk_window_set_decorated(GTK_WINDOW(window_), FALSE);
        gtk_window_set_resizable(GTK_WINDOW(window_), FALSE);
        gtk_window_set_title(GTK_WINDOW(window_), U8(params.title).c_str());
        area_ = gtk_drawing_area_new();
        gtk_widget_set_size_request(area_, size_.cx, size_.cy);
        // A drawing area does not receive pointer events by default; without this mask the motion,
        // leave and button signals below would not arrive.
        gtk_widget_add_events(area_, GDK_POINTER_MOTION_MASK | GDK_BUTTON_PRESS_MASK |
                                         GDK_BUTTON_RELEASE_MASK | GDK_LEAVE_NOTIFY_MASK);
        gtk_container_add(GTK_CONTAINER(window_), area_);
        g_signal_connect(area_, "draw", G_CALLBACK(OnDraw), this);
        g_signal_connect(area_, "motion-notify-event", G_CALLBACK(OnMotion), this);
        g_signal_connect(area_, "leave-notify-event", G_CALLBACK(OnLeave), this);
        g_signal_connect(area_, "button-press-event", G_CALLBACK(OnPress), this);
        g_signal_connect(area_, "button-release-event", G_CALLBACK(OnRelease), this);
        g_signal_connect(window_, "key-press-event", G_CALLBACK(OnKey), this);
        g_signal_connect(window_, "delete-event", G_CALLBACK(OnDelete), this);
        g_signal_connect(window_, "window-state-event", G_CALLBACK(OnState), this);
        g_signal_connect(window_, "focus-in-event", G_CALLBACK(OnFocusIn), this);
        g_signal_connect(window_, "focus-out-event", G_CALLBACK(OnFocusOut), this);
        // Show acts on the toplevel alone, so the child has to be made visible here.
        gtk_widget_show(area_);
    }

    ~GtkNativeWindow() override {
        // Handlers go first: destroying the window can emit signals such as focus-out, which would
        // otherwise call into a sink that may itself be going away.
        g_signal_handlers_disconnect_by_data(area_, this);
        g_signal_handlers_disconnect_by_data(window_, this);
        gtk_widget_destroy(window_);
        g_object_unref(window_);
    }

    GtkWindow* Gtk() const { return GTK_WINDOW(window_); }

    void Show(bool show) override {
        if (show) {
            gtk_widget_show(window_);
        } else {
            gtk_widget_hide(window_);
        }
    }
    bool IsShown() const override { return gtk_widget_get_visible(window_); }
    void Minimize() override {
        // Set at once so that IsMinimized answers correctly straight away; the window manager's
        // reply comes later, through OnState.
        minimized_ = true;
        gtk_window_iconify(Gtk());
    }
    void Restore() override {
        minimized_ = false;
        gtk_window_deiconify(Gtk());
    }
    bool IsMinimized() const override { return minimized_; }
    void BringToFront() override {
        gtk_window_deiconify(Gtk());
        gtk_window_present_with_time(Gtk(), GDK_CURRENT_TIME);
    }
    void SetTitle(std::wstring_view title) override {
        gtk_window_set_title(Gtk(), U8(title).c_str());
    }
    void SetIcon(std::span<const std::uint8_t> png) override {
        if (png.empty()) {
            return;
        }
        GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
        if (gdk_pixbuf_loader_write(loader, png.data(), png.size(), nullptr) &&
            gdk_pixbuf_loader_close(loader, nullptr)) {
            if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader)) {
                gtk_window_set_icon(Gtk(), pixbuf);
            }
        } else {
            gdk_pixbuf_loader_close(loader, nullptr);
        }
        g_object_unref(loader);
    }
    void ResizeClient(Size size) override {
        size_ = size;
        // A non-resizable window takes its size from its content's request, so this is what really
        // changes it. gtk_window_resize accepts positive sizes only, hence the clamp: {0, 40} is
        // passed on as 1 by 40.
        gtk_widget_set_size_request(area_, size.cx, size.cy);
        gtk_window_resize(Gtk(), std::max(1, size.cx), std::max(1, size.cy));
    }
    void MoveTo(Point p) override { gtk_window_move(Gtk(), p.x, p.y); }
    Rect GetScreenRect() const override {
        int x = 0, y = 0;
        gtk_window_get_position(Gtk(), &x, &y);
        // The extent comes from the last requested size, not from GTK, which applies a resize
        // later. Centring right after ResizeClient thus uses the new size.
        return {x, y, x + size_.cx, y + size_.cy};
    }
    // Tries the window's own monitor, then the primary one, then the first, and finally a fixed
    // rectangle. A window not yet realized has no GdkWindow, and some displays report no primary
    // monitor.
    Rect GetWorkArea() const override {
        GdkDisplay* display = gtk_widget_get_display(window_);
        GdkMonitor* monitor = nullptr;
        if (GdkWindow* gw = gtk_widget_get_window(window_)) {
            monitor = gdk_display_get_monitor_at_window(display, gw);
        }
        if (!monitor) {
            monitor = gdk_display_get_primary_monitor(display);
        }
        if (!monitor) {
            monitor = gdk_display_get_monitor(display, 0);
        }
        if (!monitor) {
            return {0, 0, 1280, 800};
        }
        GdkRectangle r;
        gdk_monitor_get_workarea(monitor, &r);
        // Converts origin and size to edges: x 1920 with width 1280 gives left 1920 and right
        // 3200.
        return {r.x, r.y, r.x + r.width, r.y + r.height};
    }
    void Invalidate(const Rect& rc) override {
        gtk_widget_queue_draw_area(area_, rc.left, rc.top, rc.Width(), rc.Height());
    }
    // Hands the move to the window manager, which needs the root position and time of the button
    // press. Those come from the last OnPress, so the client point passed in is not used.
    void BeginMoveDrag(Point) override {
        gtk_window_begin_move_drag(Gtk(), 1, static_cast<int>(pressRootX_),
                                   static_cast<int>(pressRootY_), pressTime_);
    }

private:
    static gboolean OnDraw(GtkWidget*, cairo_t* cr, gpointer self) {
        double x1, y1, x2, y2;
        cairo_clip_extents(cr, &x1, &y1, &x2, &y2);
        auto* w = static_cast<GtkNativeWindow*>(self);
        // Rounds the clip outwards to whole pixels so that no partly covered edge is missed: a
        // right edge of 10.2 becomes 11, while exactly 10.0 stays 10.
        w->sink_.OnPaint(cr, {static_cast<int>(x1), static_cast<int>(y1),
                              static_cast<int>(x2 + 0.999), static_cast<int>(y2 + 0.999)});
        return TRUE;
    }
    static gboolean OnMotion(GtkWidget*, GdkEventMotion* e, gpointer self) {
        static_cast<GtkNativeWindow*>(self)->sink_.OnMouseMove(
            {static_cast<int>(e->x), static_cast<int>(e->y)});
        return TRUE;
    }
    static gboolean OnLeave(GtkWidget*, GdkEventCrossing*, gpointer self) {
        static_cast<GtkNativeWindow*>(self)->sink_.OnMouseLeave();
        return FALSE;
    }
    static gboolean OnPress(GtkWidget*, GdkEventButton* e, gpointer self) {
        // GDK reports a double click as ordinary presses plus an extra GDK_2BUTTON_PRESS. Dropping
        // the extra event gives the sink one button-down per physical press.
        if (e->button != 1 || e->type != GDK_BUTTON_PRESS) {
            return TRUE;
        }
        auto* w = static_cast<GtkNativeWindow*>(self);
        // Stored before the sink is called, because its button-down handling may start
        // BeginMoveDrag immediately.
        w->pressRootX_ = e->x_root;
        w->pressRootY_ = e->y_root;
        w->pressTime_ = e->time;
        w->sink_.OnButtonDown({static_cast<int>(e->x), static_cast<int>(e->y)});
        return TRUE;
    }
    static gboolean OnRelease(GtkWidget*, GdkEventButton* e, gpointer self) {
        if (e->button == 1) {
            static_cast<GtkNativeWindow*>(self)->sink_.OnButtonUp(
                {static_cast<int>(e->x), static_cast<int>(e->y)});
        }
        return TRUE;
    }
    // One event can produce two calls: "a" gives OnKeyDown with 65, then OnChar with "a".
    // Returning TRUE keeps GTK's own key handling, such as focus movement, from running as well.
    static gboolean OnKey(GtkWidget*, GdkEventKey* e, gpointer self) {
        auto* w = static_cast<GtkNativeWindow*>(self);
        bool alt = e->state & GDK_MOD1_MASK;
        if (WPARAM vk = ToVirtualKey(e->keyval)) {
            w->sink_.OnKeyDown(vk, alt);
        }
        guint32 ch = gdk_keyval_to_unicode(e->keyval);
        // Control characters are left out, so Escape (0x1B) arrives only as a key-down. With
        // Control or Alt held the key is a shortcut and must not type text.
        if (ch >= 0x20 && ch != 0x7F && !(e->state & (GDK_CONTROL_MASK | GDK_MOD1_MASK))) {
            w->sink_.OnChar(ch);
        }
        return TRUE;
    }
    static gboolean OnDelete(GtkWidget*, GdkEvent*, gpointer self) {
        static_cast<GtkNativeWindow*>(self)->sink_.OnCloseRequest();
        // TRUE stops GTK from destroying the window by default; whether it closes is left to the
        // sink.
        return TRUE;
    }
    static gboolean OnState(GtkWidget*, GdkEventWindowState* e, gpointer self) {
        auto* w = static_cast<GtkNativeWindow*>(self);
        // Other state changes, such as focus or maximizing, also raise this event and must leave
        // the flag alone.
        if (e->changed_mask & GDK_WINDOW_STATE_ICONIFIED) {
            w->minimized_ = e->new_window_state & GDK_WINDOW_STATE_ICONIFIED;
        }
        return FALSE;
    }
    static gboolean OnFocusIn(GtkWidget*, GdkEventFocus*, gpointer self) {
        static_cast<GtkNativeWindow*>(self)->sink_.OnActivate(true);
        return FALSE;
    }
    static gboolean OnFocusOut(GtkWidget*, GdkEventFocus*, gpointer self) {
        static_cast<GtkNativeWindow*>(self)->sink_.OnActivate(false);
        return FALSE;
    }

    IWindowSink& sink_;
    GtkWidget* window_ = nullptr;
    GtkWidget* area_ = nullptr;
    Size size_;
    bool minimized_ = false;
    double pressRootX_ = 0, pressRootY_ = 0;
    // GDK_CURRENT_TIME stands in until the first press has been recorded.
    guint32 pressTime_ = GDK_CURRENT_TIME;
};

// Takes the captions from GTK's own translation catalogue, so they follow the user's language. The
// underscore marks the mnemonic letter; an untranslated caption comes back unchanged.
const char* Label(int id) {
    switch (id) {
        case IDOK:
            return g_dgettext("gtk30", "_OK");
        case IDCANCEL:
            return g_dgettext("gtk30", "_Cancel");
        case IDYES:
            return g_dgettext("gtk30", "_Yes");
        case IDNO:
            return g_dgettext("gtk30", "_No");
        case IDABORT:
            return g_dgettext("gtk30", "_Abort");
        case IDRETRY:
            return g_dgettext("gtk30", "_Retry");
        case IDIGNORE:
            return g_dgettext("gtk30", "_Ignore");
        default:
            return "?";
    }
}

// GTK's form of a button's label: underscores doubled, one before the access key's letter,
// or the letter added in brackets when the words lack it (as CJK labels do).
std::string MnemonicLabel(const MessageBoxButton& button) {
    std::wstring out;
    bool placed = button.accessKey == 0;
    for (wchar_t c : button.label) {
        if (!placed && std::towupper(c) == std::towupper(button.accessKey)) {
            out += L'_';
            placed = true;
        }
        if (c == L'_') {
            out += L'_';
        }
        out += c;
    }
    if (!placed) {
        out += L"(_";
        out += button.accessKey;
        out += L')';
    }
    return U8(out);
}

}  // namespace

// GLib holds the raw address of this record as callback data, so it must not move. The map
// therefore owns it through a unique_ptr.
struct GtkHost::TimerRec {
    guint source = 0;
    std::function<void()> fire;
};

GtkHost::GtkHost(bool rightToLeft) {
    // gtk_init_check reports a missing display as false, where gtk_init would end the process. The
    // direction call below depends on this result.
    ready_ = gtk_init_check(nullptr, nullptr);
    if (rightToLeft) {
        SetRightToLeft(true);
    }
    SetHost(this);
}

void GtkHost::SetRightToLeft(bool rightToLeft) {
    if (ready_) {
        gtk_widget_set_default_direction(rightToLeft ? GTK_TEXT_DIR_RTL : GTK_TEXT_DIR_LTR);
    }
}

GtkHost::~GtkHost() {
    // Another host may have been registered since; only our own registration is withdrawn.
    if (GetHost() == this) {
        SetHost(nullptr);
    }
    for (auto& [handle, rec] : timers_) {
        // Each source points at its record, so the sources are removed before the map frees the
        // records.
        g_source_remove(rec->source);
    }
    timers_.clear();
    dispatch::Shutdown();
}

std::unique_ptr<INativeWindow> GtkHost::CreateNativeWindow(IWindowSink& sink,
                                                           const WindowParams& params) {
    if (!ready_) {
        return nullptr;
    }
    return std::make_unique<GtkNativeWindow>(sink, params);
}

void GtkHost::Wake() {
    // Only the caller that flips the flag from false to true adds a callback, so many wakes before
    // the next run cost one. GLib allows adding it from any thread, and default priority keeps it
    // from waiting behind redraws as an ordinary idle would.
    if (!g_idleScheduled.exchange(true)) {
        g_idle_add_full(G_PRIORITY_DEFAULT, RunQueued, nullptr, nullptr);
    }
}

void GtkHost::RunLoop(const std::function<bool()>& stop) {
    dispatch::RunPending();
    // stop is tested only between iterations, and an iteration blocks until something happens. A
    // condition changed without an event needs a Wake to be noticed.
    while (!stop()) {
        g_main_context_iteration(nullptr, TRUE);
    }
}

int GtkHost::MessageBox(const MessageBoxRequest& request) {
    if (!ready_) {
        return IDCANCEL;
    }
    unsigned icon = request.flags & MB_ICONMASK;
    GtkMessageType type = GTK_MESSAGE_OTHER;
    if (icon == MB_ICONQUESTION) {
        type = GTK_MESSAGE_QUESTION;
    } else if (icon == MB_ICONWARNING) {
        type = GTK_MESSAGE_WARNING;
    } else if (icon == MB_ICONERROR) {
        type = GTK_MESSAGE_ERROR;
    } else if (icon == MB_ICONINFORMATION) {
        type = GTK_MESSAGE_INFO;
    }
    GtkWindow* owner =
        request.owner ? static_cast<GtkNativeWindow*>(request.owner)->Gtk() : nullptr;
    GtkWidget* dialog = gtk_message_dialog_new(owner, GTK_DIALOG_MODAL, type, GTK_BUTTONS_NONE,
                                               "%s", U8(request.text).c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), U8(request.caption).c_str());

    std::vector<int> buttons;
    int onEscape = 0;  // 0: Escape and the close button do not answer
    switch (request.flags & MB_TYPEMASK) {
        case MB_OKCANCEL:
            buttons = {IDOK, IDCANCEL};
            onEscape = IDCANCEL;
            break;
        case MB_ABORTRETRYIGNORE:
            buttons = {IDABORT, IDRETRY, IDIGNORE};
            break;
        case MB_YESNOCANCEL:
            buttons = {IDYES, IDNO, IDCANCEL};
            onEscape = IDCANCEL;
            break;
        case MB_YESNO:
            buttons = {IDYES, IDNO};
            break;
        case MB_RETRYCANCEL:
            buttons = {IDRETRY, IDCANCEL};
            onEscape = IDCANCEL;
            break;
        default:
            buttons = {IDOK};
            onEscape = IDOK;
            break;
    }
    for (int id : buttons) {
        // The request's words, in the program's language; GTK's own follow the locale.
        std::string label = Label(id);
        for (const MessageBoxButton& b : request.buttons) {
            if (b.id == id) {
                label = MnemonicLabel(b);
            }
        }
        gtk_dialog_add_button(GTK_DIALOG(dialog), label.c_str(), id);
    }
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), buttons.front());
    if (request.flags & MB_RTLREADING) {
        SetDirectionDeep(dialog, GTK_TEXT_DIR_RTL);
    }
    if (request.flags & MB_SETFOREGROUND) {
        gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    }
    gtk_window_set_position(GTK_WINDOW(dialog),
                            owner ? GTK_WIN_POS_CENTER_ON_PARENT : GTK_WIN_POS_CENTER);
    // A box whose owner goes away goes with it, answering as if stopped.
    int whenOwnerGone = IDCANCEL;
    switch (request.flags & MB_TYPEMASK) {
        case MB_OK:
            whenOwnerGone = IDOK;
            break;
        case MB_YESNO:
            whenOwnerGone = IDNO;
            break;
        case MB_ABORTRETRYIGNORE:
            whenOwnerGone = IDABORT;
            break;
        default:
            break;
    }
    if (owner) {
        gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
    }
    g_object_ref(dialog);
    int answer = 0;
    while (answer == 0) {
        int response = gtk_dialog_run(GTK_DIALOG(dialog));
        if (response > 0) {
            answer = response;
        } else if (response == GTK_RESPONSE_NONE) {
            answer = whenOwnerGone;
        } else if (onEscape) {
            answer = onEscape;
        }
    }
    gtk_widget_destroy(dialog);
    g_object_unref(dialog);
    return answer;
}

std::optional<std::wstring> GtkHost::BrowseForFolder(INativeWindow* owner,
                                                     std::wstring_view title) {
    if (!ready_) {
        return std::nullopt;
    }
    GtkWindow* parent = owner ? static_cast<GtkNativeWindow*>(owner)->Gtk() : nullptr;
    GtkWidget* dialog = gtk_file_chooser_dialog_new(
        U8(title).c_str(), parent, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER,
        g_dgettext("gtk30", "_Cancel"), GTK_RESPONSE_CANCEL, g_dgettext("gtk30", "_Select"),
        GTK_RESPONSE_ACCEPT, nullptr);
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    std::optional<std::wstring> result;
    if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
        gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
        // GTK returns null for a folder without a local path; that becomes an empty string,
        // distinct from the nullopt of a cancelled dialog.
        result = name ? utf8::Decode(name, true) : std::wstring();
        g_free(name);
    }
    gtk_widget_destroy(dialog);
    return result;
}

std::uintptr_t GtkHost::StartTimer(unsigned elapseMs, std::function<void()> fire) {
    auto rec = std::make_unique<TimerRec>();
    rec->fire = std::move(fire);
    rec->source = g_timeout_add(
        elapseMs,
        [](gpointer data) -> gboolean {
            // A copy: the tick may stop (and free) its own timer.
            std::function<void()> fn = static_cast<TimerRec*>(data)->fire;
            fn();
            // Repeats until StopTimer removes the source. If the tick has just stopped its own
            // timer, this value does not revive it.
            return G_SOURCE_CONTINUE;
        },
        rec.get());
    // Handles count up from 1 and are separate from GLib's source ids, so 0 is not handed out for
    // a timer.
    std::uintptr_t handle = nextTimer_++;
    timers_[handle] = std::move(rec);
    return handle;
}

void GtkHost::StopTimer(std::uintptr_t handle) {
    auto it = timers_.find(handle);
    // An unknown or already stopped handle is ignored, so stopping twice does no harm.
    if (it == timers_.end()) {
        return;
    }
    // The source goes before the record it points to.
    g_source_remove(it->second->source);
    timers_.erase(it);
}

}  // namespace ui::gtk
