/*
 * Keeps a state and a fraction for one window and broadcasts them on the session bus at each call
 * that sets them. Attach, SetState and SetValue take lock_, store their value and call Emit, which
 * relies on the lock being held and on bus_ being set. Nothing is sent until Attach has stored a
 * window. The bus is tried in the constructor and again in Attach, so one that was missing at
 * first can still be found.
 */
#include "Window/TaskbarProgress.h"

#include <gio/gio.h>

#include <cstdlib>
#include <filesystem>

#include "common/SystemUtils.h"
#include "platform/os/Utf8.h"

namespace {

constexpr const char* kInterface = "com.canonical.Unity.LauncherEntry";
constexpr const char* kObjectPath = "/com/canonical/unity/launcherentry/1";

// A session bus is there when its address is set or the user's bus socket exists; GIO
// is not asked to start one.
bool SessionBusKnown() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    // A variable that is set but empty counts as missing.
    if (address && *address) {
        return true;
    }
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::error_code ec;
    return runtime && *runtime && std::filesystem::exists(std::string(runtime) + "/bus", ec);
}

}  // namespace

CTaskbarProgress::CTaskbarProgress() {
    ConnectBus();
}

CTaskbarProgress::~CTaskbarProgress() {
    if (bus_) {
        g_object_unref(reinterpret_cast<GDBusConnection*>(bus_));
    }
}

bool CTaskbarProgress::ConnectBus() {
    if (bus_ || !SessionBusKnown()) {
        return bus_ != nullptr;
    }
    GError* error = nullptr;
    // On failure this returns null and fills error, which has to be freed; the null then makes the
    // other calls do nothing.
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (error) {
        g_error_free(error);
    }
    bus_ = reinterpret_cast<_GDBusConnection*>(bus);
    return bus_ != nullptr;
}

bool CTaskbarProgress::HasTaskbar() const {
    std::lock_guard<std::mutex> lock(lock_);
    return bus_ != nullptr;
}

std::string CTaskbarProgress::AppUri() const {
    // Takes no lock: Emit calls this while lock_ is held, and a std::mutex cannot be locked twice
    // by one thread.
    return "application://" + utf8::Encode(GetModuleBaseName()) + ".desktop";
}

void CTaskbarProgress::Attach(ui::HWND window) {
    std::lock_guard<std::mutex> lock(lock_);
    window_ = window;
    ConnectBus();
    if (!bus_) {
        return;
    }
    // Shown at first as a visible bar at 0, until the caller sets another state.
    state_ = TBPF_INDETERMINATE;
    Emit();
}

void CTaskbarProgress::SetState(int flags) {
    std::lock_guard<std::mutex> lock(lock_);
    if (!bus_) {
        return;
    }
    state_ = flags;
    Emit();
}

void CTaskbarProgress::SetValue(std::uint64_t completed, std::uint64_t total) {
    std::lock_guard<std::mutex> lock(lock_);
    if (!bus_) {
        return;
    }
    // A total of 0 gives 0 instead of a division by zero. 40 of 100 gives 0.4, and 150 of 100 is
    // held at 1.0.
    progress_ = total == 0 ? 0.0 : static_cast<double>(completed) / static_cast<double>(total);
    if (progress_ > 1.0) {
        progress_ = 1.0;
    } else if (progress_ < 0.0) {
        progress_ = 0.0;
    }
    Emit();
}

// The launcher entry knows a bar, its visibility and an urgent mark: no progress hides the
// bar, an error or a pause marks the entry urgent (it asks for the user's attention).
void CTaskbarProgress::Emit() {
    if (!window_) {
        return;
    }
    bool visible = state_ != TBPF_NOPROGRESS;
    bool urgent = state_ == TBPF_ERROR || state_ == TBPF_PAUSED;
    // progress_ itself is kept, so leaving the indeterminate state shows the last value again.
    double progress = state_ == TBPF_INDETERMINATE ? 0.0 : progress_;
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&props, "{sv}", "progress", g_variant_new_double(progress));
    g_variant_builder_add(&props, "{sv}", "progress-visible", g_variant_new_boolean(visible));
    g_variant_builder_add(&props, "{sv}", "urgent", g_variant_new_boolean(urgent));
    std::string uri = AppUri();
    // Without a destination the signal goes to every listener. The new variant takes over the
    // builder's contents and the call takes the variant, so nothing is freed here.
    g_dbus_connection_emit_signal(reinterpret_cast<GDBusConnection*>(bus_), nullptr, kObjectPath,
                                  kInterface, "Update",
                                  g_variant_new("(sa{sv})", uri.c_str(), &props), nullptr);
    // Emitting only queues the signal; this waits until it is written out, with lock_ still held.
    g_dbus_connection_flush_sync(reinterpret_cast<GDBusConnection*>(bus_), nullptr, nullptr);
}
