/*
 * Publishes a tray icon on the session bus as a StatusNotifierItem, with a flat menu exported
 * through the dbusmenu interface on a second object path. publish registers both objects with one
 * vtable whose callbacks cast the user data back to the item and route by interface name to call
 * or property, then asks for a bus name unique to this process and item. register_with_watcher and
 * on_name_acquired may happen in either order: the registration call to the watcher is sent only
 * once both have happened. Rejected registrations are retried from a timer, while m_generation
 * drops retries meant for an older watcher. Calls from the desktop are answered at once, and their
 * handlers run later from an idle callback that checks the weak pointer to m_alive, so nothing
 * runs after the item is destroyed.
 */
#include "shell/gtk/status_notifier_item.hpp"

#include <unistd.h>

#include <atomic>
#include <cstring>
#include <utility>

#include "base/diag.hpp"

namespace zelo::gtk {
namespace {

using shell::ShellError;

// These must match the interface names in the XML below: publish looks the interfaces up by them,
// and call and property compare against kMenuInterface to choose a branch.
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
// Each RegisterStatusNotifierItem call may wait this long. A timeout reaches on_registered as an
// error outside the ignored and retried kinds, so it is logged.
constexpr int kRegistrationTimeoutMs = 5000;
// The menu never changes, so its layout keeps its first revision.
constexpr guint32 kMenuRevision = 1;

// GDBus checks incoming calls and property reads against this text, so the handlers below only see
// names and argument types declared here.
constexpr const char* kIntrospection = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg name="parentId" type="i" direction="in"/>
      <arg name="recursionDepth" type="i" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="revision" type="u" direction="out"/>
      <arg name="layout" type="(ia{sv}av)" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="properties" type="a(ia{sv})" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg name="id" type="i" direction="in"/>
      <arg name="name" type="s" direction="in"/>
      <arg name="value" type="v" direction="out"/>
    </method>
    <method name="Event">
      <arg name="id" type="i" direction="in"/>
      <arg name="eventId" type="s" direction="in"/>
      <arg name="data" type="v" direction="in"/>
      <arg name="timestamp" type="u" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg name="events" type="a(isvu)" direction="in"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg name="id" type="i" direction="in"/>
      <arg name="needUpdate" type="b" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="updatesNeeded" type="ai" direction="out"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg name="updatedProps" type="a(ia{sv})"/>
      <arg name="removedProps" type="a(ias)"/>
    </signal>
    <signal name="LayoutUpdated"><arg name="revision" type="u"/><arg name="parent" type="i"/></signal>
    <signal name="ItemActivationRequested"><arg name="id" type="i"/><arg name="timestamp" type="u"/></signal>
  </interface>
</node>)xml";

// Parsed once; the interfaces live as long as the process.
GDBusNodeInfo* introspection() {
    // A function-local static is initialised once, even with concurrent first calls. The info is
    // never freed, so the interface pointers handed to publish stay valid.
    static GDBusNodeInfo* info = [] {
        GErrorPtr error;
        GDBusNodeInfo* parsed = g_dbus_node_info_new_for_xml(kIntrospection, error.out());
        g_assert(parsed != nullptr);  // the text above is fixed
        return parsed;
    }();
    return info;
}

// data is always the item pointer that publish passes as user data. The destructor unregisters
// both objects and drops the name, so GDBus stops calling with it.
StatusNotifierItem* self_of(gpointer data) {
    return static_cast<StatusNotifierItem*>(data);
}

// Both object paths share this trampoline, so the interface name is the only thing that tells item
// calls from menu calls.
void on_method_call(GDBusConnection*, const char*, const char*, const char* interface, const char* method,
                    GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    self_of(data)->call(interface, method, parameters, invocation);
}

GVariant* on_get_property(GDBusConnection*, const char*, const char*, const char* interface, const char* name,
                          GError** error, gpointer data) {
    GVariant* value = self_of(data)->property(interface, name);
    // GDBus needs either a value or a set error. A declared property that property() does not
    // handle is reported as unknown.
    if (value == nullptr) {
        g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
    }
    return value;
}

// There is no set_property callback, because every declared property is read-only.
const GDBusInterfaceVTable kVTable = {on_method_call, on_get_property, nullptr, {}};

void on_name_acquired(GDBusConnection*, const char*, gpointer data) {
    self_of(data)->on_name_acquired();
}

void on_name_lost(GDBusConnection*, const char*, gpointer data) {
    self_of(data)->on_name_lost();
}

// A watcher may own its name a moment before it answers on it: a registration it cannot take yet is sent
// again, a few times, a little later.
constexpr int kRegistrationAttempts = 25;
// Attempt 1 is the first send, so at most 24 retries follow, which is about 4.8 s of waiting on
// top of each call's own round trip.
constexpr guint kRegistrationRetryMs = 200;

// Each registration call gets one heap-allocated Registration. on_registered owns it and frees it.
struct Registration {
    // This is a weak pointer to m_alive. It expires when the item is destroyed, because the shared
    // pointer is a member of the item.
    std::weak_ptr<StatusNotifierItem*> item;
    unsigned generation = 0;  // which appearance of a watcher it was sent for
    int attempt = 1;
};

// Runs when the item may be gone (a cancelled call still ends here): it reaches it only through the weak
// pointer.
void on_registered(GObject* source, GAsyncResult* result, gpointer data) {
    // Taking ownership first frees the Registration on every return path below.
    std::unique_ptr<Registration> registration(static_cast<Registration*>(data));
    GErrorPtr error;
    // A reply of any kind means the watcher took the registration.
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, error.out());
    if (reply != nullptr) {
        g_variant_unref(reply);
        return;
    }
    // A watcher that went away meanwhile is no fault either: the next one gets the item when it appears.
    if (error.matches(G_IO_ERROR, G_IO_ERROR_CANCELLED) ||
        error.matches(G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
        error.matches(G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER)) {
        return;
    }
    // Locking happens only after the benign errors have returned, because a destroyed item has
    // cancelled its call and ends at the check above.
    auto item = registration->item.lock();
    if (!item) {
        return;
    }
    // These errors mean the watcher's name has an owner that does not yet export the watcher
    // object, interface or method.
    const bool not_ready = error.matches(G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT) ||
                           error.matches(G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_INTERFACE) ||
                           error.matches(G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD);
    // With attempt 24, a not-ready error schedules attempt 25. With attempt 25, the test fails and
    // the error is logged instead.
    if (not_ready && registration->attempt < kRegistrationAttempts) {
        (*item)->retry_registration(registration->generation, registration->attempt + 1);
        return;
    }
    // Any other error, or running out of attempts, is only logged. The item stays on the bus and
    // registers again if register_with_watcher is called again.
    diag_line("the tray icon could not be registered with the desktop's tray (" + error.message() + ")");
}

// Builds the a(iiay) list of width, height and bytes. An empty vector gives an empty array, which
// is used for the overlay, attention and tooltip pixmaps.
GVariant* pixmaps_variant(const std::vector<ArgbPixmap>& pixmaps) {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a(iiay)"));
    for (const auto& pixmap : pixmaps) {
        // The bytes are copied into a new floating variant, so the returned value does not depend
        // on the pixmap vector.
        GVariant* bytes =
            g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, pixmap.argb.data(), pixmap.argb.size(), 1);
        // The @ay slot takes the floating byte array into the builder, so it needs no separate
        // unref.
        g_variant_builder_add(&builder, "(ii@ay)", pixmap.width, pixmap.height, bytes);
    }
    return g_variant_builder_end(&builder);
}

