// GLib, GObject and GIO for the platform's own D-Bus calls (keep-awake, notifications), mapped on
// the first call: the browser host starts without them, and the desktop window has them from GTK.
#pragma once

#include <gio/gio.h>
#include <gio/gunixfdlist.h>

#include "base/base.h"

namespace velquin::platform {

struct GioApi {
  decltype(&::g_free) free;
  decltype(&::g_error_free) error_free;
  decltype(&::g_error_new_literal) error_new_literal;
  decltype(&::g_io_error_quark) io_error_quark;
  decltype(&::g_object_unref) object_unref;
  decltype(&::g_main_context_new) main_context_new;
  decltype(&::g_main_context_iteration) main_context_iteration;
  decltype(&::g_main_context_push_thread_default) main_context_push_thread_default;
  decltype(&::g_main_context_pop_thread_default) main_context_pop_thread_default;
  decltype(&::g_main_context_unref) main_context_unref;
  decltype(&::g_variant_new) variant_new;
  decltype(&::g_variant_new_string) variant_new_string;
  decltype(&::g_variant_get) variant_get;
  decltype(&::g_variant_ref_sink) variant_ref_sink;
  decltype(&::g_variant_unref) variant_unref;
  decltype(&::g_variant_builder_init) variant_builder_init;
  decltype(&::g_variant_builder_add) variant_builder_add;
  decltype(&::g_cancellable_new) cancellable_new;
  decltype(&::g_cancellable_cancel) cancellable_cancel;
  decltype(&::g_unix_fd_list_get) unix_fd_list_get;
  decltype(&::g_dbus_address_get_for_bus_sync) dbus_address_get_for_bus_sync;
  decltype(&::g_dbus_connection_new_for_address_sync) dbus_connection_new_for_address_sync;
  decltype(&::g_dbus_connection_flush_sync) dbus_connection_flush_sync;
  decltype(&::g_dbus_connection_close_sync) dbus_connection_close_sync;
  decltype(&::g_dbus_connection_call) dbus_connection_call;
  decltype(&::g_dbus_connection_call_finish) dbus_connection_call_finish;
  decltype(&::g_dbus_connection_call_sync) dbus_connection_call_sync;
  decltype(&::g_dbus_connection_call_with_unix_fd_list) dbus_connection_call_with_unix_fd_list;
  decltype(&::g_dbus_connection_call_with_unix_fd_list_finish) dbus_connection_call_with_unix_fd_list_finish;
  decltype(&::g_dbus_connection_send_message) dbus_connection_send_message;
  decltype(&::g_dbus_message_new_method_call) dbus_message_new_method_call;
  decltype(&::g_dbus_message_set_body) dbus_message_set_body;
  decltype(&::g_dbus_message_set_flags) dbus_message_set_flags;
};

// Loaded once; the error says which library or function is missing.
const Result<GioApi>& gio_library();
// Only for code that runs after gio_library() succeeded.
inline const GioApi& gio() { return *gio_library(); }

// What G_VARIANT_TYPE does, for type strings written in the code.
inline const GVariantType* variant_type(const char* type) { return reinterpret_cast<const GVariantType*>(type); }

}  // namespace velquin::platform
