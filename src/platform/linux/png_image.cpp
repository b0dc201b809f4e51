#include <gdk-pixbuf/gdk-pixbuf.h>

#include "platform/platform.h"

namespace velquin::platform {

Result<RgbaImage> decode_png(std::string_view bytes) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  GError* err = nullptr;
  bool ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data()), bytes.size(), &err) &&
            gdk_pixbuf_loader_close(loader, &err);
  if (!ok) {
    std::string text = err ? err->message : "the image could not be decoded";
    if (err) g_error_free(err);
    gdk_pixbuf_loader_close(loader, nullptr);
    g_object_unref(loader);
    return fail(text);
  }
  GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
  if (!pixbuf) {
    g_object_unref(loader);
    return fail("the image could not be decoded");
  }
  // Images without alpha get an opaque one, so every caller sees four channels.
  GdkPixbuf* rgba = gdk_pixbuf_get_has_alpha(pixbuf) ? GDK_PIXBUF(g_object_ref(pixbuf))
                                                     : gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0);
  g_object_unref(loader);
  RgbaImage out;
  out.width = gdk_pixbuf_get_width(rgba);
  out.height = gdk_pixbuf_get_height(rgba);
  int stride = gdk_pixbuf_get_rowstride(rgba);
  const guchar* pixels = gdk_pixbuf_read_pixels(rgba);
  std::size_t row = static_cast<std::size_t>(out.width) * 4;
  out.rgba.resize(row * static_cast<std::size_t>(out.height));
  for (int y = 0; y < out.height; ++y)
    std::copy_n(pixels + static_cast<std::size_t>(y) * stride, row, out.rgba.begin() + static_cast<std::ptrdiff_t>(row * y));
  g_object_unref(rgba);
  return out;
}

}  // namespace velquin::platform