// Whether NAMES (an "as", possibly empty for "all") asks for NAME.
bool wanted(GVariant* names, const char* name) {
    // A null or empty name list means every property is wanted.
    if (names == nullptr || g_variant_n_children(names) == 0) {
        return true;
    }
    GVariantIter iter;
    g_variant_iter_init(&iter, names);
    const char* candidate = nullptr;
    // &s borrows each string from names, so candidate is valid only while names is alive.
    while (g_variant_iter_next(&iter, "&s", &candidate)) {
        if (std::strcmp(candidate, name) == 0) {
            return true;
        }
    }
    return false;
}

void add_if_wanted(GVariantBuilder& builder, GVariant* names, const char* name, GVariant* value) {
    if (wanted(names, name)) {
        g_variant_builder_add(&builder, "{sv}", name, value);
    } else {
        // The value is floating. Sinking and then unreferencing it frees it; simply dropping it
        // would leak it.
        g_variant_unref(g_variant_ref_sink(value));
    }
}

// Ids outside 0..menu size are answered with INVALID_ARGS.
void return_unknown_item(GDBusMethodInvocation* invocation, std::int32_t id) {
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                          "the menu has no item %d", id);
}

}  // namespace

// Each pixel is reordered from RGBA to ARGB bytes. For example, 10,20,30,255 becomes 255,10,20,30.
ArgbPixmap argb_pixmap_from(const shell::RgbaImage& image) {
    ArgbPixmap pixmap;
    pixmap.width = static_cast<std::int32_t>(image.width);
    pixmap.height = static_cast<std::int32_t>(image.height);
    pixmap.argb.resize(image.rgba.size());
    // The i + 3 bound skips a trailing partial pixel, whose bytes stay zero from the resize.
    for (std::size_t i = 0; i + 3 < image.rgba.size(); i += 4) {
        pixmap.argb[i] = image.rgba[i + 3];
        pixmap.argb[i + 1] = image.rgba[i];
        pixmap.argb[i + 2] = image.rgba[i + 1];
        pixmap.argb[i + 3] = image.rgba[i + 2];
    }
    return pixmap;
}

