/*
 * Decodes PNG bytes into tightly packed RGBA rows with gdk-pixbuf, whose functions are looked up
 * at run time. The first decode opens the library and fills a table of function pointers, and
 * later decodes call through the same table. Each decode runs a loader to its end, brings the
 * resulting pixbuf to four channels and copies its rows out, so the returned image owns its pixels
 * and no library object survives the call.
 */
#include <gdk-pixbuf/gdk-pixbuf.h>

#include "platform/platform.h"
#include "sonames.h"

namespace velquin::platform {

namespace {

// gdk-pixbuf and its image libraries are mapped on the first image, not at start-up.
struct PixbufApi {
  // decltype only borrows the header's signatures; it doesn't evaluate its operand, so these lines
  // create no link-time reference to the library.
  decltype(&::gdk_pixbuf_add_alpha) add_alpha;
  decltype(&::gdk_pixbuf_get_has_alpha) get_has_alpha;
  decltype(&::gdk_pixbuf_get_height) get_height;
  decltype(&::gdk_pixbuf_get_rowstride) get_rowstride;
  decltype(&::gdk_pixbuf_get_width) get_width;
  decltype(&::gdk_pixbuf_loader_close) loader_close;
  decltype(&::gdk_pixbuf_loader_get_pixbuf) loader_get_pixbuf;
  decltype(&::gdk_pixbuf_loader_new_with_type) loader_new_with_type;
  decltype(&::gdk_pixbuf_loader_write) loader_write;
  decltype(&::gdk_pixbuf_read_pixels) read_pixels;
  decltype(&::g_error_free) error_free;
  decltype(&::g_object_ref) object_ref;
  decltype(&::g_object_unref) object_unref;
};

// One missing symbol fails the whole load, so a table that is returned has every pointer set.
Result<PixbufApi> load_pixbuf_library() {
  auto lib = VQ_TRY(SharedLibrary::open(sonames::kGdkPixbuf));
  PixbufApi api{};
  VQ_TRY_STATUS(lib.bind(api.add_alpha, "gdk_pixbuf_add_alpha"));
  VQ_TRY_STATUS(lib.bind(api.get_has_alpha, "gdk_pixbuf_get_has_alpha"));
  VQ_TRY_STATUS(lib.bind(api.get_height, "gdk_pixbuf_get_height"));
  VQ_TRY_STATUS(lib.bind(api.get_rowstride, "gdk_pixbuf_get_rowstride"));
  VQ_TRY_STATUS(lib.bind(api.get_width, "gdk_pixbuf_get_width"));
  VQ_TRY_STATUS(lib.bind(api.loader_close, "gdk_pixbuf_loader_close"));
  VQ_TRY_STATUS(lib.bind(api.loader_get_pixbuf, "gdk_pixbuf_loader_get_pixbuf"));
  VQ_TRY_STATUS(lib.bind(api.loader_new_with_type, "gdk_pixbuf_loader_new_with_type"));
  VQ_TRY_STATUS(lib.bind(api.loader_write, "gdk_pixbuf_loader_write"));
  VQ_TRY_STATUS(lib.bind(api.read_pixels, "gdk_pixbuf_read_pixels"));
  // GLib and GObject come with gdk-pixbuf.
  VQ_TRY_STATUS(lib.bind(api.error_free, "g_error_free"));
  VQ_TRY_STATUS(lib.bind(api.object_ref, "g_object_ref"));
  VQ_TRY_STATUS(lib.bind(api.object_unref, "g_object_unref"));
  return api;
}

const Result<PixbufApi>& pixbuf_library() {
  // Initialised once, even with concurrent first callers. A failure is kept too: it is not retried
  // until the process restarts.
  static const Result<PixbufApi> api = load_pixbuf_library();
  return api;
}

}  // namespace

Result<RgbaImage> decode_png(std::string_view bytes) {
  const auto& lib = pixbuf_library();
  if (!lib) return fail(lib.error());
  const PixbufApi& px = *lib;
  // Naming the type turns off format detection, so a JPEG is refused.
  GdkPixbufLoader* loader = px.loader_new_with_type("png", nullptr);
  GError* err = nullptr;
  // Closing finishes the decoding, so truncated data may fail only there. The && skips the close
  // after a failed write, so err is set at most once.
  bool ok = px.loader_write(loader, reinterpret_cast<const guchar*>(bytes.data()), bytes.size(), &err) &&
            px.loader_close(loader, &err);
  if (!ok) {
    std::string text = err ? err->message : "the image could not be decoded";
    if (err) px.error_free(err);
    px.loader_close(loader, nullptr);
    px.object_unref(loader);
    return fail(text);
  }
  GdkPixbuf* pixbuf = px.loader_get_pixbuf(loader);
  if (!pixbuf) {
    px.object_unref(loader);
    return fail("the image could not be decoded");
  }
  // Images without alpha get an opaque one, so every caller sees four channels.
  GdkPixbuf* rgba = px.get_has_alpha(pixbuf) ? static_cast<GdkPixbuf*>(px.object_ref(pixbuf))
                                                     : px.add_alpha(pixbuf, FALSE, 0, 0, 0);
  // The pixbuf belonged to the loader. rgba is by now either an extra reference to it or a
  // separate copy, so the loader can go.
  px.object_unref(loader);
  RgbaImage out;
  out.width = px.get_width(rgba);
  out.height = px.get_height(rgba);
  int stride = px.get_rowstride(rgba);
  const guchar* pixels = px.read_pixels(rgba);
  // Source rows may be padded: they start stride bytes apart, but only width * 4 bytes are copied,
  // 12 for a width of 3. Widening before the multiplication keeps it out of int range limits.
  std::size_t row = static_cast<std::size_t>(out.width) * 4;
  out.rgba.resize(row * static_cast<std::size_t>(out.height));
  for (int y = 0; y < out.height; ++y)
    std::copy_n(pixels + static_cast<std::size_t>(y) * stride, row, out.rgba.begin() + static_cast<std::ptrdiff_t>(row * y));
  // Released only now, because pixels points into its memory.
  px.object_unref(rgba);
  return out;
}

}  // namespace velquin::platform
