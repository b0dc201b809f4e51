/*
 * Tray icons with menus, and global keyboard shortcuts, for a GTK desktop. Trays and bindings are
 * heap objects owned by one Impl, because GTK signals and key grabs keep raw pointers to them and
 * hand these back in callbacks. Each menu that is set is built anew as GTK widgets, and a click
 * travels from the widget to the tray's handler with the entry's id. Shortcuts are parsed, spelt
 * in keybinder's notation and then grabbed. The destructor releases the grabs first and then
 * removes the trays.
 */
#include "platform/linux/tray_shortcuts.h"

#include <gtk/gtk.h>
#include <keybinder.h>
#include <libayatana-appindicator/app-indicator.h>


namespace velquin::platform {

namespace {

// Menu items carry their id under this key; separators and submenus have none, so a lookup on them
// gives null.
constexpr const char* kItemIdKey = "velquin-item-id";

struct Tray {
  std::string id;
  AppIndicator* indicator = nullptr;
  std::function<void(const std::string&)> on_menu;
  std::function<void()> on_activate;
};

void on_item_activate(GtkMenuItem* item, gpointer data) {
  auto* tray = static_cast<Tray*>(data);
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), kItemIdKey));
  if (id && tray->on_menu) tray->on_menu(id);
}

GtkWidget* build_menu(const std::vector<MenuEntry>& entries, Tray* tray) {
  GtkWidget* menu = gtk_menu_new();
  for (const auto& e : entries) {
    GtkWidget* item = nullptr;
    switch (e.kind) {
      case MenuEntry::Kind::Separator: item = gtk_separator_menu_item_new(); break;
      case MenuEntry::Kind::Submenu:
        item = gtk_menu_item_new_with_label(e.text.c_str());
        // Nested items get the same tray, so a click at any depth reaches the same on_menu.
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), build_menu(e.children, tray));
        break;
      case MenuEntry::Kind::Item:
        item = gtk_menu_item_new_with_label(e.text.c_str());
        // The item owns a copy of the id and frees it with itself, so the entries need not outlive
        // this call.
        g_object_set_data_full(G_OBJECT(item), kItemIdKey, g_strdup(e.id.c_str()), g_free);
        g_signal_connect(item, "activate", G_CALLBACK(on_item_activate), tray);
        break;
    }
    gtk_widget_set_sensitive(item, e.enabled);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  }
  gtk_widget_show_all(menu);
  return menu;
}

// The item the desktop's secondary click (the middle button) activates: the first one that
// shows the window, whose id the tray spec names "show".
GtkWidget* find_item(GtkWidget* menu, std::string_view id) {
  GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
  GtkWidget* found = nullptr;
  for (GList* l = children; l && !found; l = l->next) {
    const char* item_id = static_cast<const char*>(g_object_get_data(G_OBJECT(l->data), kItemIdKey));
    if (item_id && id == item_id) found = GTK_WIDGET(l->data);
  }
  // This frees the list alone; the items belong to the menu. Entries inside submenus are not
  // searched.
  g_list_free(children);
  return found;
}

void set_menu(Tray& tray, const std::vector<MenuEntry>& entries) {
  GtkWidget* menu = build_menu(entries, &tray);
  app_indicator_set_menu(tray.indicator, GTK_MENU(menu));
  if (GtkWidget* show = find_item(menu, "show")) app_indicator_set_secondary_activate_target(tray.indicator, show);
}

struct Binding {
  std::string keystring;
  std::function<void()> on_press;
};

void on_key(const char*, void* data) {
  auto* b = static_cast<Binding*>(data);
  if (b->on_press) b->on_press();
}

// Key grabs exist on X11 only; gdkx.h is left out because Xlib's Status macro breaks ours.
bool is_x11() {
  GdkDisplay* display = gdk_display_get_default();
  return display && std::string_view(G_OBJECT_TYPE_NAME(display)) == "GdkX11Display";
}

}  // namespace

struct DesktopIntegration::Impl {
  std::string icon_name;
  // Held by pointer, so that a Tray stays at the address its menu signals hold while the vector
  // grows or shrinks.
  std::vector<std::unique_ptr<Tray>> trays;
  std::vector<std::unique_ptr<Binding>> bindings;
  bool keybinder_ready = false;