// In dbusmenu labels a single underscore marks the mnemonic, so each one is doubled to show
// literally. For example, "a_b" becomes "a__b".
std::string menu_label(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        out += c;
        if (c == '_') {
            out += '_';
        }
    }
    return out;
}

StatusNotifierItem::StatusNotifierItem(GDBusConnection* connection, StatusNotifierLook look,
                                       std::string tooltip, StatusNotifierHandlers handlers)
    : m_connection(GObjectPtr<GDBusConnection>::retain(connection)),
      m_look(std::move(look)),
      m_tooltip(std::move(tooltip)),
      m_handlers(std::move(handlers)),
      m_cancellable(GObjectPtr<GCancellable>::adopt(g_cancellable_new())),
      m_alive(std::make_shared<StatusNotifierItem*>(this)) {
    // The atomic counter keeps names distinct within a process. With pid 4321, the first item is
    // named "org.kde.StatusNotifierItem-4321-1" and the second "-4321-2".
    static std::atomic<unsigned> next_number{1};
    m_bus_name =
        "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-" + std::to_string(next_number++);
}

// If either registration fails, returning an error destroys the item, and its destructor
// unregisters whatever was already registered, because those ids are nonzero.
Expected<std::unique_ptr<StatusNotifierItem>, ShellError> StatusNotifierItem::publish(
    GDBusConnection* connection, StatusNotifierLook look, std::string tooltip,
    StatusNotifierHandlers handlers) {
    std::unique_ptr<StatusNotifierItem> item(
        new StatusNotifierItem(connection, std::move(look), std::move(tooltip), std::move(handlers)));
    GDBusNodeInfo* info = introspection();
    GErrorPtr error;
    item->m_item_registration = g_dbus_connection_register_object(
        connection, kStatusNotifierItemPath, g_dbus_node_info_lookup_interface(info, kItemInterface),
        &kVTable, item.get(), nullptr, error.out());
    if (item->m_item_registration == 0) {
        return make_unexpected(
            ShellError{"the tray icon could not be put on the session bus: " + error.message()});
    }
    GErrorPtr menu_error;
    item->m_menu_registration = g_dbus_connection_register_object(
        connection, kStatusNotifierMenuPath, g_dbus_node_info_lookup_interface(info, kMenuInterface),
        &kVTable, item.get(), nullptr, menu_error.out());
    if (item->m_menu_registration == 0) {
        return make_unexpected(
            ShellError{"the tray menu could not be put on the session bus: " + menu_error.message()});
    }
    // DO_NOT_QUEUE makes a taken name end in on_name_lost instead of waiting. Owning is
    // asynchronous, so on_name_acquired comes later from the main loop, and registration cannot be
    // sent here.
    item->m_name_owner = g_bus_own_name_on_connection(
        connection, item->m_bus_name.c_str(), G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE, gtk::on_name_acquired,
        gtk::on_name_lost, item.get(), nullptr);
    return item;
}

