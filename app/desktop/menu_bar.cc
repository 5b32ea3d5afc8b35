/*
 * Builds a GTK menu bar from a list of menu descriptions and routes an activated item to one of
 * three handlers, chosen by the item's kind. A rebuild destroys the old widgets first and then
 * frees the heap entries their signal handlers point to. Action items are also kept in a map by
 * id, so one of them can be switched on or off between rebuilds.
 */
#include "desktop/menu_bar.h"

#include <gtk/gtk.h>

namespace qm::app {

// What an activated item carries back to its handler.
struct MenuBar::Entry {
  MenuBar* bar;
  // A copy, so a handler can still read it after the list given to set() is gone.
  MenuItemSpec spec;
};

MenuBar::MenuBar(GtkWindow* window, Handlers handlers)
    : window_(window), bar_(gtk_menu_bar_new()), accel_(gtk_accel_group_new()), handlers_(std::move(handlers)) {
  // A new widget starts with a floating reference; sinking it makes this object an owner, balanced
  // by the unref in the destructor.
  g_object_ref_sink(bar_);
  gtk_window_add_accel_group(window_, accel_);
}

MenuBar::~MenuBar() {
  clear();
  gtk_window_remove_accel_group(window_, accel_);
  g_object_unref(accel_);
  g_object_unref(bar_);
}

void MenuBar::clear() {
  GList* children = gtk_container_get_children(GTK_CONTAINER(bar_));
  // The list is GTK's own copy of the children, so destroying a child does not disturb the walk; a
  // destroyed item takes its submenu along.
  for (GList* c = children; c; c = c->next) gtk_widget_destroy(GTK_WIDGET(c->data));
  g_list_free(children);
  // Freed only now, since the widgets' activate handlers held these pointers until the widgets
  // were destroyed.
  for (Entry* e : entries_) delete e;
  entries_.clear();
  items_.clear();
}

void MenuBar::set(const std::vector<MenuSpec>& menus) {
  clear();
  for (const MenuSpec& menu : menus) {
    GtkWidget* top = gtk_menu_item_new_with_label(menu.text.c_str());
    GtkWidget* sub = gtk_menu_new();
    gtk_menu_set_accel_group(GTK_MENU(sub), accel_);
    for (const MenuItemSpec& spec : menu.items) {
      if (spec.kind == MenuItemSpec::Kind::separator) {
        gtk_menu_shell_append(GTK_MENU_SHELL(sub), gtk_separator_menu_item_new());
        continue;
      }
      // GTK's own accelerator label writes "Shift+Ctrl+K" and "Ctrl+Return": the item draws its
      // text and the shortcut as the page's hints write them instead.
      const std::optional<Accelerator> acc = spec.kind == MenuItemSpec::Kind::action && !spec.accelerator.empty()
                                                 ? parse_accelerator(spec.accelerator)
                                                 : std::nullopt;
      GtkWidget* item = acc ? gtk_menu_item_new() : gtk_menu_item_new_with_label(spec.text.c_str());
      if (acc) {
        GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 24);
        GtkWidget* text = gtk_label_new(spec.text.c_str());
        gtk_label_set_xalign(GTK_LABEL(text), 0);
        gtk_widget_set_hexpand(text, TRUE);
        GtkWidget* keys = gtk_label_new(acc->label.c_str());
        gtk_style_context_add_class(gtk_widget_get_style_context(keys), "dim-label");
        gtk_widget_set_name(keys, "accelerator");
        gtk_box_pack_start(GTK_BOX(row), text, TRUE, TRUE, 0);
        gtk_box_pack_end(GTK_BOX(row), keys, FALSE, FALSE, 0);
        gtk_container_add(GTK_CONTAINER(item), row);
      }
      auto* entry = new Entry{this, spec};
      entries_.push_back(entry);
      // The + turns the captureless lambda into a plain function pointer, which G_CALLBACK can
      // cast.
      g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
                         auto* e = static_cast<Entry*>(data);
                         const Handlers& h = e->bar->handlers_;
                         switch (e->spec.kind) {
                           case MenuItemSpec::Kind::action: if (h.action) h.action(e->spec.id); break;
                           case MenuItemSpec::Kind::system: if (h.system) h.system(e->spec.role); break;
                           case MenuItemSpec::Kind::about: if (h.about) h.about(e->spec); break;
                           case MenuItemSpec::Kind::separator: break;
                         }
                       }),
                       entry);
      if (spec.kind == MenuItemSpec::Kind::action) {
        if (acc) {
          const guint key = gdk_keyval_from_name(acc->key.c_str());
          // Ctrl with Shift, for instance, gives 4 | 1 = 5.
          GdkModifierType mods = static_cast<GdkModifierType>(
              (acc->control ? GDK_CONTROL_MASK : 0) | (acc->shift ? GDK_SHIFT_MASK : 0) | (acc->alt ? GDK_MOD1_MASK : 0));
          // GDK answers VoidSymbol for a key name it does not know; the item then shows its
          // shortcut text with no key bound.
          if (key != GDK_KEY_VoidSymbol)
            gtk_widget_add_accelerator(item, "activate", accel_, key, mods, static_cast<GtkAccelFlags>(0));
        }
        gtk_widget_set_sensitive(item, spec.enabled);
        // With a repeated id the later item wins here, so enable() reaches that one alone.
        items_[spec.id] = item;
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(sub), item);
    }
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), sub);
    gtk_menu_shell_append(GTK_MENU_SHELL(bar_), top);
  }
  gtk_widget_show_all(bar_);
}

// The change lasts until the next set(), which builds every item again from its spec's `enabled`.
bool MenuBar::enable(const std::string& id, bool enabled) {
  auto it = items_.find(id);
  if (it == items_.end()) return false;
  gtk_widget_set_sensitive(it->second, enabled);
  return true;
}

}  // namespace qm::app
