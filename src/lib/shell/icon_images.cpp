// The icons are PNG files in assets/icons/ (made by tools/make_icons.sh); the build assembles
// them into the executable as they are, between the symbols named here.
#include "lib/shell/shell.h"

// Declared as arrays and not as pointers, so that each name is itself the address of the first
// byte; extern "C" keeps the names unmangled, to match the assembled symbols. The macro is
// undefined after use because the table below defines the same name with other parameters.
#define VELQUIN_ICON(sym)                \
  extern "C" const char sym##_start[];   \
  extern "C" const char sym##_end[];
VELQUIN_ICON(velquin_icon_orb)
VELQUIN_ICON(velquin_icon_quorvanta)
VELQUIN_ICON(velquin_icon_hicolor_16)
VELQUIN_ICON(velquin_icon_hicolor_24)
VELQUIN_ICON(velquin_icon_hicolor_32)
VELQUIN_ICON(velquin_icon_hicolor_48)
VELQUIN_ICON(velquin_icon_hicolor_64)
VELQUIN_ICON(velquin_icon_hicolor_128)
VELQUIN_ICON(velquin_icon_hicolor_256)
VELQUIN_ICON(velquin_icon_hicolor_512)
#undef VELQUIN_ICON

namespace velquin::shell {

namespace {

// One image as the half-open byte range from start to end.
struct EmbeddedIcon {
  std::string_view name;
  const char* start;
  const char* end;
};

#define VELQUIN_ICON(name, sym) EmbeddedIcon{name, sym##_start, sym##_end}
// Holds two addresses per icon and no length: the distance between two separate symbols is no
// compile-time constant, so icon_png subtracts them when called.
constexpr EmbeddedIcon kIcons[] = {
    VELQUIN_ICON("orb", velquin_icon_orb),
    VELQUIN_ICON("quorvanta", velquin_icon_quorvanta),
    VELQUIN_ICON("hicolor/16", velquin_icon_hicolor_16),
    VELQUIN_ICON("hicolor/24", velquin_icon_hicolor_24),
    VELQUIN_ICON("hicolor/32", velquin_icon_hicolor_32),
    VELQUIN_ICON("hicolor/48", velquin_icon_hicolor_48),
    VELQUIN_ICON("hicolor/64", velquin_icon_hicolor_64),
    VELQUIN_ICON("hicolor/128", velquin_icon_hicolor_128),
    VELQUIN_ICON("hicolor/256", velquin_icon_hicolor_256),
    VELQUIN_ICON("hicolor/512", velquin_icon_hicolor_512),
};
#undef VELQUIN_ICON

// Each size needs its "hicolor/N" entry in kIcons, or icon_png answers that size with an empty
// view.
constexpr int kThemeSizes[] = {16, 24, 32, 48, 64, 128, 256, 512};

}  // namespace

std::string_view icon_png(std::string_view name) {
  for (const auto& icon : kIcons)
    if (icon.name == name) return {icon.start, static_cast<std::size_t>(icon.end - icon.start)};
  return {};
}

std::span<const int> theme_icon_sizes() { return kThemeSizes; }

}  // namespace velquin::shell