// The order matters. Cancelling makes a pending call finish with CANCELLED. Removing the timer
// keeps a Retry holding this from firing. Unowning the name and unregistering the objects stop
// further callbacks with this pointer.
StatusNotifierItem::~StatusNotifierItem() {
    g_cancellable_cancel(m_cancellable.get());
    if (m_retry != 0) {
        g_source_remove(m_retry);
    }
    if (m_name_owner != 0) {
        g_bus_unown_name(m_name_owner);
    }
    if (m_menu_registration != 0) {
        g_dbus_connection_unregister_object(m_connection.get(), m_menu_registration);
    }
    if (m_item_registration != 0) {
        g_dbus_connection_unregister_object(m_connection.get(), m_item_registration);
    }
}

void StatusNotifierItem::register_with_watcher() {
    // A new generation makes on_registered drop retries that still belong to an earlier
    // registration.
    ++m_generation;
    m_registration_wanted = true;
    // Before the name is owned, the send waits for on_name_acquired, which checks
    // m_registration_wanted.
    if (m_name_owned) {
        send_registration();
    }
}

void StatusNotifierItem::send_registration(int attempt) {
    // Clearing the flag keeps a later name acquisition from sending the same registration twice.
    m_registration_wanted = false;
    if (m_retry != 0) {
        // This send replaces any scheduled retry. std::exchange zeroes m_retry so the destructor
        // does not remove the same source again.
        g_source_remove(std::exchange(m_retry, 0));
    }
    // NO_AUTO_START does not launch a watcher. With none present, the call fails with
    // SERVICE_UNKNOWN, which on_registered ignores.
    g_dbus_connection_call(m_connection.get(), kStatusNotifierWatcherName, kWatcherPath,
                           kStatusNotifierWatcherName, "RegisterStatusNotifierItem",
                           g_variant_new("(s)", m_bus_name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
                           kRegistrationTimeoutMs, m_cancellable.get(), gtk::on_registered,
                           new Registration{m_alive, m_generation, attempt});
}

void StatusNotifierItem::retry_registration(unsigned generation, int attempt) {
    // A different generation comes from a reply to an older registration. A nonzero m_retry means
    // a retry is already scheduled.
    if (generation != m_generation || m_retry != 0) {
        return;  // a newer registration is already on its way
    }
    struct Retry {
        StatusNotifierItem* item;
        int attempt;
    };
    // The Retry holds a raw pointer to the item. The destructor and send_registration remove this
    // timer through m_retry, so it never fires after that.
    m_retry = g_timeout_add_full(
        G_PRIORITY_DEFAULT, kRegistrationRetryMs,
        [](gpointer data) -> gboolean {
            auto* retry = static_cast<Retry*>(data);
            // m_retry is zeroed first, so send_registration does not remove the source that is
            // being dispatched right now. Returning G_SOURCE_REMOVE lets GLib run the delete
            // notify.
            retry->item->m_retry = 0;
            retry->item->send_registration(retry->attempt);
            return G_SOURCE_REMOVE;
        },
        new Retry{this, attempt}, [](gpointer data) { delete static_cast<Retry*>(data); });
}

void StatusNotifierItem::on_name_acquired() {
    m_name_owned = true;
    // This sends a registration that register_with_watcher asked for before the name was owned.
    if (m_registration_wanted) {
        send_registration();
    }
}

void StatusNotifierItem::on_name_lost() {
    // Also called when the connection closed. The name carries this process's id, so nobody else takes it.
    if (m_name_owned || g_dbus_connection_is_closed(m_connection.get()) == FALSE) {
        diag_line("the tray icon lost its name on the session bus: " + m_bus_name);
    }
    m_name_owned = false;
}

void StatusNotifierItem::set_tooltip(const std::string& text) {
    // Unchanged text emits nothing. Title and ToolTip both read m_tooltip, so a change emits both
    // signals.
    if (text == m_tooltip) {
        return;
    }
    m_tooltip = text;
    emit("NewTitle", nullptr);
    emit("NewToolTip", nullptr);
}

void StatusNotifierItem::emit(const char* signal, GVariant* parameters) {
    // A null destination broadcasts the signal. Null parameters mean the signal carries no
    // arguments.
    g_dbus_connection_emit_signal(m_connection.get(), nullptr, kStatusNotifierItemPath, kItemInterface,
                                  signal, parameters, nullptr);
}

// Running the handler from an idle source lets it run after the D-Bus reply has gone out and
// outside the GDBus callback. The weak pointer skips it if the item was destroyed first.
void StatusNotifierItem::run_later(std::function<void()> fn) {
    struct Later {
        std::weak_ptr<StatusNotifierItem*> alive;
        std::function<void()> fn;
    };
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            auto* later = static_cast<Later*>(data);
            if (!later->alive.expired() && later->fn) {
                later->fn();
            }
            return G_SOURCE_REMOVE;
        },
        new Later{m_alive, std::move(fn)}, [](gpointer data) { delete static_cast<Later*>(data); });
}

