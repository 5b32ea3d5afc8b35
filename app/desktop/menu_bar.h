// The window's menu bar: a GtkMenuBar built from the page's description, accelerators through
// one GtkAccelGroup on the window, items found again by id to enable or disable them.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "lib/menu_spec.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _GtkWindow GtkWindow;
typedef struct _GtkAccelGroup GtkAccelGroup;

namespace qm::app {

class MenuBar {
 public:
  struct Handlers {
    std::function<void(const std::string& id)> action;
    std::function<void(const std::string& role)> system;
    std::function<void(const MenuItemSpec& about)> about;
  };

  MenuBar(GtkWindow* window, Handlers handlers);
  ~MenuBar();
  MenuBar(const MenuBar&) = delete;
  MenuBar& operator=(const MenuBar&) = delete;

  GtkWidget* widget() const { return bar_; }
  // Replaces every menu; the previous ones are destroyed.
  void set(const std::vector<MenuSpec>& menus);
  // False when no action item has this id.
  bool enable(const std::string& id, bool enabled);

 private:
  struct Entry;
  GtkWindow* window_;
  GtkWidget* bar_;
  GtkAccelGroup* accel_;
  Handlers handlers_;
  std::vector<Entry*> entries_;
  std::map<std::string, GtkWidget*> items_;

  void clear();
};

}  // namespace qm::app
