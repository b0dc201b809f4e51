/*
 * Opens the GIO library at run time and fills a table with the addresses of the functions used
 * from it. The outcome, table or error, is built on the first request and kept for the life of the
 * process. Callers must see that the load succeeded before they go through the table.
 */
#include "platform/linux/gio_library.h"

#include "sonames.h"

namespace velquin::platform {

namespace {

// All or nothing: the first name that cannot be found ends the load with its error, so a
// successful table has every listed function set.
Result<GioApi> load_gio_library() {
  // g_free and g_object_unref come from GLib and GObject but are looked up through this one
  // handle, as GIO depends on both.
  auto lib = VQ_TRY(SharedLibrary::open(sonames::kGio));
  // A field added to GioApi needs its own bind line below; without one it stays null from this
  // initialization, and calling it would crash.
  GioApi api{};
  VQ_TRY_STATUS(lib.bind(api.free, "g_free"));
  VQ_TRY_STATUS(lib.bind(api.error_free, "g_error_free"));
  VQ_TRY_STATUS(lib.bind(api.error_new_literal, "g_error_new_literal"));
  VQ_TRY_STATUS(lib.bind(api.io_error_quark, "g_io_error_quark"));
  VQ_TRY_STATUS(lib.bind(api.object_unref, "g_object_unref"));
  VQ_TRY_STATUS(lib.bind(api.main_context_new, "g_main_context_new"));
  VQ_TRY_STATUS(lib.bind(api.main_context_iteration, "g_main_context_iteration"));
  VQ_TRY_STATUS(lib.bind(api.main_context_push_thread_default, "g_main_context_push_thread_default"));
  VQ_TRY_STATUS(lib.bind(api.main_context_pop_thread_default, "g_main_context_pop_thread_default"));
  VQ_TRY_STATUS(lib.bind(api.main_context_unref, "g_main_context_unref"));
  VQ_TRY_STATUS(lib.bind(api.variant_new, "g_variant_new"));
  VQ_TRY_STATUS(lib.bind(api.variant_new_string, "g_variant_new_string"));
  VQ_TRY_STATUS(lib.bind(api.variant_get, "g_variant_get"));
  VQ_TRY_STATUS(lib.bind(api.variant_ref_sink, "g_variant_ref_sink"));
  VQ_TRY_STATUS(lib.bind(api.variant_unref, "g_variant_unref"));
  VQ_TRY_STATUS(lib.bind(api.variant_builder_init, "g_variant_builder_init"));
  VQ_TRY_STATUS(lib.bind(api.variant_builder_add, "g_variant_builder_add"));
  VQ_TRY_STATUS(lib.bind(api.cancellable_new, "g_cancellable_new"));
  VQ_TRY_STATUS(lib.bind(api.cancellable_cancel, "g_cancellable_cancel"));
  VQ_TRY_STATUS(lib.bind(api.unix_fd_list_get, "g_unix_fd_list_get"));
  VQ_TRY_STATUS(lib.bind(api.dbus_address_get_for_bus_sync, "g_dbus_address_get_for_bus_sync"));
  VQ_TRY_STATUS(lib.bind(api.dbus_connection_new_for_address_sync, "g_dbus_connection_new_for_address_sync"));
  VQ_TRY_STATUS(lib.bind(api.dbus_connection_flush_sync, "g_dbus_connection_flush_sync"));
  VQ_TRY_STATUS(lib.bind(api.dbus_connection_close_sync, "g_dbus_connection_close_sync"));
  VQ_TRY_STATUS(lib.bind(api.dbus_connection_call, "g_dbus_connection_call"));
  VQ_TRY_STATUS(lib.bind(api.dbus_connection_call_finish, "g_dbus_connection_call_finish"));
  VQ_TRY_STATUS(lib.bind(api.dbus_connection_call_sync, "g_dbus_connection_call_sync"));
  VQ_TRY_STATUS(lib.bind(api.dbus_connection_call_with_unix_fd_list, "g_dbus_connection_call_with_unix_fd_list"));
  VQ_TRY_STATUS(lib.bind(api.dbus_connection_call_with_unix_fd_list_finish, "g_dbus_connection_call_with_unix_fd_list_finish"));
  VQ_TRY_STATUS(lib.bind(api.dbus_connection_send_message, "g_dbus_connection_send_message"));
  VQ_TRY_STATUS(lib.bind(api.dbus_message_new_method_call, "g_dbus_message_new_method_call"));
  VQ_TRY_STATUS(lib.bind(api.dbus_message_set_body, "g_dbus_message_set_body"));
  VQ_TRY_STATUS(lib.bind(api.dbus_message_set_flags, "g_dbus_message_set_flags"));
  return api;
}

}  // namespace

const Result<GioApi>& gio_library() {
  // A local static is initialized once even when threads race here. A failure is kept as well, so
  // later calls get the same error without another try.
  static const Result<GioApi> api = load_gio_library();
  return api;
}

}  // namespace velquin::platform