// Returns a floating variant that GDBus takes, or nullptr for a name that is not handled, which
// on_get_property turns into an error.
GVariant* StatusNotifierItem::property(const char* interface, const char* name) {
    const std::string_view property(name);
    if (std::strcmp(interface, kMenuInterface) == 0) {
        if (property == "Version") {
            // The menu interface always reports version 3, left-to-right text and normal status.
            // None of these depend on the item.
            return g_variant_new_uint32(3);
        }
        if (property == "TextDirection") {
            return g_variant_new_string("ltr");
        }
        if (property == "Status") {
            return g_variant_new_string("normal");
        }
        if (property == "IconThemePath") {
            return g_variant_new_strv(nullptr, 0);
        }
        return nullptr;
    }
    if (property == "Category") {
        return g_variant_new_string("ApplicationStatus");
    }
    if (property == "Id") {
        return g_variant_new_string(m_look.id.c_str());
    }
    if (property == "Title") {
        return g_variant_new_string(m_tooltip.c_str());
    }
    if (property == "Status") {
        return g_variant_new_string("Active");
    }
    if (property == "WindowId") {
        return g_variant_new_int32(0);
    }
    if (property == "Menu") {
        return g_variant_new_object_path(kStatusNotifierMenuPath);
    }
    if (property == "ItemIsMenu") {
        return g_variant_new_boolean(FALSE);
    }
    if (property == "IconName") {
        return g_variant_new_string(m_look.icon_name.c_str());
    }
    if (property == "IconPixmap") {
        return pixmaps_variant(m_look.pixmaps);
    }
    // There are no overlay or attention pixmaps, so empty arrays are returned instead of an error.
    if (property == "OverlayIconPixmap" || property == "AttentionIconPixmap") {
        return pixmaps_variant({});
    }
    if (property == "IconThemePath" || property == "OverlayIconName" || property == "AttentionIconName" ||
        property == "AttentionMovieName") {
        return g_variant_new_string("");
    }
    if (property == "ToolTip") {
        // The tooltip tuple holds the icon name, no pixmaps, the tooltip text as its title, and an
        // empty body.
        return g_variant_new("(s@a(iiay)ss)", m_look.icon_name.c_str(), pixmaps_variant({}),
                             m_tooltip.c_str(), "");
    }
    return nullptr;
}

void StatusNotifierItem::call(const char* interface, const char* method, GVariant* parameters,
                              GDBusMethodInvocation* invocation) {
    if (std::strcmp(interface, kMenuInterface) == 0) {
        call_menu(method, parameters, invocation);
    } else {
        call_item(method, parameters, invocation);
    }
}