  Tray* find(std::string_view id) const {
    for (const auto& t : trays)
      if (t->id == id) return t.get();
    return nullptr;
  }
};

DesktopIntegration::DesktopIntegration(std::string icon_name) : impl_(std::make_unique<Impl>()) {
  impl_->icon_name = std::move(icon_name);
}

DesktopIntegration::~DesktopIntegration() {
  (void)shortcuts_unregister_all();
  while (!impl_->trays.empty()) tray_remove(impl_->trays.back()->id);
}

bool DesktopIntegration::tray_exists(std::string_view id) const { return impl_->find(id) != nullptr; }

Status DesktopIntegration::tray_create(TraySpec spec) {
  if (impl_->find(spec.id)) return fail(fmt::format("the tray icon {} exists already", spec.id));
  auto tray = std::make_unique<Tray>();
  // Copied, not moved: spec.id is needed again for the indicator.
  tray->id = spec.id;
  tray->on_menu = std::move(spec.on_menu);
  tray->on_activate = std::move(spec.on_activate);
  tray->indicator = app_indicator_new(spec.id.c_str(), impl_->icon_name.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (!tray->indicator) return fail("the tray icon could not be created");
  // The item's title is what the desktop shows on hover.
  app_indicator_set_title(tray->indicator, spec.tooltip.c_str());
  // The menu is in place before the icon becomes active.
  set_menu(*tray, spec.menu);
  app_indicator_set_status(tray->indicator, APP_INDICATOR_STATUS_ACTIVE);
  impl_->trays.push_back(std::move(tray));
  return {};
}

Status DesktopIntegration::tray_set_menu(std::string_view id, std::vector<MenuEntry> menu) {
  Tray* tray = impl_->find(id);
  if (!tray) return fail(fmt::format("no tray icon {}", id));
  set_menu(*tray, menu);
  return {};
}

bool DesktopIntegration::tray_remove(std::string_view id) {
  auto& trays = impl_->trays;
  for (auto it = trays.begin(); it != trays.end(); ++it) {
    if ((*it)->id != id) continue;
    app_indicator_set_status((*it)->indicator, APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref((*it)->indicator);
    // The destructor passes a view of this very tray's id, so id must not be read after the erase.
    // The loop ends here too, as the erase invalidates the iterator.
    trays.erase(it);
    return true;
  }
  return false;
}

Status DesktopIntegration::shortcut_register(std::string_view accelerator, std::function<void()> on_press) {
  auto parsed = VQ_TRY(parse_accelerator(accelerator));
  if (!is_x11())
    return fail("global shortcuts need an X11 session: this session (Wayland) offers no way to register them");
  // keybinder is set up once, at the first shortcut, and only after the X11 check.
  if (!impl_->keybinder_ready) {
    keybinder_init();
    impl_->keybinder_ready = true;
  }
  // An unknown key name yields VoidSymbol. It is caught before the grab, whose failure is reported
  // as a combination held by another application.
  if (gdk_keyval_from_name(parsed.key.c_str()) == GDK_KEY_VoidSymbol)
    return fail(fmt::format("invalid accelerator \"{}\": unknown key \"{}\"", accelerator, parsed.key));
  std::string keystring = fmt::format("{}{}{}{}{}", parsed.control ? "<Control>" : "", parsed.alt ? "<Alt>" : "",
                                      parsed.shift ? "<Shift>" : "", parsed.super ? "<Super>" : "", parsed.key);
  // Allocated before the grab, which keeps its address for on_key. If the grab fails, the binding
  // is dropped on return and never stored.
  auto binding = std::make_unique<Binding>(Binding{keystring, std::move(on_press)});
  if (!keybinder_bind(keystring.c_str(), on_key, binding.get()))
    return fail(fmt::format("the key combination \"{}\" could not be registered: another application holds it",
                            accelerator));
  impl_->bindings.push_back(std::move(binding));
  return {};
}

Status DesktopIntegration::shortcuts_unregister_all() {
  // The grabs go before the bindings they point to. The same string and function as at
  // registration select what to release.
  for (const auto& b : impl_->bindings) keybinder_unbind(b->keystring.c_str(), on_key);
  impl_->bindings.clear();
  return {};
}

}  // namespace velquin::platform