// The desktop is answered before any handler runs, so it is never kept waiting on application
// code. Unhandled methods get the same empty reply.
void StatusNotifierItem::call_item(const char* method, GVariant*, GDBusMethodInvocation* invocation) {
    const std::string_view name(method);
    std::function<void()>* handler = nullptr;
    if (name == "Activate") {
        handler = &m_handlers.activate;
    } else if (name == "SecondaryActivate") {
        handler = &m_handlers.secondary_activate;
    } else if (name == "ContextMenu") {
        handler = &m_handlers.context_menu;
    }
    // Scroll means nothing to this icon.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    // An empty std::function counts as no handler. run_later receives a copy of the handler.
    if (handler != nullptr && *handler) {
        run_later(*handler);
    }
}

// Id 0 is the root, and ids 1..n map to m_look.menu[id - 1]. Callers check the range first, since
// a larger id would index past the vector.
GVariant* StatusNotifierItem::menu_properties(std::int32_t id, GVariant* names) {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
    if (id == 0) {
        // "submenu" tells the host that the root has children to show.
        add_if_wanted(builder, names, "children-display", g_variant_new_string("submenu"));
    } else {
        const auto& item = m_look.menu[static_cast<std::size_t>(id - 1)];
        add_if_wanted(builder, names, "type", g_variant_new_string("standard"));
        add_if_wanted(builder, names, "label", g_variant_new_string(menu_label(item.text).c_str()));
        add_if_wanted(builder, names, "enabled", g_variant_new_boolean(item.enabled ? TRUE : FALSE));
        add_if_wanted(builder, names, "visible", g_variant_new_boolean(TRUE));
    }
    return g_variant_builder_end(&builder);
}

// The layout under PARENT, DEPTH levels down (-1: all): the root holds the items, which hold nothing.
GVariant* StatusNotifierItem::menu_layout(std::int32_t parent, std::int32_t depth, GVariant* names) {
    GVariantBuilder children;
    g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
    // Depth 0 returns the root without children. A nonzero parent is an item, which is returned
    // with an empty child list.
    if (parent == 0 && depth != 0) {
        for (std::size_t i = 0; i < m_look.menu.size(); ++i) {
            // Ids start at 1 because 0 is the root. For example, three entries give the ids 1, 2
            // and 3.
            auto id = static_cast<std::int32_t>(i + 1);
            GVariant* child = g_variant_new("(i@a{sv}@av)", id, menu_properties(id, names),
                                            g_variant_new_array(G_VARIANT_TYPE_VARIANT, nullptr, 0));
            g_variant_builder_add(&children, "v", child);
        }
    }
    return g_variant_new("(i@a{sv}@av)", parent, menu_properties(parent, names),
                         g_variant_builder_end(&children));
}

bool StatusNotifierItem::menu_event(std::int32_t id, const char* event) {
    // Returns false only for an id outside 0..menu size, and EventGroup lists those ids in its
    // errors. With 3 entries, id 4 returns false, while id 0 with "clicked" returns true and does
    // nothing.
    if (id < 0 || static_cast<std::size_t>(id) > m_look.menu.size()) {
        return false;
    }
    if (id == 0 || std::strcmp(event, "clicked") != 0) {
        return true;  // opened, closed, hovered: nothing to do
    }
    const auto& item = m_look.menu[static_cast<std::size_t>(id - 1)];
    // Disabled entries ignore clicks. The handler and the entry id are copied into the closure, so
    // the idle call never reads m_look.
    if (item.enabled && m_handlers.menu_item) {
        run_later([handler = m_handlers.menu_item, item_id = item.id] { handler(item_id); });
    }
    return true;
}

void StatusNotifierItem::call_menu(const char* method, GVariant* parameters,
                                   GDBusMethodInvocation* invocation) {
    const std::string_view name(method);
    auto known = [this](std::int32_t id) {
        // Valid ids run from 0, the root, through the entry count. With 3 entries, that is 0..3.
        return id >= 0 && static_cast<std::size_t>(id) <= m_look.menu.size();
    };
    if (name == "GetLayout") {
        std::int32_t parent = 0;
        std::int32_t depth = 0;
        GVariant* names = nullptr;
        // @as yields a new reference, so names is unreferenced on both the error path and the
        // success path.
        g_variant_get(parameters, "(ii@as)", &parent, &depth, &names);
        if (!known(parent)) {
            g_variant_unref(names);
            return_unknown_item(invocation, parent);
            return;
        }
        GVariant* layout = menu_layout(parent, depth, names);
        g_variant_unref(names);
        // The floating layout is taken by the @ slot, together with the fixed revision.
        g_dbus_method_invocation_return_value(invocation,
                                              g_variant_new("(u@(ia{sv}av))", kMenuRevision, layout));
    } else if (name == "GetGroupProperties") {
        GVariant* ids = nullptr;
        GVariant* names = nullptr;
        g_variant_get(parameters, "(@ai@as)", &ids, &names);
        GVariantBuilder builder;
        g_variant_builder_init(&builder, G_VARIANT_TYPE("a(ia{sv})"));
        auto add = [&](std::int32_t id) {
            // Unknown ids are skipped silently instead of failing the whole call.
            if (known(id)) {
                g_variant_builder_add(&builder, "(i@a{sv})", id, menu_properties(id, names));
            }
        };
        // An empty id list asks for the root and every entry, which is ids 0..n.
        if (g_variant_n_children(ids) == 0) {
            for (std::size_t i = 0; i <= m_look.menu.size(); ++i) {
                add(static_cast<std::int32_t>(i));
            }
        } else {
            GVariantIter iter;
            g_variant_iter_init(&iter, ids);
            std::int32_t id = 0;
            while (g_variant_iter_next(&iter, "i", &id)) {
                add(id);
            }
        }
        g_variant_unref(ids);
        g_variant_unref(names);
        g_dbus_method_invocation_return_value(invocation,
                                              g_variant_new("(@a(ia{sv}))", g_variant_builder_end(&builder)));
    } else if (name == "GetProperty") {
        std::int32_t id = 0;
        const char* property = nullptr;
        g_variant_get(parameters, "(i&s)", &id, &property);
        if (!known(id)) {
            return_unknown_item(invocation, id);
            return;
        }
        // Null names asks for every property. Sinking the floating dictionary gives this code a
        // reference it can free after the lookup.
        GVariant* properties = g_variant_ref_sink(menu_properties(id, nullptr));
        GVariant* value = g_variant_lookup_value(properties, property, nullptr);
        g_variant_unref(properties);
        if (value == nullptr) {
            g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                                  "the menu item %d has no property %s", id, property);
            return;
        }
        // The lookup returned a new reference, and packing it with "v" adds another, so value is
        // unreferenced afterwards.
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
        g_variant_unref(value);
    } else if (name == "Event") {
        std::int32_t id = 0;
        const char* event = nullptr;
        // Passing null for the data and timestamp slots skips them.
        g_variant_get(parameters, "(i&svu)", &id, &event, nullptr, nullptr);
        if (!known(id)) {
            return_unknown_item(invocation, id);
            return;
        }
        // The reply goes out first. menu_event then only schedules the click handler.
        g_dbus_method_invocation_return_value(invocation, nullptr);
        menu_event(id, event);
    } else if (name == "EventGroup") {
        GVariantIter* events = nullptr;
        g_variant_get(parameters, "(a(isvu))", &events);
        GVariantBuilder errors;
        g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
        std::int32_t id = 0;
        const char* event = nullptr;
        // There is no known() check in this loop, because menu_event itself rejects out-of-range
        // ids and they end up in errors.
        while (g_variant_iter_next(events, "(i&svu)", &id, &event, nullptr, nullptr)) {
            if (!menu_event(id, event)) {
                g_variant_builder_add(&errors, "i", id);
            }
        }
        g_variant_iter_free(events);
        g_dbus_method_invocation_return_value(invocation,
                                              g_variant_new("(@ai)", g_variant_builder_end(&errors)));
    } else if (name == "AboutToShow") {
        // The menu never changes, so the host is told that no update is needed.
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
    } else if (name == "AboutToShowGroup") {
        g_dbus_method_invocation_return_value(
            invocation, g_variant_new("(@ai@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0),
                                      g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0)));
    } else {
        // Any method name not handled above is answered with UNKNOWN_METHOD.
        g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                                              "no method %s", method);
    }
}

}  // namespace zelo::gtk
